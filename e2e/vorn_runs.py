#!/usr/bin/env python3
"""What a `pytest --vorn` run of the sample did, read from its output, and the set-up every run
of it shares (used by e2e/test_sample.py and scripts/sample_run.sh).

    vorn_runs.py ran LOG N                  prints "ran X of N" and the tests run, each with its outcome
    vorn_runs.py prepare SAMPLE DEST        copies the sample (without changes/) into DEST as a git repository
                                            (branch main, one commit, an origin remote)
    vorn_runs.py daemon-yaml HOME           writes HOME/.vorn/local.env/daemon.yaml with free ports

The runs use `-rA`, so pytest's short summary names every test that ran with its outcome.
"""

import os
import re
import shutil
import socket
import subprocess
import sys

RAN = ("PASSED", "FAILED", "ERROR", "XFAIL", "XPASS")
# Signs, in a run's output, that this build cannot run a real job yet (the test tier then skips).
NOT_YET = (
    re.compile(r"unrecognized arguments: [^\n]*--vorn[^\n]*"),
    re.compile(r"the engine session cannot be built[^\n]*"),
)
ORIGIN = "https://example.com/vorn/shop-sample.git"
GIT_ENV = {"GIT_AUTHOR_NAME": "sample", "GIT_AUTHOR_EMAIL": "sample@example.com",
           "GIT_COMMITTER_NAME": "sample", "GIT_COMMITTER_EMAIL": "sample@example.com"}


ANSI = re.compile(r"\x1b\[[0-9;]*m")
OUTCOME = re.compile(r"(?:^|\s)(" + "|".join(RAN) + r"|SKIPPED) (\S+?)(?: - .*)?$")


def tests_run(output):
    """{node id: outcome} of the tests a run's `-rA` short summary lists as run. Colours and the
    engine's log prefix in front of captured lines are ignored."""
    run = {}
    summary = False
    for line in ANSI.sub("", output).splitlines():
        if re.search(r"=+ short test summary info =+", line):
            summary = True
        elif summary and re.search(r"={5,}", line):
            summary = False
        elif summary:
            m = OUTCOME.search(line)
            if m and m.group(1) in RAN:
                run[m.group(2)] = m.group(1)
    return run


def not_yet(output):
    """The line saying why this build cannot run a job, or None."""
    for pattern in NOT_YET:
        m = pattern.search(ANSI.sub("", output))
        if m:
            return m.group(0)
    return None


def git(repo, *args):
    env = dict(os.environ, **GIT_ENV)
    subprocess.run(["git", *args], cwd=repo, env=env, check=True, stdout=subprocess.DEVNULL)


def prepare(sample, dest):
    """The sample, without its changes, as a git repository with one commit in dest."""
    if os.path.exists(dest):
        shutil.rmtree(dest)
    shutil.copytree(sample, dest, ignore=shutil.ignore_patterns("changes", "__pycache__", ".pytest_cache"))
    git(dest, "init", "-q", "-b", "main")
    # A project is named by its origin's URL (the address is never contacted).
    git(dest, "remote", "add", "origin", ORIGIN)
    git(dest, "add", "-A")
    git(dest, "commit", "-q", "-m", "the shop sample")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_daemon_yaml(home):
    """A daemon.yaml with free ports in the local environment of this HOME."""
    env_home = os.path.join(home, ".vorn", "local.env")
    os.makedirs(env_home, exist_ok=True)
    web, kv = free_port(), free_port()
    while kv == web:
        kv = free_port()
    with open(os.path.join(env_home, "daemon.yaml"), "w") as f:
        f.write(f"listen:\n  web_port: {web}\n  kv_port: {kv}\n")


def main(argv):
    if len(argv) == 3 and argv[0] == "ran":
        with open(argv[1], errors="replace") as f:
            run = tests_run(f.read())
        print(f"ran {len(run)} of {argv[2]}")
        for test, outcome in sorted(run.items()):
            print(f"  {outcome:6} {test}")
    elif len(argv) == 3 and argv[0] == "prepare":
        prepare(argv[1], argv[2])
    elif len(argv) == 2 and argv[0] == "daemon-yaml":
        write_daemon_yaml(argv[1])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
