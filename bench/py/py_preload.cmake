if(TARGET vorn_py)
  vorn_bench(BM_py_preload SOURCES py_preload_bench.cpp DEPS vorn_py)
endif()
