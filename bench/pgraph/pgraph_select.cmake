vorn_bench(BM_pgraph_select SOURCES pgraph_select_bench.cpp DEPS vorn_pgraph)
