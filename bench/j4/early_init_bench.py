"""Early initialisation's fork against its floor, in the same run, over the coverage fixture of
_j4_test (a real engine Python session with 1,000 analysed modules):

- `start_early_init` of an empty Dag (one worker slot) and `wait`: fork, the child's report with
  its whole program graph, the parent's decode and merge;
- a bare `os.fork` + `waitpid` plus one encode and one decode of the same graph.

Prints both and the ratio; the target is at most 1.5. Run by hand, not in CI (the j4.install
tests first):

    cd py/j4/tests && PYTHONPATH=../../../build/release/py/j4/cp311:. \\
        ../../../build/venv/cp311/bin/python ../../../bench/j4/early_init_bench.py
"""
import os
import statistics
import sys
import time

import _j4_test as t
import cov_fixture  # noqa: F401  (the fixture's session)

N_MODULES = 1000
RUNS = int(os.environ.get("RUNS", "30"))

MODULE = """
import os

CONSTANT = {i}


def f{i}(x):
    if x > {i}:
        return x - 1
    return [y * 2 for y in range(x)]


class K{i}:
    def m(self, a, b=2):
        return a + b + CONSTANT
"""


def timed(fn):
    samples = []
    for _ in range(RUNS):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def early_init():
    dag = t.early_dag()
    errors = t.early_start(dag, [0]).wait()
    assert errors == [], errors


def floor():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    t.graph_roundtrip()


def main():
    for i in range(N_MODULES):
        t.cov_module(f"bench/m{i}.py", MODULE.format(i=i))
    size = t.graph_roundtrip()
    early_init()  # warm both paths once
    floor()
    a = timed(early_init)
    b = timed(floor)
    print(f"{N_MODULES} modules, graph {size / 1e6:.2f} MB, median of {RUNS}:")
    print(f"start_early_init + wait: {a * 1e3:.2f} ms; fork + waitpid + encode + decode: {b * 1e3:.2f} ms; "
          f"ratio {a / b:.2f}")


if __name__ == "__main__":
    sys.exit(main())
