# The download-job runner through the dispatcher over loopback HTTPS from nginx: a
# 1 GiB release beside curl -o + sha256sum, and the latency of download_cancel.
# Run ./qel_download_run_bench [BYTES] [ROUNDS] [CANCELS] from build/bench/bench/.
if(NOT TARGET qel-launcher)
  add_subdirectory("${PROJECT_SOURCE_DIR}/apps/desktop" "${CMAKE_BINARY_DIR}/desktop")
endif()
qel_add_benchmark(qel_download_run_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/download_run_bench.cpp
  DEPS qel_desktop_commands qel_bench_test_support)
target_compile_definitions(qel_download_run_bench PRIVATE
  QEL_TUF_GENERATOR="${CMAKE_SOURCE_DIR}/libs/qel-distribution/tests/tuf-repo/make-repositories.js")
