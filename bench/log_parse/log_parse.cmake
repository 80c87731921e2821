vorn_bench(BM_log_parse SOURCES log_parse_bench.cpp DEPS vorn_log_parse)
