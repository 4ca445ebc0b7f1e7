# Download throughput over loopback HTTPS: the curl command, the HTTPS transport, and
# the trusted repository's verified stream, on the shared benchmark repository.
qel_add_benchmark(qel_bench_https_transfer SOURCES https_transfer.cpp DEPS qel_bench_test_support)
