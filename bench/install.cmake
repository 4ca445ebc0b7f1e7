# Verification of a managed installation beside sha256sum -c.
qel_add_benchmark(qel_install_verify_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/install_verify_bench.cpp
  DEPS qel_core_app qel_bench_test_support)
target_compile_definitions(qel_install_verify_bench PRIVATE
  QEL_MAKE_ENGINE_ARCHIVE="${CMAKE_CURRENT_LIST_DIR}/make_engine_archive.py")
