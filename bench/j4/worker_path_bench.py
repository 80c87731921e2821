"""Per-test wall of the worker path: N no-op scripted tests through the session class's master,
its forked local vassal and one forked worker (offline), against the same N trivial tests in
plain pytest, in one run. Both sides are timed from the first test's start (in the worker) to
the last test's end (its result on the master), divided by N; start-up, collection and
shutdown are printed apart. Run by hand, not in CI, with an interpreter whose environment has the module
installed (build/venv/<tag>, made by the j4.install test) and pytest:

    build/venv/cp311/bin/python bench/j4/worker_path_bench.py [N]
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SCRIPTED = r'''
import argparse, json, os, sys, time, types
from pathlib import Path
import vorn.sensor.j4.j4 as j4

root, n = Path(sys.argv[1]), int(sys.argv[2])
options = dict(
    vorn_trace=False, vorn_debug=False, vorn_offline=True, vorn_web_tunnel=False, file_or_dir=["tests"],
    vorn_canary=False, vorn_profile=None, vorn_capture=False, vorn_discover_deps=False,
    vorn_apply_discovery=None, vorn_keep_modules=False, vorn_disable_sensors=False,
    vorn_threaded_workers=False, vorn_workers=1, vorn_no_baseline=False, vorn_stealing=False,
    vorn_baseline=None, vorn_rerun_unhealthy=[], vorn_max_worker_mem_mb=0, vorn_no_coverage_stats=False,
    vorn_skip_redundant=None, vorn_incremental_line_coverage=None, vorn_cov_file=None, vorn_cov_format=None,
    ignore=None, importmode="prepend")


class Config:
    known_args_namespace = argparse.Namespace(**options)
    rootpath = root
    inipath = None

    def getini(self, name):
        return []


class Item:
    def __init__(self, nodeid):
        self.nodeid = nodeid

    def get_closest_marker(self, name):
        return None


stamps = []
first_start = root / "first_start"


def start_task(item):
    # the worker's first test: its start time (a monotonic clock every process shares)
    if not stamps:
        stamps.append(time.perf_counter())
        first_start.write_text(repr(stamps[0]))
    return "", []


class Hooks:
    def start_master(self):
        return types.SimpleNamespace(master_item_finished=lambda report: stamps.append(time.perf_counter()))

    def start_vassal(self):
        return types.SimpleNamespace(
            init_worker=lambda num, respawned: None, close_worker=lambda: None,
            start_worker_task=start_task, run_worker_task=lambda item, next_nodeid, span: b"P",
            finish_worker_batch=lambda: None)


t0 = time.perf_counter()
config = Config()
s = j4.TestSessionJ4(early_config=config, session_hooks=Hooks())
s.preload(config)
s.load()
s.finish_load()
if not s.is_master_node:
    s.finish_collect(test_infos=[(Item(f"tests/test_many.py::test_{i}"), {}) for i in range(n)])
    s.run()
    os._exit(s.get_exit_status())
count, *_ = s.wait_for_vassal_collect()
t1 = time.perf_counter()
s.run()
t2 = time.perf_counter()
s.get_exit_status()
t3 = time.perf_counter()
print(json.dumps({"finished": len(stamps), "first": float(first_start.read_text()), "last": stamps[-1],
                  "setup": t1 - t0, "run": t2 - t1, "exit": t3 - t2}))
'''

PLAIN_PLUGIN = r'''
import json, os, time
stamps = []


def pytest_runtest_logstart(nodeid, location):
    if not stamps:
        stamps.append(time.perf_counter())


def pytest_runtest_logfinish(nodeid, location):
    if len(stamps) < 2:
        stamps.append(0.0)
    stamps[1] = time.perf_counter()


def pytest_sessionfinish(session, exitstatus):
    with open(os.environ["WORKER_PATH_BENCH_OUT"], "w") as f:
        json.dump({"first": stamps[0], "last": stamps[1], "finished": session.testscollected}, f)
'''


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    root = Path(tempfile.mkdtemp()).resolve()
    (root / "tests").mkdir()
    (root / "tests" / "test_many.py").write_text("".join(f"def test_{i}():\n    pass\n\n" for i in range(n)))
    (root / "worker_path_plugin.py").write_text(PLAIN_PLUGIN)
    home = Path(tempfile.mkdtemp())
    env = {k: v for k, v in os.environ.items() if k not in ("VORN_URL", "VORN_ENV", "VORN_HOME")}
    env.update(HOME=str(home), PYTHONDONTWRITEBYTECODE="1", NO_COLOR="1")

    start = time.perf_counter()
    p = subprocess.run([sys.executable, "-c", SCRIPTED, str(root), str(n)], cwd=root, env=env, capture_output=True,
                       text=True, timeout=3600)
    scripted_wall = time.perf_counter() - start
    if p.returncode != 0:
        sys.exit(f"scripted run failed ({p.returncode}):\n{p.stderr[-4000:]}")
    scripted = json.loads(p.stdout.strip().splitlines()[-1])

    out = root / "plain.json"
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "worker_path_plugin",
                    "tests/test_many.py"], cwd=root, env=dict(env, PYTHONPATH=str(root), WORKER_PATH_BENCH_OUT=str(out)),
                   capture_output=True, check=True, timeout=3600)
    plain_wall = time.perf_counter() - start
    plain = json.loads(out.read_text())

    def per_test(r):
        return (r["last"] - r["first"]) / r["finished"]

    s, q = per_test(scripted), per_test(plain)
    print(f"tests                 {n}")
    print(f"scripted  finished {scripted['finished']:6d}  per test {s * 1e6:8.1f} us  process {scripted_wall:6.2f} s "
          f"(set-up {scripted['setup']:.2f} s, run {scripted['run']:.2f} s, exit {scripted['exit']:.2f} s)")
    print(f"pytest    finished {plain['finished']:6d}  per test {q * 1e6:8.1f} us  process {plain_wall:6.2f} s")
    print(f"ratio (scripted / pytest, per test)  {s / q:.3f}  (target <= 0.25)")


if __name__ == "__main__":
    main()
