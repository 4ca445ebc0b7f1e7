# Dependency readiness of 200 prepared projects, and an offline restore of a 50-plugin
# lock from the package store alone.
qel_add_benchmark(qel_readiness_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/readiness_bench.cpp
  DEPS qel_core_app qel_bench_test_support)
