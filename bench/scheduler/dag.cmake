vorn_bench(BM_dag SOURCES dag_bench.cpp DEPS vorn_scheduler)
