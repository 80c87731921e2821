vorn_bench(BM_vassal SOURCES vassal_bench.cpp DEPS vorn_run_testing)
