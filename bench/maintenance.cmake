# The maintenance panel through the dispatcher: maintenance_snapshot over 100 engines,
# 1,000 download jobs, 50 removals and 5,000 cached archives; and the repair of a 1 GiB
# installation beside a fresh install of the same release.
if(NOT TARGET qel-launcher)
  add_subdirectory("${PROJECT_SOURCE_DIR}/apps/desktop" "${CMAKE_BINARY_DIR}/desktop")
endif()
find_package(SQLite3 REQUIRED)
qel_add_benchmark(qel_maintenance_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/maintenance_bench.cpp
  DEPS qel_desktop_commands qel_bench_test_support SQLite::SQLite3)
target_compile_definitions(qel_maintenance_bench PRIVATE
  QEL_MAKE_ENGINE_ARCHIVE="${CMAKE_CURRENT_LIST_DIR}/make_engine_archive.py"
  QEL_TUF_GENERATOR="${CMAKE_SOURCE_DIR}/libs/qel-distribution/tests/tuf-repo/make-repositories.js")
