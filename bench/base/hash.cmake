vorn_bench(BM_hash SOURCES hash_bench.cpp DEPS vorn_base)
