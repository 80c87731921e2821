#!/usr/bin/env python3
"""Time from SIGINT / SIGTERM to the end of the run, `pytest --vorn` against plain pytest on the
same machine in the same session (the parity fixture's slow tests, signalled once a test has
passed). Uses the Release build in $VORN_BUILD_DIR (default build/release).

    signals.py [--reps 5] [--workers 2] [--busy 0]

Runs alternate (plain, vorn) per signal so that the machine's load falls on both alike;
`--busy N` keeps N busy-loop processes running during the measurement (a loaded CI machine).
Prints each run with the 1-minute load beside it, then the medians and their difference.
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "e2e"))

import test_parity as parity  # noqa: E402

STATUS = {signal.SIGINT: 2, signal.SIGTERM: 128 + signal.SIGTERM}


def busy_loops(n):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--busy", type=int, default=0, help="busy-loop processes kept running meanwhile")
    a = ap.parse_args()
    project = parity.Project("/usr/bin/python3", tempfile.mkdtemp(prefix="signals-bench-"))
    loops = busy_loops(a.busy)
    times = {(s, k): [] for s in STATUS for k in ("plain", "vorn")}
    try:
        # one run first: the daemon's start and the first job's set-up are not what is measured
        parity.interrupted_run(project, signal.SIGINT, "--vorn", f"--vorn-workers={a.workers}")
        for rep in range(a.reps):
            for sig in STATUS:
                for kind, args in (("plain", ()), ("vorn", ("--vorn", f"--vorn-workers={a.workers}"))):
                    rc, took, out, _ = parity.interrupted_run(project, sig, *args)
                    if rc != STATUS[sig]:
                        raise SystemExit(f"{kind} {sig.name}: exit status {rc}\n{out[-3000:]}")
                    times[(sig, kind)].append(took)
                    print(f"rep {rep + 1}: {sig.name:7} {kind:5} {took:6.2f}s  load {os.getloadavg()[0]:.1f}",
                          flush=True)
    finally:
        for p in loops:
            p.kill()
            p.wait()
        left = project.down()
        if left:
            print(f"processes of the job left after `qk daemon down`: {left}", file=sys.stderr)
    for sig in STATUS:
        plain, vorn = statistics.median(times[(sig, "plain")]), statistics.median(times[(sig, "vorn")])
        print(f"median {sig.name:7}: plain {plain:.2f}s, vorn {vorn:.2f}s, difference {vorn - plain:+.2f}s "
              f"(max vorn {max(times[(sig, 'vorn')]):.2f}s)")


if __name__ == "__main__":
    main()
