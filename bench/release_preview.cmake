# The release preview (distribution_release) of a release with 20 installation
# profiles over 200 signed plugins, through the dispatcher.
if(NOT TARGET qel-launcher)
  add_subdirectory("${PROJECT_SOURCE_DIR}/apps/desktop" "${CMAKE_BINARY_DIR}/desktop")
endif()
qel_add_benchmark(qel_release_preview_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/release_preview_bench.cpp
  DEPS qel_desktop_commands qel_bench_test_support)
target_compile_definitions(qel_release_preview_bench PRIVATE
  QEL_TUF_GENERATOR="${CMAKE_SOURCE_DIR}/libs/qel-distribution/tests/tuf-repo/make-repositories.js")
