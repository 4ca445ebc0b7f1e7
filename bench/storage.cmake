find_package(SQLite3 REQUIRED)
qel_add_benchmark(qel_storage_bench SOURCES storage_bench.cpp DEPS qel_storage qel_test_support SQLite::SQLite3)
