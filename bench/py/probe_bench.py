"""Coverage probes and run contexts against what they stand beside, in one run, through the
coverage fixture of _j4_test (the module's own probes over a real engine Python session):

- a function whose probes are all switched off against the same function uninstrumented;
- `RunContext.current()` against `threading.current_thread()`;
- the first hit of a function under a collector (reported, not compared).

NewHook instantiation against an unhooked class is measured by `bench/j4_class_hooks.py`.
Prints best times and ratios. Run by hand, not in CI:

    PYTHONPATH=build/release/py/j4/cp311:py/j4/tests build/venv/cp311/bin/python \\
        bench/py/probe_bench.py [ROUNDS]
"""
import sys
import threading
import timeit

import _j4_test
import cov_fixture

N = 1_000_000
SOURCE = """
def work(a, b):
    c = a + b
    if c > 10:
        c -= 1
    for i in range(2):
        c += i
    return c
"""


def best(stmt, number, rounds):
    return min(timeit.repeat(stmt, number=number, repeat=rounds)) / number


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    plain = {}
    exec(compile(SOURCE, "<plain>", "exec"), plain)
    probed, _ = cov_fixture.run_probed(SOURCE)

    span = _j4_test.cov_start_span("test", "bench", 2)
    t0 = timeit.default_timer()
    probed["work"](1, 2)  # the first hit records the unit and switches the entry probe off
    first = timeit.default_timer() - t0
    probed["work"](20, 2)  # every other line once
    off = best(lambda: probed["work"](20, 2), N // 10, rounds)
    base = best(lambda: plain["work"](20, 2), N // 10, rounds)
    _j4_test.cov_finish_span(span, 1)

    rc = cov_fixture.j4.RunContext
    cur = best(rc.current, N, rounds)
    thr = best(threading.current_thread, N, rounds)

    print(f"probes off:  {off * 1e9:8.1f} ns   plain: {base * 1e9:8.1f} ns   ratio {off / base:.3f}")
    print(f"RunContext.current: {cur * 1e9:6.1f} ns   current_thread: {thr * 1e9:6.1f} ns   ratio {cur / thr:.3f}")
    print(f"first hit under a collector: {first * 1e6:.1f} us")


if __name__ == "__main__":
    main()
