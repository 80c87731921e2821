vorn_bench(BM_test_planner SOURCES test_planner_bench.cpp DEPS vorn_run)
