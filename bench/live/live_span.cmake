vorn_bench(BM_LiveSpan SOURCES live_span_bench.cpp DEPS vorn_live)
if(TARGET BM_LiveSpan)
  # The run-context model of the live tests.
  target_include_directories(BM_LiveSpan PRIVATE ${CMAKE_SOURCE_DIR}/engine/live/tests)
endif()
