# The bench shares the transport tests' loopback listener.
vorn_bench(BM_hub SOURCES hub_bench.cpp ${CMAKE_SOURCE_DIR}/engine/hub/tests/test_util.cpp DEPS vorn_hub)
if(TARGET BM_hub)
  target_include_directories(BM_hub PRIVATE ${CMAKE_SOURCE_DIR}/engine/hub/tests)
endif()
