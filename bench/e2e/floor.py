#!/usr/bin/env python3
"""The floor of a small project, checked on CI: a no-change rerun of a one-test project
(`pytest --vorn --vorn-skip-redundant`) against `pytest --version` of the same interpreter and
install, alternating in one session; the median of the same-round ratios must stay within the
bound. `pytest --version` is pytest's start with its plugins and nothing else, so the ratio
carries over between machines; the bound is loose enough for a loaded 2-core machine and well
below what a rerun through the engine's whole start costs (about 2).

    floor.py BUILD_DIR [--rounds 9] [--bound 1.6]

Uses compare.py's throw-away environment (wheel, HOME, stand-in daemon). Exit status 1 when
the median is over the bound or the rerun does not report its tests deselected.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--bound", type=float, default=1.6)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vorn-floor.")
    vpy, env = compare.setup(os.path.abspath(a.build), work)
    try:
        suite = compare.generated("trivial", 1, work)
        rerun = [vpy, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--vorn", "--vorn-workers", "1",
                 "--vorn-skip-redundant"]
        version = [vpy, "-m", "pytest", "--version"]
        # the first run has no baseline and runs the test; the second selects nothing and
        # leaves its verdict; from the third on the rerun is the floor
        for i in range(2):
            _, _, rc, _, text = compare.run(rerun, suite.rerun, env, os.path.join(work, f"seed{i}"))
            if rc != 0:
                sys.exit(f"seeding run {i} ended with {rc}:\n{text[-3000:]}")
        ratios = []
        for r in range(a.rounds):
            v = compare.run(version, suite.rerun, env, os.path.join(work, f"{r}.version"))
            n = compare.run(rerun, suite.rerun, env, os.path.join(work, f"{r}.rerun"))
            if n[2] != 0 or "1 deselected" not in n[4]:
                print(f"round {r}: the rerun ended with {n[2]}:\n{n[4][-3000:]}")
                return 1
            ratios.append(n[0] / v[0])
        median = statistics.median(ratios)
        print(f"no-change rerun / pytest --version, 1 test, {a.rounds} rounds: median {median:.2f} "
              f"[{min(ratios):.2f}, {max(ratios):.2f}], bound {a.bound}; load {open('/proc/loadavg').read().strip()}")
        return 0 if median <= a.bound else 1
    finally:
        compare.clean_up(env, work, False)


if __name__ == "__main__":
    sys.exit(main())
