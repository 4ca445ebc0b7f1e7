# Documents crafted against the duplicate and lookup indexes, beside plain twins.
qel_add_benchmark(qel_collisions_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/collisions_bench.cpp
  DEPS qel_distribution qel_core_project qel_test_support)
