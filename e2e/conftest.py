# The fixture projects are copied and run by the tests; the tier itself never collects them.
collect_ignore_glob = ["parity/project/*", "parity/srclayout/*", "parity/state/*", "parity/badconftest/*", "parity/warned/*", "parity/ending/*",
                       "parity/stress/*", "parity/skips/*", "recall/projects/*"]
