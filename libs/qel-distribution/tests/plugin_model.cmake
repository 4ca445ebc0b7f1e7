qel_add_gtest(qel_distribution_plugin_model_tests
  SOURCES plugin_model_test.cpp plugin_records_test.cpp DEPS qel_distribution)
qel_add_fuzzer(qel_distribution_version_fuzz SOURCES version_fuzz.cpp DEPS qel_distribution SECONDS 10
  "${CMAKE_CURRENT_SOURCE_DIR}/version_fuzz_seeds")
