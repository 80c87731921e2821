#!/usr/bin/env python3
"""A generated pytest project for the end-to-end benchmarks, as a git repository (branch main,
one commit, an origin remote) in DEST, which must not exist yet.

    gen_suite.py DEST --tests N --modules M [--sleep-ms S]

N tests spread evenly over M test modules (tests/test_mNNN.py). Each test module has a project
module of its own (app/mNNN.py) that its tests call, so the engine has project code to probe.
With --sleep-ms 0 a test only calls that function (a trivial test); otherwise it also sleeps
S ms, standing in for a test's own work. Plain pytest passes every test.
"""

import argparse
import os
import subprocess
import sys

ORIGIN = "https://example.com/vorn/bench-suite.git"
GIT_ENV = {"GIT_AUTHOR_NAME": "bench", "GIT_AUTHOR_EMAIL": "bench@example.com",
           "GIT_COMMITTER_NAME": "bench", "GIT_COMMITTER_EMAIL": "bench@example.com"}

APP = '''\
def value_{m}(x):
    total = 0
    for i in range(8):
        total += (x * i) % 7
    return total
'''

TEST_HEAD = '''\
import time

from app.m{m:03d} import value_{m}
'''

TEST = '''

def test_{i}():
    assert value_{m}({i}) >= 0{sleep}
'''


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def generate(dest, tests, modules, sleep_ms):
    if os.path.exists(dest):
        sys.exit(f"{dest} exists")
    if tests < 1 or modules < 1 or modules > tests:
        sys.exit("need 1 <= modules <= tests")
    write(os.path.join(dest, "pytest.ini"), "[pytest]\ntestpaths = tests\n")
    write(os.path.join(dest, "app", "__init__.py"), "")
    sleep = f"\n    time.sleep({sleep_ms / 1000!r})" if sleep_ms > 0 else ""
    per, extra = divmod(tests, modules)
    n = 0
    for m in range(modules):
        write(os.path.join(dest, "app", f"m{m:03d}.py"), APP.format(m=m))
        body = [TEST_HEAD.format(m=m)]
        for _ in range(per + (m < extra)):
            body.append(TEST.format(i=n, m=m, sleep=sleep))
            n += 1
        write(os.path.join(dest, "tests", f"test_m{m:03d}.py"), "".join(body))
    env = dict(os.environ, **GIT_ENV)
    for args in (["init", "-q", "-b", "main"], ["remote", "add", "origin", ORIGIN], ["add", "-A"],
                 ["commit", "-q", "-m", "generated suite"]):
        subprocess.run(["git", *args], cwd=dest, env=env, check=True, stdout=subprocess.DEVNULL)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("dest")
    p.add_argument("--tests", type=int, required=True)
    p.add_argument("--modules", type=int, required=True)
    p.add_argument("--sleep-ms", type=float, default=0)
    a = p.parse_args()
    generate(a.dest, a.tests, a.modules, a.sleep_ms)


if __name__ == "__main__":
    main()
