# The purge of a quarantined tree (listing, journal, second listing, journal-driven
# deletion) beside `rm -rf` of an identical tree.
qel_add_benchmark(qel_removal_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/removal_bench.cpp DEPS qel_core_app)
