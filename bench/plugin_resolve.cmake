# Plugin resolution: a closure of 200 plugins among 5,000 candidates.
qel_add_benchmark(qel_plugin_resolve_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_resolve_bench.cpp
  DEPS qel_distribution_plugin_resolve)
target_include_directories(qel_plugin_resolve_bench PRIVATE
  "${CMAKE_SOURCE_DIR}/libs/qel-distribution/tests/plugin_resolve"
  "${CMAKE_SOURCE_DIR}/libs/qel-distribution/tests/support")
