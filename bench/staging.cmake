# Extraction and inspection of an engine-like archive beside unzip, bsdtar and sha256sum.
qel_add_benchmark(qel_staging_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/staging_bench.cpp
  DEPS qel_bench_test_support)
target_compile_definitions(qel_staging_bench PRIVATE
  QEL_MAKE_ENGINE_ARCHIVE="${CMAKE_CURRENT_LIST_DIR}/make_engine_archive.py")
