# Staging and extraction, publishing and integrity inspection, on real archives made
# by Python's zipfile (staging/make_archives.py) and real trees.
qel_add_gtest(qel_distribution_staging_tests
  SOURCES staging/extract_test.cpp
  DEPS qel_distribution_test_support)
if(TARGET qel_distribution_staging_tests)
  target_compile_definitions(qel_distribution_staging_tests PRIVATE
    QEL_MAKE_ARCHIVES="${CMAKE_CURRENT_SOURCE_DIR}/staging/make_archives.py")
endif()
