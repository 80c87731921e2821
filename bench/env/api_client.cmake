vorn_bench(BM_api_client SOURCES api_client_bench.cpp DEPS vorn_env)
target_compile_definitions(BM_api_client PRIVATE VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_include_directories(BM_api_client PRIVATE ${CMAKE_SOURCE_DIR}/engine/env/tests)
