"""One pytest process's run through the session class, without pytest: the plugin's part is
played by plain objects. Usage: whole_run_driver.py ROOT OUT [option=value ...].

The session installs its import path, preloads and loads; the master forks its local vassal
and waits for its collection. The vassal imports the test files through the session's import
path and collects their test functions (items that only carry a node id); its forked workers
call the functions. Each process appends JSON lines to OUT/events.jsonl: the reports the
master received, the workers' starts, the master's exit status (a vassal that ends well exits
on its own)."""
import argparse
import importlib
import json
import os
import sys
import traceback
import types
from pathlib import Path

import vorn.sensor.j4.j4 as j4
from scripted_hooks import Item
from vorn.sensor import loader

SpanResult = j4.SpanResult
ROOT = Path(sys.argv[1])
OUT = Path(sys.argv[2])


def note(**event):
    event["pid"] = os.getpid()
    with open(OUT / "events.jsonl", "a") as f:
        f.write(json.dumps(event) + "\n")


def collect(session):
    """Imports the test files as pytest's prepend mode does (their directory first on
    sys.path, through the session's import path); node ids of their test functions. With the
    master's collect filter on, only files in its directories (as the plugin's vassal)."""
    sys.path.insert(0, str(ROOT / "tests"))
    flag, paths = session.get_collect_filter()
    dirs = {os.path.realpath(p) for p in paths} if flag else None
    ids = []
    for path in sorted((ROOT / "tests").glob("test_*.py")):
        if dirs is not None and os.path.dirname(os.path.realpath(path)) not in dirs:
            continue
        module = importlib.import_module(path.stem)
        ids += [f"{path.relative_to(ROOT)}::{name}" for name in vars(module) if name.startswith("test_")]
    return ids


class Worker:
    def init_worker(self, num, respawned):
        note(role="worker", num=num, respawned=respawned)

    def close_worker(self):
        pass

    def finish_worker_batch(self):
        pass

    def start_worker_task(self, item):
        return item.name, []

    def run_worker_task(self, item, next_nodeid, span):
        file, func = item.name.split("::")
        try:
            getattr(sys.modules[Path(file).stem], func)()
            outcome = "passed"
            span.result = SpanResult.OK
        except Exception:  # the plugin reports a test's own error; the worker goes on
            outcome = "failed"
            span.result = SpanResult.FAILED
        return json.dumps({"nodeid": item.name, "outcome": outcome}).encode()


class SessionHooks:
    def start_master(self):
        return types.SimpleNamespace(master_item_finished=lambda report, *_: report and note(role="master", report=report.decode()))

    def start_vassal(self):
        return Worker()


def options():
    from test_session_parts import namespace  # beside this script, first on sys.path

    # -vv: the engine's INFO lines on the console, which the tests read
    over = dict(vorn_capture=False, vorn_workers=2, file_or_dir=[str(ROOT / "tests")], ignore=None,
                importmode="prepend", vorn_verbosity=2)
    for arg in sys.argv[3:]:
        key, value = arg.split("=", 1)
        over[key] = json.loads(value)
    return argparse.Namespace(**vars(namespace(**over)))


def main():
    sys.path.insert(0, str(ROOT))  # as pytest's rootdir insertion: the project's packages import
    config = types.SimpleNamespace(known_args_namespace=options(), rootpath=ROOT, inipath=None,
                                   getini=lambda name: [])
    session = j4.TestSessionJ4(early_config=config, session_hooks=SessionHooks())
    session.install_hooks(session.import_hook)
    loader.install(session)
    session.preload(config)
    session.load()
    session.finish_load()
    if session.is_master_node:
        workers, reports, *_ = session.wait_for_vassal_collect()
        note(role="master", collected=workers, failed_reports=reports is not None)
        session.run()
        status = session.get_exit_status()
        note(role="master", status=status)
    else:
        session.finish_collect(test_infos=[(Item(n), {}) for n in collect(session)])
        session.run()
        status = session.get_exit_status()
        note(role="vassal", status=status)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


try:
    main()
except BaseException:
    # Engine threads (a threaded vassal, worker threads) would keep a failed process alive
    # at the interpreter's exit: end it here.
    traceback.print_exc()
    sys.stderr.flush()
    os._exit(3)
