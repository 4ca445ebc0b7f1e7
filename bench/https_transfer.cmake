# Download throughput over loopback HTTPS: the curl command, the HTTPS transport, and
# the trusted repository's verified stream, on the shared benchmark repository.
qel_add_benchmark(qel_bench_https_transfer SOURCES https_transfer.cpp DEPS qel_bench_test_support)
# It streams through the client directly, which is private to the trusted layer.
target_include_directories(qel_bench_https_transfer PRIVATE
  "${CMAKE_SOURCE_DIR}/libs/qel-distribution/src/trusted")
