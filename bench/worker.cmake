vorn_bench(BM_worker SOURCES worker_bench.cpp DEPS vorn_run)
