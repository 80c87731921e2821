# The live tests' session fixture, the graph tests' module builders, the master's test process.
vorn_bench(BM_master SOURCES master_bench.cpp DEPS vorn_run)
if(TARGET BM_master)
  target_include_directories(BM_master PRIVATE ${CMAKE_SOURCE_DIR}/engine/live/tests ${CMAKE_SOURCE_DIR}/engine/pgraph/tests
    ${CMAKE_SOURCE_DIR}/engine/run/tests)
endif()
