#!/usr/bin/env python3
"""Wall time of one job over three CI machines against the same job on one, over a real network
(the network namespaces of e2e/test_team_ci.py: a services host and CI machines on a bridge).
Needs root; uses the Release build in $VORN_BUILD_DIR (default build/release).

    team_nodes.py [--tests 3000] [--modules 60] [--sleep-ms 10] [--workers 2] [--reps 3]

Runs alternate (one node, three nodes) so that the machine's load falls on both alike; each
run is `pytest --vorn --vorn-no-baseline` (every test runs). Prints each run and the medians.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "e2e"))

import test_team_ci as team_ci  # noqa: E402
from test_sample import Job  # noqa: E402


def job_wall(team, machines, pipeline, workers):
    n = len(machines)
    t0 = time.monotonic()
    procs = []
    for i, m in enumerate(machines):
        ci = team_ci.gitlab(pipeline, pipeline * 10 + i, CI_JOB_NAME=f"bench {i + 1}/{n}", CI_NODE_TOTAL=str(n),
                            CI_NODE_INDEX=str(i + 1), CI_COMMIT_BRANCH="main", CI_COMMIT_SHA=team.main_sha)
        procs.append(m.start(ci, "--vorn-no-baseline", "--vorn-workers", str(workers)))
    outs = [p.communicate(timeout=1800)[0] for p in procs]
    wall = time.monotonic() - t0
    if any(p.returncode != 0 for p in procs):
        raise SystemExit(f"a node failed: {[p.returncode for p in procs]}\n{outs[0][-3000:]}")
    return wall


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tests", type=int, default=3000)
    ap.add_argument("--modules", type=int, default=60)
    ap.add_argument("--sleep-ms", type=int, default=10)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    reason = team_ci.netns_unavailable()
    if reason:
        raise SystemExit(reason)
    work = tempfile.mkdtemp(prefix="team-bench-")
    net = team_ci.Network()
    team = None
    try:
        team = team_ci.Team(net, work, Job("/usr/bin/python3", os.path.join(work, "tools")))
        suite = os.path.join(work, "suite")
        subprocess.run([sys.executable, os.path.join(HERE, "gen_suite.py"), suite, "--tests", str(a.tests),
                        "--modules", str(a.modules), "--sleep-ms", str(a.sleep_ms)], check=True,
                       stdout=subprocess.DEVNULL)
        team.upstream = suite
        team.main_sha = team.git(suite, "rev-parse", "HEAD")
        one = [team.machine("o")]
        three = [team.machine(f"t{i}") for i in range(3)]
        times = {1: [], 3: []}
        pipeline = 100
        for rep in range(a.reps):
            for machines in (one, three):
                pipeline += 1
                wall = job_wall(team, machines, pipeline, a.workers)
                times[len(machines)].append(wall)
                print(f"rep {rep + 1}: {len(machines)} node(s): {wall:.2f}s  load {os.getloadavg()[0]:.1f}", flush=True)
        m1, m3 = statistics.median(times[1]), statistics.median(times[3])
        print(f"median: 1 node {m1:.2f}s, 3 nodes {m3:.2f}s, ratio {m1 / m3:.2f}x")
    finally:
        if team is not None:
            team.close()
        net.close()


if __name__ == "__main__":
    main()
