# The bench shares the transport tests' loopback listener and the live tests' session fixture.
vorn_bench(BM_worker SOURCES worker_bench.cpp ${CMAKE_SOURCE_DIR}/engine/hub/tests/test_util.cpp DEPS vorn_run)
if(TARGET BM_worker)
  target_include_directories(BM_worker PRIVATE ${CMAKE_SOURCE_DIR}/engine/hub/tests ${CMAKE_SOURCE_DIR}/engine/live/tests)
endif()
