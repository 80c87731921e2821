"""Whole runs of the session class on the stand-in daemon: a generated project in a Git
checkout, the master elected on one node, its local vassal forked, two forked workers
running the project's test functions; then a second run of the unchanged project."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[2]
QK = ROOT / "services" / "bin" / "qk"
RUN_LIMIT = 150  # one run's wall-clock bound, seconds: generous for a loaded CI machine

PROJECT = {
    "shop/__init__.py": "",
    "shop/cart.py": """
        def total(prices):
            return sum(prices)


        def label(name):
            return name.upper()
    """,
    "tests/test_cart.py": """
        from shop import cart


        def test_total():
            assert cart.total([1, 2, 3]) == 6


        def test_empty():
            assert cart.total([]) == 0
    """,
    "tests/test_label.py": """
        from shop import cart


        def test_label():
            assert cart.label("tea") == "TEA"
    """,
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def session_members(sid):
    """Pids of the live processes of session `sid`."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[3]) == sid:
            out.append(int(d))
    return out


def kill_session(sid):
    for pid in session_members(sid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class DaemonRuns(unittest.TestCase):
    """Runs on a stand-in daemon of the class's own; no tests of its own."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        base = Path(cls.tmp.name)
        cls.home = base / "home"
        local = cls.home / ".vorn" / "local.env"
        local.mkdir(parents=True)
        (local / "daemon.yaml").write_text(f"listen:\n  web_port: {free_port()}\n  kv_port: {free_port()}\n")
        cls.env = {k: v for k, v in os.environ.items() if k not in ("VORN_URL", "VORN_ENV", "VORN_HOME")}
        cls.env.update(HOME=str(cls.home), PATH=f"{QK.parent}:{cls.env.get('PATH', '')}",
                       PYTHONPATH=os.pathsep.join([str(HERE)] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
        for key in [k for k in cls.env if k.startswith(("GITHUB_", "CI", "GITLAB_", "BUILDKITE"))]:
            del cls.env[key]
        up = subprocess.run([str(QK), "daemon", "up", "--bg"], env=cls.daemon_env(), capture_output=True,
                            text=True, timeout=60)
        if up.returncode != 0:
            raise RuntimeError(f"qk daemon up: {up.stderr}")
        cls.project = cls.make_project(base / "shop", "https://example.com/shop.git")

    @classmethod
    def daemon_env(cls):
        """`qk` runs on the system interpreter: no module path of the tested one."""
        return {k: v for k, v in cls.env.items() if k != "PYTHONPATH"}

    @classmethod
    def make_project(cls, root, origin, changed=None):
        """The project, with the `changed` files in place of its own, in a Git checkout of
        branch main (its identity: the origin's URL)."""
        for name, text in dict(PROJECT, **(changed or {})).items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text).lstrip())
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-C", str(root)]
        for cmd in (["init", "-q", "-b", "main"], ["remote", "add", "origin", origin], ["add", "-A"],
                    ["commit", "-qm", "shop"]):
            subprocess.run(git + cmd, check=True, env=cls.env, capture_output=True, timeout=60)
        return root

    @classmethod
    def tearDownClass(cls):
        subprocess.run([str(QK), "daemon", "down"], env=cls.daemon_env(), capture_output=True, timeout=60)
        cls.tmp.cleanup()

    def run_job(self, name, project=None, nodes=({},), **options):
        """One run of a project: one pytest process per node, each in a session of its own and
        with the node's extra environment. (exit statuses, every process's events, the logs)."""
        out = Path(self.tmp.name) / name
        out.mkdir()
        args = [sys.executable, str(HERE / "whole_run_driver.py"), str(project or self.project), str(out)]
        args += [f"{k}={json.dumps(v)}" for k, v in options.items()]
        procs = []
        for i, extra in enumerate(nodes):
            with open(out / f"log.{i}", "wb") as log:
                procs.append(subprocess.Popen(args, cwd=project or self.project, env=dict(self.env, **extra),
                                              stdout=log, stderr=subprocess.STDOUT, start_new_session=True))
        deadline = time.monotonic() + RUN_LIMIT
        statuses, left = [], []
        for p in procs:
            try:
                statuses.append(p.wait(timeout=max(1, deadline - time.monotonic())))
            except subprocess.TimeoutExpired:
                statuses.append(None)
        for p in procs:
            # The vassal and workers end themselves; whatever is left after a bound goes.
            bound = time.monotonic() + 30
            while session_members(p.pid) and time.monotonic() < bound:
                time.sleep(0.1)
            left += session_members(p.pid)
            kill_session(p.pid)
            p.wait(timeout=30)
        text = "\n".join((out / f"log.{i}").read_text(errors="replace") for i in range(len(procs)))
        self.assertNotIn(None, statuses, f"{name} did not end within {RUN_LIMIT}s:\n{text[-8000:]}")
        self.assertEqual(left, [], f"{name} left processes behind:\n{text[-4000:]}")
        events = []
        if (out / "events.jsonl").exists():
            events = [json.loads(line) for line in (out / "events.jsonl").read_text().splitlines()]
        return statuses, events, text

    def timeline(self, log):
        """The master's job timeline (logged at debug level): {phase or note: ms}."""
        block = re.sub(r"\x1b\[[0-9;]*m", "", log[log.index("vorn job timeline (ms):"):])
        phases = dict(re.findall(r"^  ([a-z][a-z -]*?) +([0-9.]+)$", block, re.M))
        notes = dict(re.findall(r"^  \(([a-z ]+)\) ([0-9.]+)$", block, re.M))
        return {k: float(v) for k, v in {**phases, **notes}.items()}


@unittest.skipIf(os.environ.get("LD_PRELOAD"), "forked workers under a preloaded sanitizer runtime")
class WholeRunTest(DaemonRuns):
    def test_second_run_skips_what_the_first_covered(self):
        [status], events, log = self.run_job("first", vorn_skip_redundant=True, vorn_debug=True)
        self.assertEqual(status, 0, log[-8000:])
        # No fixed waits: the job's end does not wait for the vassal's connection to time out,
        # and an idle worker is sent its tests at once after its hello. (Bounds far above the
        # few milliseconds these take, far below the second a fixed wait took: a loaded CI
        # machine stretches them.)
        times = self.timeline(log)
        for phase in ("start-up", "baseline load", "collection", "analysis", "tests", "save", "shutdown", "total"):
            self.assertIn(phase, times, log[-4000:])
        self.assertLess(times["close to exit"], 500, log[-4000:])
        self.assertLess(times["first work wait"], 500, log[-4000:])
        reports = sorted(json.loads(e["report"])["nodeid"] for e in events if "report" in e)
        self.assertEqual(reports, ["tests/test_cart.py::test_empty", "tests/test_cart.py::test_total",
                                   "tests/test_label.py::test_label"], log[-8000:])
        # The vassal's good end is its own exit; only the master returns its status.
        self.assertEqual([(e["role"], e["status"]) for e in events if "status" in e], [("master", 0)])
        self.assertEqual(sorted(e["num"] for e in events if e["role"] == "worker"), [0, 1])
        self.assertIn("*** MASTER: this is node 1/1", log)
        self.assertIn("Baseline saved", log)

        [status], events, log = self.run_job("second", vorn_skip_redundant=True, vorn_debug=True)
        self.assertEqual(status, 0, log[-8000:])
        self.assertIn("Loaded baseline tests: added 3/3", log, log[-8000:])
        # The Test Run Report's branch line: the selection's baseline, the first run.
        self.assertRegex(log, r"Baseline from branch `main`: [0-9.]+ days ago, ok=3 failed=0")
        self.assertEqual([e for e in events if "report" in e], [], log[-8000:])
        self.assertRegex(log, r"\n0/\d+ +tests selected", log[-8000:])
        # Nothing selected, nothing collected: no worker is forked, and nothing waits for one.
        self.assertEqual([e for e in events if e["role"] == "worker"], [], log[-8000:])
        self.assertIn("No test collected, no worker forked", log)
        times = self.timeline(log)
        self.assertLess(times["tests"], 500, log[-4000:])
        self.assertLess(times["close to exit"], 500, log[-4000:])

        # vorn_no_baseline: no baseline is loaded, everything runs again.
        [status], events, log = self.run_job("third", vorn_skip_redundant=True, vorn_no_baseline=True)
        self.assertEqual(status, 0, log[-8000:])
        self.assertIn("Baselines ignored by configuration, no tests will be auto-skipped", log)
        self.assertEqual(len([e for e in events if "report" in e]), 3, log[-8000:])

    def test_one_test_forks_one_worker(self):
        # Three workers per node and a collection of one test: one worker is forked, and the
        # test is planned on it (not on a worker that never comes, which only the stranded
        # grace would give away).
        project = self.make_project(Path(self.tmp.name) / "shop_one", "https://example.com/shop_one.git",
                                    {"tests/test_cart.py": "from shop import cart\n"})
        [status], events, log = self.run_job("one_test", project=project, vorn_workers=3, vorn_debug=True)
        self.assertEqual(status, 0, log[-8000:])
        reports = [json.loads(e["report"])["nodeid"] for e in events if "report" in e]
        self.assertEqual(reports, ["tests/test_label.py::test_label"], log[-8000:])
        self.assertEqual([e["num"] for e in events if e["role"] == "worker"], [0], log[-8000:])
        self.assertIn("1 tests collected: 1 of the node's 3 workers forked", log)
        self.assertLess(self.timeline(log)["tests"], 10_000, log[-4000:])

    def test_two_nodes_one_master(self):
        # Two CI nodes of one pipeline: the election makes one the master (with its local
        # vassal); the other joins it as a vassal node over its own Python session.
        project = self.make_project(Path(self.tmp.name) / "shop2", "https://example.com/shop2.git")
        ci = dict(CI_PIPELINE_ID="4711", CI_JOB_NAME="tests", CI_PROJECT_PATH="vorn/shop2", CI_NODE_TOTAL="2")
        nodes = [dict(ci, CI_NODE_INDEX=str(i + 1), CI_JOB_ID=str(100 + i)) for i in range(2)]
        statuses, events, log = self.run_job("two_nodes", project=project, nodes=nodes)
        self.assertEqual(statuses, [0, 0], log[-8000:])
        reports = sorted(json.loads(e["report"])["nodeid"] for e in events if "report" in e)
        self.assertEqual(len(reports), 3, log[-8000:])
        self.assertEqual(len(set(reports)), 3, "each result reaches the master once")
        self.assertEqual([e["status"] for e in events if "status" in e], [0], "one master")
        # Workers of both nodes are forked; those that start after the last result is in are
        # closed before they report (their work is not held back for them).
        workers = {e["num"] for e in events if e["role"] == "worker"}
        self.assertTrue(workers and workers <= {0, 1, 2, 3}, workers)
        self.assertIn("*** VASSAL: this is node", log)

    def test_failed_test_fails_the_job(self):
        failing = """
            from shop import cart


            def test_label():
                assert cart.label("tea") == "Tea"
        """
        project = self.make_project(Path(self.tmp.name) / "shop3", "https://example.com/shop3.git",
                                    {"tests/test_label.py": failing})
        [status], events, log = self.run_job("failed", project=project)
        self.assertEqual(status, 1, log[-8000:])
        outcomes = {json.loads(e["report"])["nodeid"]: json.loads(e["report"])["outcome"]
                    for e in events if "report" in e}
        self.assertEqual(outcomes["tests/test_label.py::test_label"], "failed", log[-8000:])
        self.assertEqual(sorted(outcomes.values()).count("passed"), 2)


# A test whose code never changes but whose outcome follows the environment: the selection
# leaves it out after a good run, and it fails when SHOP_BROKEN is set.
ENV_TEST = """
    import os


    def test_env():
        assert not os.environ.get("SHOP_BROKEN")
"""


class BaselineJobLinesTest(DaemonRuns):
    """Also under a preloaded sanitizer runtime: the lines read the job records the tests keep."""

    def test_lines_name_the_baseline_job(self):
        # The redundant-test and missed-test lines are printed after the baselines' graphs are
        # dropped: they still carry the baseline job's own id, branch and commit.
        project = self.make_project(Path(self.tmp.name) / "shop4", "https://example.com/shop4.git",
                                    {"tests/test_env.py": ENV_TEST})
        head = subprocess.run(["git", "-C", str(project), "rev-parse", "HEAD"], check=True, capture_output=True,
                              text=True, env=self.env).stdout.strip()
        # A job's short name ("j1215.1"): freed bytes in its place do not read as one.
        job = r"j\d{4}\.\d+"
        [status], events, log = self.run_job("lines_first", project=project)
        self.assertEqual(status, 0, log[-8000:])
        self.assertEqual(len([e for e in events if "report" in e]), 4, log[-8000:])

        [status], events, log = self.run_job("lines_same", vorn_skip_redundant=True, vorn_debug=True, project=project)
        self.assertEqual(status, 0, log[-8000:])
        self.assertEqual([e for e in events if "report" in e], [], log[-8000:])
        excluded = re.findall(r"Test excluded, unmodified from previous job (.*)", log)
        self.assertEqual(len(excluded), 4, log[-8000:])
        for line in excluded:
            self.assertRegex(line, rf"^{job} on branch main, commit {head}, \d+ hours ago$")
        [baseline] = {line.split()[0] for line in excluded}

        [status], events, log = self.run_job("lines_miss", nodes=({"SHOP_BROKEN": "1"},), project=project)
        self.assertEqual(status, 1, log[-8000:])
        misses = re.findall(r"TEST \*MISS\*: (.*)", log)
        self.assertEqual(len(misses), 1, log[-8000:])
        self.assertRegex(misses[0], rf"^tests/test_env\.py::test_env failed, but was unmodified from baselines "
                                    rf"hits=0 bad=false: {baseline} branch=main commit={head}$")


if __name__ == "__main__":
    unittest.main()
