vorn_bench(BM_orchestration SOURCES orchestration_bench.cpp ${CMAKE_SOURCE_DIR}/engine/hub/tests/test_util.cpp
  DEPS vorn_run_testing)
if(TARGET BM_orchestration)
  # The master's test process and its fixtures; the xdist anchor's counting plugin.
  target_include_directories(BM_orchestration PRIVATE ${CMAKE_SOURCE_DIR}/engine/hub/tests ${CMAKE_SOURCE_DIR}/engine/run/tests
    ${CMAKE_SOURCE_DIR}/engine/live/tests ${CMAKE_SOURCE_DIR}/engine/pgraph/tests)
  target_compile_definitions(BM_orchestration PRIVATE VORN_BENCH_DIR="${CMAKE_SOURCE_DIR}/bench/run")
endif()
