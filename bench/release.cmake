# Parsing and validating a large synthetic release manifest, and planning all of it.
qel_add_benchmark(qel_release_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/release_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/heap.cpp
  DEPS qel_distribution)
