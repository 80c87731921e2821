vorn_bench(BM_stable_containers SOURCES stable_containers_bench.cpp DEPS vorn_graph_serde)
# Abseil's flat_hash_map is only a point of comparison; without it those cases are left out.
if(TARGET BM_stable_containers)
  find_package(absl QUIET)
  if(absl_FOUND)
    target_link_libraries(BM_stable_containers PRIVATE absl::flat_hash_map absl::hash)
    target_compile_definitions(BM_stable_containers PRIVATE VORN_BENCH_ABSL=1)
  endif()
endif()
