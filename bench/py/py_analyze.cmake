if(TARGET vorn_py)
  vorn_bench(BM_py_analyze SOURCES py_analyze_bench.cpp DEPS vorn_py)
  target_include_directories(BM_py_analyze PRIVATE ${CMAKE_SOURCE_DIR}/engine/py/tests)
endif()
