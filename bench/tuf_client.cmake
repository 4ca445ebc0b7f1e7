# The update-framework client: opening a repository of 15,000 targets and reading a
# 256 MiB target, beside the tuf-js client and `openssl dgst -sha256` in the same run.
qel_add_benchmark(tuf_client_bench SOURCES tuf_client_bench.cpp DEPS qel_bench_test_support)
target_compile_definitions(tuf_client_bench PRIVATE
  QEL_TUF_NODE_PROJECT="${CMAKE_SOURCE_DIR}/libs/qel-distribution/tests/tuf-repo"
  QEL_TUF_BENCH_DIR="${CMAKE_CURRENT_BINARY_DIR}/tuf-bench")
# It drives the client directly, which is private to the trusted layer.
target_include_directories(tuf_client_bench PRIVATE
  "${CMAKE_SOURCE_DIR}/libs/qel-distribution/src/trusted")
