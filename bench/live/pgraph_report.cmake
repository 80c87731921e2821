vorn_bench(BM_pgraph_report SOURCES pgraph_report_bench.cpp DEPS vorn_live vorn_zstd)
