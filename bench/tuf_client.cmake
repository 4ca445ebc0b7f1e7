# The update-framework client: opening repositories of 1,000, 4,000 and 15,000 targets
# beside the tuf-js client, and the verified read of a 256 MiB target beside the
# one-core SHA-256 limit and `sha256sum`, all in the same run.
qel_add_benchmark(tuf_client_bench SOURCES tuf_client_bench.cpp DEPS qel_bench_test_support)
target_compile_definitions(tuf_client_bench PRIVATE
  QEL_TUF_NODE_PROJECT="${CMAKE_SOURCE_DIR}/libs/qel-distribution/tests/tuf-repo"
  QEL_TUF_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}/tuf-bench")
