# Verification of an installed package beside sha256sum, and maintenance of a store.
qel_add_benchmark(qel_package_store_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_store_bench.cpp
  DEPS qel_bench_test_support qel_distribution_plugin_store)
