# Fetching a 1 GiB archive into an empty archive cache, locally and over loopback
# HTTPS, side by side with cp + sha256sum and curl + sha256sum.
qel_add_benchmark(qel_bench_download SOURCES download_bench.cpp DEPS qel_bench_test_support qel_distribution_download)
target_compile_definitions(qel_bench_download PRIVATE
  QEL_TUF_GENERATOR="${CMAKE_SOURCE_DIR}/libs/qel-distribution/tests/tuf-repo/make-repositories.js")
