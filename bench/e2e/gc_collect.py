#!/usr/bin/env python3
"""The own duration of one test that calls `gc.collect()`, in a generated suite of trivial
tests, under plain pytest and under `pytest --vorn` with 1 and N workers. Not on CI (the e2e
tier's test_fork_gc.py checks the ratio on a small suite).

    gc_collect.py BUILD_DIR [--tests 5000] [--objects 200000] [--workers 1,4] [--rounds 3] [--keep]

A worker is forked from the process that collected, so it inherits every object of the
collection; a full collection in the worker that walked them would write each one's header and
copy every page it shares with its parent. The suite is gen_suite.py's (--tests trivial tests,
10 per module) plus tests/test_gc.py, whose module holds --objects small objects and whose test
calls gc.collect(). The test's duration is its JUnit time (setup, call and teardown). Every
round runs each command once, in the same order; the ratio to plain pytest is taken within a
round and reported as median [min, max]. The goal: at most 1.5 times plain pytest's.

BUILD_DIR is a Release build tree, as for compare.py (whose set-up this script shares).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

GC_TEST = '''\
import gc

# what a project's fixtures and caches keep alive across tests
HELD = [{{"n": i, "items": [i]}} for i in range({objects})]


def test_gc_collect():
    gc.collect()
    assert len(HELD) == {objects}
'''
GC_CASE = "tests.test_gc::test_gc_collect"


def make_suite(work, tests, objects):
    repo = os.path.join(work, "suite")
    subprocess.run([compare.PY, os.path.join(compare.ROOT, "bench", "e2e", "gen_suite.py"), repo, "--tests",
                    str(tests), "--modules", str(max(1, (tests + 9) // 10))], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(repo, "tests", "test_gc.py"), "w") as f:
        f.write(GC_TEST.format(objects=objects))
    compare.git(repo, "add", "-A")
    compare.git(repo, "commit", "-q", "-m", "a test that collects")
    return repo


def case_time(xml):
    for case in ET.parse(xml).getroot().iter("testcase"):
        if f"{case.get('classname')}::{case.get('name')}" == GC_CASE:
            return float(case.get("time"))
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--tests", type=int, default=5000)
    ap.add_argument("--objects", type=int, default=200_000)
    ap.add_argument("--workers", default="1,4")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vorn-gc.")
    vpy, env = compare.setup(os.path.abspath(a.build), work)
    repo = make_suite(work, a.tests, a.objects)
    plain = [compare.PY, "-m", "pytest", "-q", "-p", "no:cacheprovider"]
    vorn = [vpy, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--vorn"]
    cmds = [("plain", plain)] + [(f"vorn-{n}", vorn + [f"--vorn-workers={n}"])
                                 for n in (int(x) for x in a.workers.split(",") if x)]
    times = {name: [] for name, _ in cmds}
    try:
        print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores, {a.tests} tests, "
              f"{a.objects} objects held; load before: {open('/proc/loadavg').read().strip()}", flush=True)
        for r in range(-1, a.rounds):  # round -1 seeds the baseline and the daemon
            for name, cmd in cmds:
                xml = os.path.join(work, f"{name}.{r}.xml")
                p = subprocess.run(cmd + [f"--junitxml={xml}"], cwd=repo, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
                t = case_time(xml) if os.path.exists(xml) else None
                if p.returncode != 0 or t is None:
                    sys.exit(f"{name} failed (exit {p.returncode}):\n{p.stdout[-3000:]}")
                if r >= 0:
                    times[name].append(t)
        for name, values in times.items():
            line = f"  {name:<8} {statistics.median(values):.3f}s {[round(v, 3) for v in values]}"
            if name != "plain":
                line += "  / plain: " + compare.spread([v / p for v, p in zip(values, times["plain"])])
            print(line)
        print(f"load after: {open('/proc/loadavg').read().strip()}")
    finally:
        compare.clean_up(env, work, a.keep)


if __name__ == "__main__":
    main()
