# The maintenance panel through the dispatcher: maintenance_snapshot over 100 engines,
# 1,000 download jobs, 50 removals and 5,000 cached archives; and the repair of a 1 GiB
# installation beside a fresh install of the same release.
find_package(SQLite3 REQUIRED)
qel_add_command_benchmark(qel_maintenance_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/maintenance_bench.cpp
  DEPS SQLite::SQLite3)
target_compile_definitions(qel_maintenance_bench PRIVATE
  QEL_MAKE_ENGINE_ARCHIVE="${CMAKE_CURRENT_LIST_DIR}/make_engine_archive.py")
