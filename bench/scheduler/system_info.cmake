vorn_bench(BM_system_info SOURCES system_info_bench.cpp DEPS vorn_scheduler)
