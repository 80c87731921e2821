vorn_bench(BM_cov_export SOURCES cov_export_bench.cpp DEPS vorn_cov_export vorn_live)
