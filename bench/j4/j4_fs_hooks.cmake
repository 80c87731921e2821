vorn_bench(BM_j4_fs_hooks SOURCES j4_fs_hooks_bench.cpp DEPS vorn_j4_fs)
