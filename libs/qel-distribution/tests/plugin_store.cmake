# Local path checks and local plugin environments (tests in plugin_store/).
qel_add_gtest(qel_distribution_plugin_local_tests
  SOURCES plugin_store/local_test.cpp plugin_store/environment_test.cpp
  DEPS qel_distribution_test_support)
