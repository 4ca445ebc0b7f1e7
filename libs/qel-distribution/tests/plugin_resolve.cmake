# Plugin resolution and verified plugin candidates (tests in plugin_resolve/).
qel_add_gtest(qel_distribution_plugin_resolve_tests
  SOURCES plugin_resolve/resolve_test.cpp plugin_resolve/search_property_test.cpp
          plugin_resolve/candidates_test.cpp
  DEPS qel_distribution_test_support)
if(TARGET qel_distribution_plugin_resolve_tests)
  # The cut of nested messages is tested directly.
  target_include_directories(qel_distribution_plugin_resolve_tests PRIVATE
    "${CMAKE_CURRENT_SOURCE_DIR}/../src/plugin_resolve")
endif()
