if(TARGET vorn_py)
  vorn_bench(BM_py_normalize SOURCES py_normalize_bench.cpp DEPS vorn_py)
  target_include_directories(BM_py_normalize PRIVATE ${CMAKE_SOURCE_DIR}/engine/py/tests)
endif()
