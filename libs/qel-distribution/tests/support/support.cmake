# Test support shared by every test family and the benchmarks.
#
# qel_test_support: temporary directories, whole-file reads and writes, child
# processes (support.hpp) and the engine build manifest the fixtures start from
# (build_fixture.hpp); it needs no more than the document layer, so the storage
# tests use it too.
if(NOT TARGET qel_test_support)
  add_library(qel_test_support STATIC "${CMAKE_CURRENT_LIST_DIR}/support.cpp")
  target_include_directories(qel_test_support PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
  target_link_libraries(qel_test_support PUBLIC qel_distribution_documents)
  qel_target_defaults(qel_test_support)
endif()

# The signed repositories and the loopback HTTPS server (tuf_fixtures.hpp,
# https/test_server.hpp) over it, and the independent JSON library the tests read and
# write their own documents with. A function, so that the benchmarks can make their
# own copy with their own fixture directory.
function(qel_distribution_test_support name fixtures)
  set(dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  find_package(nlohmann_json REQUIRED)
  add_library(${name} STATIC "${dir}/tuf_fixtures.cpp" "${dir}/https/test_server.cpp")
  target_include_directories(${name} PUBLIC "${dir}" "${dir}/https")
  target_link_libraries(${name} PUBLIC qel_test_support qel_distribution nlohmann_json::nlohmann_json)
  target_compile_definitions(${name} PRIVATE
    QEL_HTTPS_SERVER_SCRIPT="${dir}/https/server.js"
    QEL_TUF_GENERATOR="${dir}/../tuf-repo/make-repositories.js"
    QEL_TUF_FIXTURES="${fixtures}")
  qel_target_defaults(${name})
endfunction()

if(QEL_TESTS)
  qel_distribution_test_support(qel_distribution_test_support "${CMAKE_CURRENT_BINARY_DIR}/tuf-fixtures")
endif()
