find_package(SQLite3 REQUIRED)
qel_add_benchmark(qel_storage_bench SOURCES storage_bench.cpp DEPS qel_storage SQLite::SQLite3)
# The fresh-open comparison runs the store's own migration scripts on a plain connection.
target_include_directories(qel_storage_bench PRIVATE "${CMAKE_SOURCE_DIR}/libs/qel-storage/src")
