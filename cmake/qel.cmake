# Shared build conventions for the project's own targets.

set(QEL_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wimplicit-fallthrough)
# Warnings are errors only where we choose the compiler (QEL_WERROR, which the project's
# own presets turn on): a newer compiler's new warning, or an optimiser's false report
# (g++ 12 at -O3 sees overflows and overlaps inside the standard library's string and
# algorithm code), must not stop a user's or a packager's build.
if(QEL_WERROR)
  list(APPEND QEL_WARNINGS -Werror)
endif()

if(QEL_SANITIZE)
  set(QEL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()

if(QEL_FUZZ)
  # clang reads libstdc++ 12's stable sorts in C++23 as using a deprecated helper;
  # that is the library's business, not a fault of ours.
  list(APPEND QEL_WARNINGS -Wno-error=deprecated-declarations)
  # Libraries get coverage instrumentation; the fuzz executables add the libFuzzer main.
  set(QEL_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()

# The test build's libraries are optimised (-O1) and carry debug information. Following
# each variable through the optimiser's assignments costs a quarter of such a unit's
# compile time. Without it the information keeps every type, function, line and inlined
# call, so the sanitizers' reports and a debugger's stacks read as before; a debugger
# just shows a local of optimised code as "optimized out" more often.
if(QEL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QEL_DEBUG_FLAGS $<$<CONFIG:Debug>:-fno-var-tracking-assignments>)
endif()

# The test build links with lld when the toolchain has it: the sanitizer-instrumented
# test programs carry hundreds of megabytes of debug information, which lld links in
# about half of ld.bfd's time.
if(QEL_SANITIZE AND NOT QEL_FUZZ)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" QEL_HAVE_LLD)
  if(QEL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Applies warnings, sanitizers and the test build's debug flags to one of our own targets.
function(qel_target_defaults target)
  target_compile_options(${target} PRIVATE ${QEL_WARNINGS} ${QEL_SANITIZER_FLAGS} ${QEL_DEBUG_FLAGS})
  target_link_options(${target} PRIVATE ${QEL_SANITIZER_FLAGS})
endfunction()

# The test build compiles the sources of each of our targets in batches, one unit per
# batch (CMake's unity build): the sources of a target include the same headers and
# instantiate the same templates, which with the sanitizers cost more than their own
# code. A source that cannot share a unit with the others of its target is marked
# SKIP_UNITY_BUILD_INCLUSION where its target is made.
option(QEL_UNITY "Compile the sources of each target in batches (unity build)" OFF)
# The test build also precompiles the headers that most sources of a library include
# (qel_add_library's PRECOMPILE) and those of the test programs (QEL_TEST_PRECOMPILED).
option(QEL_PRECOMPILE "Precompile the headers that most sources include" OFF)
function(qel_target_unity target)
  if(QEL_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# qel_add_library(NAME SOURCES... [INCLUDE dir] [DEPS targets...] [PRIVATE_DEPS targets...]
#                 [PRECOMPILE headers...]):
# one static library of ours. Its public headers are INCLUDE, by default the include/
# folder of the library or program it is part of (QEL_LIBRARY_INCLUDE, set by that
# library's own CMakeLists); the calling folder is its private include path, so a
# header kept beside the sources stays private to them. PRECOMPILE names the headers
# that most of its sources include (`<qel/...>` or a private header's file name),
# parsed once for the library when QEL_PRECOMPILE is on.
function(qel_add_library name)
  cmake_parse_arguments(ARG "" "INCLUDE" "SOURCES;DEPS;PRIVATE_DEPS;PRECOMPILE" ${ARGN})
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE "${QEL_LIBRARY_INCLUDE}")
  endif()
  if(NOT ARG_INCLUDE)
    message(FATAL_ERROR "qel_add_library(${name}): no INCLUDE and no QEL_LIBRARY_INCLUDE")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${ARG_INCLUDE}" PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qel_target_defaults(${name})
  qel_target_unity(${name})
  if(QEL_PRECOMPILE AND ARG_PRECOMPILE)
    target_precompile_headers(${name} PRIVATE ${ARG_PRECOMPILE})
  endif()
endfunction()

# Test code itself is compiled without optimisation: it is a third of the build's
# compile time at -O1 and a small part of the tests' run time, which is spent in the
# libraries (still optimised). Sanitizers stay on.
function(qel_test_code target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
endfunction()

# The headers that every test program parses, precompiled once for all of them: the
# test framework, the JSON library the tests read answers with, the record mechanism
# and the standard library's heavy headers. Only headers that no target's own
# definitions change belong here: CMake passes -Winvalid-pch, an error under QEL_WERROR, so
# a test program that could not use them fails to build.
set(QEL_TEST_PRECOMPILED
  <algorithm> <atomic> <chrono> <expected> <filesystem> <functional> <future> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <thread> <variant> <vector>
  <gtest/gtest.h> <nlohmann/json.hpp> <qel/base/record.hpp>)

# Test programs reuse the precompiled headers of one target compiled as they are.
function(qel_test_precompiled target)
  if(NOT TARGET qel_test_precompiled)
    find_package(nlohmann_json REQUIRED)
    set(source "${PROJECT_BINARY_DIR}/qel_test_precompiled.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "// The precompiled headers of the test programs.\n")
    add_library(qel_test_precompiled OBJECT "${source}")
    target_link_libraries(qel_test_precompiled PRIVATE qel_base GTest::gtest nlohmann_json::nlohmann_json)
    qel_target_defaults(qel_test_precompiled)
    qel_test_code(qel_test_precompiled)
    target_precompile_headers(qel_test_precompiled PRIVATE ${QEL_TEST_PRECOMPILED})
  endif()
  target_precompile_headers(${target} REUSE_FROM qel_test_precompiled)
endfunction()

# qel_check_headers(TARGET FOLDER [INCLUDE dir] [FLAT]): with QEL_HEADER_CHECK, compiles
# each header below INCLUDE/FOLDER (INCLUDE by default the library's QEL_LIBRARY_INCLUDE;
# FLAT: only those directly in FOLDER) on its own, twice in one unit, with what TARGET
# gives its users and nothing else. The batched build compiles a source after others of
# its batch, so a header that leans on what another included first, or on a layer its
# target does not link, would build there and fail in a build without batches. Only
# the parsing is wanted: no optimisation, no debug information.
option(QEL_HEADER_CHECK "Compile each public header on its own" OFF)
function(qel_check_headers target)
  cmake_parse_arguments(ARG "FLAT" "FOLDER;INCLUDE" "" ${ARGN})
  if(NOT QEL_HEADER_CHECK)
    return()
  endif()
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE "${QEL_LIBRARY_INCLUDE}")
  endif()
  if(ARG_FLAT)
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE "${ARG_INCLUDE}" "${ARG_INCLUDE}/${ARG_FOLDER}/*.hpp")
  else()
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE "${ARG_INCLUDE}" "${ARG_INCLUDE}/${ARG_FOLDER}/*.hpp")
  endif()
  set(sources)
  foreach(header ${headers})
    string(MAKE_C_IDENTIFIER "${header}" unit)
    set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_headers/${unit}.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "#include <${header}>\n#include <${header}>\n")
    list(APPEND sources "${source}")
  endforeach()
  if(NOT sources)
    return()
  endif()
  set(check ${target}_headers)
  if(ARG_FLAT)
    set(check ${target}_root_headers)
  endif()
  add_library(${check} OBJECT ${sources})
  target_link_libraries(${check} PRIVATE ${target})
  target_compile_options(${check} PRIVATE ${QEL_WARNINGS} -O0 -g0)
endfunction()

# qel_add_gtest(NAME SOURCES... [DEPS targets...]): one GoogleTest executable,
# each of its tests registered with CTest.
function(qel_add_gtest name)
  if(NOT QEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  qel_target_defaults(${name})
  qel_test_code(${name})
  qel_target_unity(${name})
  if(QEL_PRECOMPILE)
    qel_test_precompiled(${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# qel_add_fuzzer(NAME SOURCES... DEPS targets... [SECONDS n]): a libFuzzer target,
# built only in the fuzz configuration and run by CTest for a bounded time.
function(qel_add_fuzzer name)
  if(NOT QEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 30)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # The fuzz build makes only what its targets need (the build preset names this).
  if(NOT TARGET qel_fuzzers)
    add_custom_target(qel_fuzzers)
  endif()
  add_dependencies(qel_fuzzers ${name})
  target_compile_options(${name} PRIVATE ${QEL_WARNINGS} -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
  file(MAKE_DIRECTORY "${corpus}")
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048
                   -print_final_stats=1 "${corpus}" ${ARG_UNPARSED_ARGUMENTS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
