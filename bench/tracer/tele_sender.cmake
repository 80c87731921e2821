vorn_bench(BM_tele_sender SOURCES tele_sender_bench.cpp DEPS vorn_tracer)
