if(TARGET vorn_py_source)
  vorn_bench(BM_StoredGraph SOURCES stored_graph_bench.cpp DEPS vorn_py_source vorn_live)
  if(TARGET BM_StoredGraph)
    target_include_directories(BM_StoredGraph PRIVATE ${CMAKE_SOURCE_DIR}/engine/env/tests)
    target_compile_definitions(BM_StoredGraph PRIVATE VORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               VORN_ENV_TEST_CERTS="${CMAKE_BINARY_DIR}/engine/env/test_certs")
  endif()
endif()
