# Engine launching and the registry: launch-to-recorded-exit latency beside a raw
# posix_spawn + waitpid of the same script, and the listing of 100 registered builds
# beside the database query alone.
qel_add_benchmark(qel_engine_bench SOURCES engine_bench.cpp DEPS qel_core_engine qel_bench_test_support)
