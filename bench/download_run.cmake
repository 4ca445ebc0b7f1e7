# The download-job runner through the dispatcher over loopback HTTPS from nginx: a
# 1 GiB release beside curl -o + sha256sum, and the latency of download_cancel.
# Run ./qel_download_run_bench [BYTES] [ROUNDS] [CANCELS] from build/bench/bench/.
qel_add_command_benchmark(qel_download_run_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_run_bench.cpp)
