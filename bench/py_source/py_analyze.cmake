if(TARGET vorn_py_source)
  vorn_bench(BM_py_analyze SOURCES py_analyze_bench.cpp DEPS vorn_py_source)
  target_include_directories(BM_py_analyze PRIVATE ${CMAKE_SOURCE_DIR}/engine/py_source/tests)
endif()
