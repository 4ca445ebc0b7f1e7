# Download throughput over loopback HTTPS: the curl command, the HTTPS transport, and
# the trusted repository's verified stream, on the shared benchmark repository.
find_package(nlohmann_json REQUIRED)
set(qel_https_test_dir "${CMAKE_SOURCE_DIR}/libs/qel-distribution/tests/https")
qel_add_benchmark(qel_bench_https_transfer
  SOURCES https_transfer.cpp "${qel_https_test_dir}/test_server.cpp"
  DEPS qel_distribution qel_bench_tuf_repository nlohmann_json::nlohmann_json)
target_include_directories(qel_bench_https_transfer PRIVATE "${qel_https_test_dir}")
target_compile_definitions(qel_bench_https_transfer PRIVATE
  QEL_HTTPS_SERVER_SCRIPT="${qel_https_test_dir}/server.js")
