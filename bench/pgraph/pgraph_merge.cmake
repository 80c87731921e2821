vorn_bench(BM_pgraph_merge SOURCES pgraph_merge_bench.cpp DEPS vorn_pgraph)
