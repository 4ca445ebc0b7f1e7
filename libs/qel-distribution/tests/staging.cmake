# Archives are made by Debian's own interpreter when there is one: a version manager's
# shim on the PATH can cost seconds per start.
if(QEL_TESTS)
  find_program(QEL_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT QEL_PYTHON3)
    find_program(QEL_PYTHON3 NAMES python3 REQUIRED)
  endif()
endif()

# Staging and extraction, publishing and integrity inspection, on real archives made
# by Python's zipfile (staging/make_archives.py) and real trees.
if(QEL_TESTS)
  add_executable(qelstage qelstage.cpp)
  target_link_libraries(qelstage PRIVATE qel_distribution)
  qel_target_defaults(qelstage)
endif()
qel_add_gtest(qel_distribution_staging_tests
  SOURCES staging/extract_test.cpp staging/stage_test.cpp staging/qelstage_test.cpp
  DEPS qel_distribution_test_support)
qel_add_gtest(qel_distribution_installation_tests
  SOURCES installation/publish_test.cpp DEPS qel_distribution_test_support)
qel_add_gtest(qel_distribution_recovery_tests
  SOURCES recovery/inspect_test.cpp DEPS qel_distribution_test_support)
if(TARGET qel_distribution_staging_tests)
  target_compile_definitions(qel_distribution_staging_tests PRIVATE QEL_QELSTAGE="$<TARGET_FILE:qelstage>")
  add_dependencies(qel_distribution_staging_tests qelstage)
endif()
foreach(target qel_distribution_staging_tests qel_distribution_installation_tests
               qel_distribution_recovery_tests)
  if(TARGET ${target})
    target_compile_definitions(${target} PRIVATE QEL_PYTHON="${QEL_PYTHON3}"
      QEL_MAKE_ARCHIVES="${CMAKE_CURRENT_SOURCE_DIR}/staging/make_archives.py")
  endif()
endforeach()

# Seeds: archives written by zipfile, good and hostile (staging/make_archives.py).
qel_add_fuzzer(qel_distribution_extract_fuzz "${CMAKE_CURRENT_LIST_DIR}/staging_fuzz_seeds"
  SOURCES staging/extract_fuzz.cpp DEPS qel_distribution SECONDS 20)
if(TARGET qel_distribution_extract_fuzz)
  target_include_directories(qel_distribution_extract_fuzz PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/../src")
endif()
