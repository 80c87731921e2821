# The bench shares the transport tests' loopback listener.
vorn_bench(BM_hub SOURCES hub_bench.cpp ${CMAKE_SOURCE_DIR}/engine/hub/tests/test_util.cpp DEPS vorn_hub)
if(TARGET BM_hub)
  target_include_directories(BM_hub PRIVATE ${CMAKE_SOURCE_DIR}/engine/hub/tests)
endif()
if(TARGET BM_hub AND TARGET GTest::gtest)
  # The tunnel benchmarks run the stand-in relay with the env tests' helpers (which use gtest).
  target_include_directories(BM_hub PRIVATE ${CMAKE_SOURCE_DIR}/engine/env/tests)
  target_link_libraries(BM_hub PRIVATE GTest::gtest)
  target_compile_definitions(BM_hub PRIVATE VORN_BENCH_RELAY VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             VORN_ENV_TEST_CERTS="${CMAKE_BINARY_DIR}/engine/env/test_certs")
endif()
