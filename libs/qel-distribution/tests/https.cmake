qel_add_gtest(qel_distribution_https_tests
  SOURCES https_test.cpp
  DEPS qel_distribution_test_support nlohmann_json::nlohmann_json)
