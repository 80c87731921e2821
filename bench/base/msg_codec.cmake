vorn_bench(BM_msg_codec SOURCES msg_codec_bench.cpp DEPS vorn_base)
