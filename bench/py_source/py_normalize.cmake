if(TARGET vorn_py_source)
  vorn_bench(BM_py_normalize SOURCES py_normalize_bench.cpp DEPS vorn_py_source)
  target_include_directories(BM_py_normalize PRIVATE ${CMAKE_SOURCE_DIR}/engine/py_source/tests)
endif()
