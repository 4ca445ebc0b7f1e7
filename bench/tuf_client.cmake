# The update-framework client: opening a repository of 15,000 targets and reading a
# 256 MiB target, beside the tuf-js client and `openssl dgst -sha256` in the same run.
# The repository is generated once and shared with the HTTPS download benchmark.
add_library(qel_bench_tuf_repository STATIC tuf_bench_repository.cpp)
qel_target_defaults(qel_bench_tuf_repository)
target_include_directories(qel_bench_tuf_repository PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_compile_definitions(qel_bench_tuf_repository PUBLIC
  QEL_TUF_NODE_PROJECT="${CMAKE_SOURCE_DIR}/libs/qel-distribution/tests/tuf-repo"
  QEL_TUF_BENCH_DIR="${CMAKE_BINARY_DIR}/bench/tuf-bench")

qel_add_benchmark(tuf_client_bench SOURCES tuf_client_bench.cpp DEPS qel_distribution qel_bench_tuf_repository)
