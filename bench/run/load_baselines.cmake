vorn_bench(BM_LoadBaselines SOURCES load_baselines_bench.cpp DEPS vorn_run_testing)
if(TARGET BM_LoadBaselines)
  # The selector tests' program builder and language session.
  target_include_directories(BM_LoadBaselines PRIVATE ${CMAKE_SOURCE_DIR}/engine/run/tests
    ${CMAKE_SOURCE_DIR}/engine/live/tests ${CMAKE_SOURCE_DIR}/engine/pgraph/tests)
endif()
