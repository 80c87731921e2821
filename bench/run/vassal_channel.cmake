vorn_bench(BM_vassal_channel SOURCES vassal_channel_bench.cpp DEPS vorn_run)
