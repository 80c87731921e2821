"""Coverage probes and run contexts against what they stand beside, in one run, through the
coverage fixture of _j4_test (the module's own probes over a real engine Python session):

- a function whose probes are all switched off against the same function uninstrumented;
- `RunContext.current()` against `threading.current_thread()`;
- the first hit of a function under a collector (reported, not compared);
- instantiating a class through its NewHook (cache warm, a test's collector open) against the
  same class unhooked, in a child interpreter over the test kit's live session (its stand-in
  `vorn.sensor.j4` cannot share a process with the fixture's).

Prints best times and ratios. Run by hand, not in CI, after building the module, its test
module and the test kit for the interpreter:

    PYTHONPATH=build/release/py/j4/cp311:py/j4/tests build/venv/cp311/bin/python \\
        bench/j4/probe_bench.py [ROUNDS]
"""
import os
import subprocess
import sys
import tempfile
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


def best_pair(a, b, number, rounds):
    """Best seconds per call of `a` and of `b`, their rounds alternating so that a change of
    machine load reaches both alike."""
    ta = tb = float("inf")
    for _ in range(rounds):
        ta = min(ta, timeit.timeit(a, number=number) / number)
        tb = min(tb, timeit.timeit(b, number=number) / number)
    return ta, tb


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOOK_BASE = """
class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y
"""
# The child: the kit's session with class hooks on; `hooked.Point` inherits its constructor from
# another project module, so it carries a NewHook; the unhooked pair is the same source run
# outside the loader.
HOOK_CHILD = """
import sys, timeit
root, rounds, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sys.path.insert(0, root)
import _vorn_j4_testkit as kit
from vorn.sensor import loader
s = kit.LiveSession(root)
loader.install(s)
import hooked
plain = {}
exec(compile(open(root + "/base.py").read(), "<plain>", "exec"), plain)
exec("class Point(Base):\\n    pass\\n", {"Base": plain["Point"]}, plain)
assert "__new__" in vars(hooked.Point) and "__new__" not in vars(plain["Point"])
collect = s.collect_start("bench")
classes = {"plain": plain["Point"], "new_hook": hooked.Point}
for c in classes.values():
    c(1, 2)
best = {}
for _ in range(rounds):
    for label, c in classes.items():
        t = timeit.timeit("c(1, 2)", globals={"c": c}, number=n) / n
        best[label] = min(best.get(label, t), t)
s.collect_finish(collect)
print(best["plain"], best["new_hook"])
"""


def new_hook_times(rounds, n):
    """(unhooked, hooked) best seconds per instantiation, from the child interpreter."""
    tag = "cp%d%d" % sys.version_info[:2]
    kit = os.path.join(ROOT, "build", "release", "py", "j4", "testkit", tag)
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.realpath(tmp)
        os.makedirs(os.path.join(root, ".vorn"))
        files = {".vorn/config.yaml": "project:\n  timezone: UTC\n  detect_new_overrides: true\n",
                 "base.py": HOOK_BASE, "hooked.py": "from base import Point as Base\n\n\nclass Point(Base):\n    pass\n"}
        for rel, text in files.items():
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([kit, os.path.join(ROOT, "py", "j4", "testkit", "python")]),
                   PYTHONDONTWRITEBYTECODE="1")
        r = subprocess.run([sys.executable, "-c", HOOK_CHILD, root, str(rounds), str(n)], env=env, cwd=root,
                           capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            raise SystemExit(f"NewHook child failed:\n{r.stderr[-3000:]}")
        plain, hooked = (float(x) for x in r.stdout.split()[-2:])
        return plain, hooked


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
    off, base = best_pair(lambda: probed["work"](20, 2), lambda: plain["work"](20, 2), N // 10, rounds)
    _j4_test.cov_finish_span(span, 1)

    rc = cov_fixture.j4.RunContext
    cur, thr = best_pair(rc.current, threading.current_thread, N, rounds)

    print(f"probes off:  {off * 1e9:8.1f} ns   plain: {base * 1e9:8.1f} ns   ratio {off / base:.3f}")
    print(f"RunContext.current: {cur * 1e9:6.1f} ns   current_thread: {thr * 1e9:6.1f} ns   ratio {cur / thr:.3f}")
    print(f"first hit under a collector: {first * 1e6:.1f} us")
    plain_new, hooked_new = new_hook_times(rounds, N // 5)
    print(f"NewHook:     {hooked_new * 1e9:8.1f} ns   unhooked: {plain_new * 1e9:8.1f} ns   ratio {hooked_new / plain_new:.3f}")


if __name__ == "__main__":
    main()
