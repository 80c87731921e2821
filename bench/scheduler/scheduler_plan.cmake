vorn_bench(BM_scheduler_plan SOURCES scheduler_plan_bench.cpp DEPS vorn_scheduler vorn_scheduler_sim)
if(VORN_BENCH)
  target_compile_definitions(BM_scheduler_plan PRIVATE VORN_BENCH_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data")
endif()
