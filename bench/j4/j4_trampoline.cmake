# Trampoline::set is inline and needs only the headers of one interpreter (no libpython).
execute_process(COMMAND /usr/bin/python3 -c "import sysconfig; print(sysconfig.get_paths()['include'])"
                OUTPUT_VARIABLE j4_bench_python_include OUTPUT_STRIP_TRAILING_WHITESPACE)
vorn_bench(BM_j4_trampoline SOURCES j4_trampoline_bench.cpp DEPS vorn_j4_tables)
target_include_directories(BM_j4_trampoline PRIVATE ${j4_bench_python_include})
