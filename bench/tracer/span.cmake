vorn_bench(BM_span SOURCES span_bench.cpp DEPS vorn_tracer)
