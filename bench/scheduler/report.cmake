vorn_bench(BM_report SOURCES report_bench.cpp DEPS vorn_scheduler vorn_tracer)
