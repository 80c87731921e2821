vorn_bench(BM_orchestration SOURCES orchestration_bench.cpp ${CMAKE_SOURCE_DIR}/engine/hub/tests/test_util.cpp
  DEPS vorn_run_testing)
if(TARGET BM_orchestration)
  target_include_directories(BM_orchestration PRIVATE ${CMAKE_SOURCE_DIR}/engine/hub/tests ${CMAKE_SOURCE_DIR}/engine/src/run/tests)
endif()
