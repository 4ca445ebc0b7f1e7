# The package pages' read commands through the dispatcher: plugin_catalog over 5,000
# signed artifacts, project_dependencies of a 200-plugin lock, content_catalog of
# 2,048 descriptors. Run ./qel_packages_bench [ROUNDS] from build/bench/bench/.
qel_add_command_benchmark(qel_packages_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/packages_bench.cpp)
