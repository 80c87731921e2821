vorn_bench(BM_scheduler SOURCES scheduler_bench.cpp DEPS vorn_scheduler)
