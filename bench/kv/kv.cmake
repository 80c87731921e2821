vorn_bench(BM_kv SOURCES kv_bench.cpp DEPS vorn_kv)
if(TARGET BM_kv)
  target_include_directories(BM_kv PRIVATE ${CMAKE_SOURCE_DIR}/engine/kv/tests ${CMAKE_SOURCE_DIR}/engine/env/tests)
endif()
