# Installing a signed 1 GiB release of 10,000 files through the dispatcher, from a local
# repository and over loopback HTTPS from nginx, beside cp or curl + sha256sum -c +
# unzip -q; and the peak memory of the install at two release sizes.
qel_add_command_benchmark(qel_install_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_bench.cpp)
target_compile_definitions(qel_install_bench PRIVATE
  QEL_MAKE_ENGINE_ARCHIVE="${CMAKE_CURRENT_LIST_DIR}/make_engine_archive.py")
