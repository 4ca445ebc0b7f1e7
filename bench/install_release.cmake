# Installing a signed 1 GiB release of 10,000 files through the dispatcher, from a local
# repository and over loopback HTTPS from nginx, beside cp or curl + sha256sum -c +
# unzip -q; and the peak memory of the install at two release sizes.
if(NOT TARGET qel-launcher)
  add_subdirectory("${PROJECT_SOURCE_DIR}/apps/desktop" "${CMAKE_BINARY_DIR}/desktop")
endif()
qel_add_benchmark(qel_install_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_bench.cpp
  DEPS qel_desktop_commands qel_bench_test_support)
target_compile_definitions(qel_install_bench PRIVATE
  QEL_MAKE_ENGINE_ARCHIVE="${CMAKE_CURRENT_LIST_DIR}/make_engine_archive.py"
  QEL_TUF_GENERATOR="${CMAKE_SOURCE_DIR}/libs/qel-distribution/tests/tuf-repo/make-repositories.js")
