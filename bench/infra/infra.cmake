vorn_bench(BM_infra SOURCES infra_bench.cpp DEPS vorn_infra)
