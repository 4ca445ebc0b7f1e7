# The release preview (distribution_release) of a release with 20 installation
# profiles over 200 signed plugins, through the dispatcher.
qel_add_command_benchmark(qel_release_preview_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/release_preview_bench.cpp)
