vorn_bench(BM_list_ancestry SOURCES list_ancestry_bench.cpp DEPS vorn_env)
