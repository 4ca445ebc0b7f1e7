# Download throughput over loopback HTTPS from nginx: the curl command over one
# connection, the HTTPS transport, and the trusted repository's verified stream.
qel_add_benchmark(qel_bench_https_transfer SOURCES https_transfer.cpp DEPS qel_bench_test_support)
