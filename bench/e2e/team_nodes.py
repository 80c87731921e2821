#!/usr/bin/env python3
"""Wall time of one job over three CI machines against the same job on one, over a real network
(the network namespaces of e2e/test_team_ci.py: a services host and CI machines on a bridge).
Needs root; uses the Release build in $VORN_BUILD_DIR (default build/release).

    team_nodes.py [--tests 3000] [--modules 60] [--sleep-ms 10] [--workers 2] [--reps 3] [--no-share]

Runs alternate (one node, three nodes) so that the machine's load falls on both alike; each
run is `pytest --vorn --vorn-no-baseline` (every test runs; no -rA, whose list of passes is
pytest's own cost). Prints each run and the medians.

Beside each run it prints the master's share of its wall time spent waiting on the network:
the "receive wait" of the job timeline the master prints with --vorn-debug (the time its hub
sat blocked waiting for a message from its vassals and workers, local and remote alike),
over the timeline's total. Every node of both configurations then runs with --vorn-debug, so
the figure and the share come from the same runs; --no-share runs without it (the wall times
alone, no debug logging).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "e2e"))

team_ci = None  # e2e/test_team_ci.py, imported once the arguments are read (it needs pytest)


def master_wait_share(outs):
    """(receive wait s, total s) of the master's job timeline, or None without one."""
    for out in outs:
        text = team_ci.vorn_runs.ANSI.sub("", out)
        if "vorn job timeline (ms):" not in text:
            continue
        block = text[text.index("vorn job timeline (ms):"):]
        total = re.search(r"^  total +([0-9.]+)$", block, re.M)
        wait = re.search(r"^  \(receive wait\) ([0-9.]+)$", block, re.M)
        if total and wait:
            return float(wait.group(1)) / 1000, float(total.group(1)) / 1000
    return None


def job_wall(team, machines, pipeline, workers, share):
    n = len(machines)
    t0 = time.monotonic()
    procs = []
    for i, m in enumerate(machines):
        ci = team_ci.gitlab(pipeline, pipeline * 10 + i, CI_JOB_NAME=f"bench {i + 1}/{n}", CI_NODE_TOTAL=str(n),
                            CI_NODE_INDEX=str(i + 1), CI_COMMIT_BRANCH="main", CI_COMMIT_SHA=team.main_sha)
        # As a team's job runs: without -rA, pytest's list of every passed test, which costs
        # pytest alone 1.7 s at 3,000 tests on each configuration.
        procs.append(m.start(ci, "--vorn-no-baseline", "--vorn-workers", str(workers),
                             *(["--vorn-debug"] if share else []), passes=False))
    outs = team_ci.communicate_all(procs, 1800)
    wall = time.monotonic() - t0
    if any(p.returncode != 0 for p in procs):
        raise SystemExit(f"a node failed: {[p.returncode for p in procs]}\n{outs[0][-3000:]}")
    return wall, master_wait_share(outs) if share else None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tests", type=int, default=3000)
    ap.add_argument("--modules", type=int, default=60)
    ap.add_argument("--sleep-ms", type=int, default=10)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--no-share", dest="share", action="store_false",
                    help="no --vorn-debug on the nodes, so no master's network-wait share")
    a = ap.parse_args()
    global team_ci
    import test_team_ci as team_ci
    from test_sample import Job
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
        shares = {1: [], 3: []}
        pipeline = 100
        for rep in range(a.reps):
            for machines in (one, three):
                pipeline += 1
                wall, waited = job_wall(team, machines, pipeline, a.workers, a.share)
                times[len(machines)].append(wall)
                line = f"rep {rep + 1}: {len(machines)} node(s): {wall:.2f}s  load {os.getloadavg()[0]:.1f}"
                if waited is not None:
                    shares[len(machines)].append(waited[0] / waited[1])
                    line += f"  master waiting on the network {waited[0]:.2f}s of {waited[1]:.2f}s " \
                            f"({100 * waited[0] / waited[1]:.0f}%)"
                elif a.share:
                    line += "  (no master timeline found)"
                print(line, flush=True)
        m1, m3 = statistics.median(times[1]), statistics.median(times[3])
        line = f"median: 1 node {m1:.2f}s, 3 nodes {m3:.2f}s, ratio {m1 / m3:.2f}x"
        if shares[3]:
            line += f"; master's share waiting on the network: 3 nodes {100 * statistics.median(shares[3]):.0f}%"
            if shares[1]:
                line += f", 1 node {100 * statistics.median(shares[1]):.0f}%"
        print(line)
    finally:
        if team is not None:
            team.close()
        net.close()


if __name__ == "__main__":
    main()
