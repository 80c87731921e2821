vorn_bench(BM_hub SOURCES hub_bench.cpp DEPS vorn_hub)
