vorn_bench(BM_AppSession SOURCES app_session_bench.cpp DEPS vorn_run)
if(TARGET BM_AppSession)
  # The graph builders of the merge tests.
  target_include_directories(BM_AppSession PRIVATE ${CMAKE_SOURCE_DIR}/engine/pgraph/tests)
endif()
