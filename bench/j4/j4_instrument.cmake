# Probe placement over the standard library against compiling it, in one embedded Debian
# interpreter (the benchmark links libpython; the extension module never does).
execute_process(COMMAND /usr/bin/python3 -c "import sysconfig; print(sysconfig.get_paths()['include']); print(sysconfig.get_config_var('LIBDIR')); print(sysconfig.get_config_var('LDVERSION'))"
                OUTPUT_VARIABLE j4_bench_info OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE "\n" ";" j4_bench_info "${j4_bench_info}")
list(GET j4_bench_info 0 j4_bench_include)
list(GET j4_bench_info 1 j4_bench_libdir)
list(GET j4_bench_info 2 j4_bench_ldversion)
get_property(j4_sources GLOBAL PROPERTY VORN_J4_INTERPRETER_SOURCES)
if(EXISTS ${j4_bench_libdir}/libpython${j4_bench_ldversion}.so AND j4_sources)
  # The interpreter-facing objects the module of this interpreter is linked from.
  vorn_j4_objects(/usr/bin/python3 j4_bench_objs)
  vorn_bench(BM_j4_instrument SOURCES j4_instrument_bench.cpp
             DEPS vorn_j4 vorn_j4_tables vorn_j4_fs vorn_j4_report vorn_py_source vorn_run)
  target_sources(BM_j4_instrument PRIVATE $<TARGET_OBJECTS:${j4_bench_objs}>)
  target_include_directories(BM_j4_instrument PRIVATE ${j4_bench_include})
  target_link_libraries(BM_j4_instrument PRIVATE ${j4_bench_libdir}/libpython${j4_bench_ldversion}.so)
endif()
