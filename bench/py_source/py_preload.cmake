if(TARGET vorn_py_source)
  vorn_bench(BM_py_preload SOURCES py_preload_bench.cpp DEPS vorn_py_source)
endif()
