vorn_bench(BM_run_coverage SOURCES run_coverage_bench.cpp DEPS vorn_run)
