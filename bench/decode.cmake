# Strict decoding of a large synthetic document into records, against nlohmann's parse.
find_package(nlohmann_json REQUIRED)
qel_add_benchmark(qel_decode_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/heap.cpp
  DEPS qel_distribution nlohmann_json::nlohmann_json)
