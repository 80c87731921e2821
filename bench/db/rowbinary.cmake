vorn_bench(BM_rowbinary SOURCES rowbinary_bench.cpp DEPS vorn_db)
