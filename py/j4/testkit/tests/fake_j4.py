"""A pytest plugin for the plugin's tests (`-p fake_j4`): puts a stand-in `vorn.sensor.j4.j4`
in place, whose `TestSessionJ4` is the kit's live session (module loads, instrumentation, the
import hook) with the engine's lifecycle played in one process:

- FAKE_J4_ROLE=vassal: collection as the engine's vassal, then `run` drives the worker hooks
  over every collected test in order (worker 0, one batch) and writes what it saw to
  FAKE_J4_OUT as JSON; FAKE_J4_FILTER (JSON list of directories) is the load plan's filter.
  FAKE_J4_PLAN (JSON list of [node id, announced next or null, batch ends after it]) replaces
  that order: the engine's batches, with announced tests another worker may steal.
- FAKE_J4_ROLE=master: `wait_for_vassal_collect` answers FAKE_J4_COLLECTED, `run` hands the
  report bytes of FAKE_J4_REPORTS (a JSON file: list of hex strings, or of [hex, test, result,
  error, rerun] for the engine's own results) to the master hook; `get_exit_status` answers
  FAKE_J4_STATUS (default 7).
"""
import enum
import json
import os
import sys
import types

import _vorn_j4_testkit as kit


class SpanResult(enum.IntEnum):
    NOT_SET = 0
    OK = 1
    FAILED = 2
    ERROR = 3
    SKIPPED_IN_CODE = 4
    KILLED = 5
    XPASS = 6
    XFAIL = 7
    SKIPPED_BY_CONFIG = 8
    INTERNAL_ERROR = 9
    OK_FLAKY = 10
    SKIPPED_AUTO = 11
    TIMEOUT = 13


class SpanType:
    TEST = "test"
    FIXTURE = "fixture"
    PROGRAM_LOAD = "program.load"


class Span:
    def __init__(self, typ, name, kw):
        self.typ, self.name, self.kw = typ, name, kw
        self.result = SpanResult.NOT_SET
        self.error = None
        self.finished = False
        self.called = []
        self.coverage_span = object() if kw.get("coverage") else None

    def set_error(self, error):
        self.error = error

    def add_called_spans(self, typ, name_flags):
        self.called.extend([typ, n, f] for n, f in name_flags)


class PytestItem:
    def __init__(self, name, reasons):
        self.name, self.reasons = name, tuple(reasons)


class TestSessionJ4:
    def __init__(self, *, early_config, session_hooks):
        self.role = os.environ["FAKE_J4_ROLE"]
        self.live = kit.LiveSession(str(early_config.rootpath))
        self.hooks = session_hooks
        self.is_master_node = self.role == "master"
        self.collect_caches = False  # the project setting; the plugin's tests run no project code
        self.out = {"events": ["construct"], "spans": [], "collect": None}

    def __getattr__(self, name):
        return getattr(self.live, name)  # the shared module methods

    def note(self, event):
        self.out["events"].append(event)

    def preload(self, early_config):
        self.note("preload")

    def load(self):
        self.note("load")

    def finish_load(self):
        self.note("finish_load")

    def start_span(self, typ, name, **kw):
        span = Span(typ, name, kw)
        self.out["spans"].append(span)
        self.note(f"start {typ} {name}")
        return span

    def finish_span(self, span, result, attribs=None):
        span.finished = True
        self.note(f"finish {span.typ} {span.name}")

    def get_collect_filter(self):
        paths = json.loads(os.environ.get("FAKE_J4_FILTER", "null"))
        return (paths is not None, paths or [])

    def finish_collect(self, *, test_infos=None, deselected=None, errors=None, collect_reports=None):
        self.note("finish_collect")
        if errors is not None:
            self.out["collect"] = {"errors": errors, **json.loads(collect_reports)}
            self.collected = []
            return
        self.collected = [item.nodeid for item, _ in test_infos]
        self.out["collect"] = {"tests": {item.nodeid: list(fixtures) for item, fixtures in test_infos},
                               "deselected": deselected,
                               **(json.loads(collect_reports) if collect_reports else {"reports": []})}

    def get_subproc_init(self, with_run_context):
        # the run context names the innermost open span, as the engine's coverage scope does
        span = next((s for s in reversed(self.out["spans"]) if isinstance(s, Span) and not s.finished), None)
        return ({"BAGGAGE": f"vorn.run_context={span.typ}:{span.name}"} if span is not None else {}), []

    def wait_for_vassal_collect(self):
        n = int(os.environ["FAKE_J4_COLLECTED"])
        return n, None, int(os.environ.get("FAKE_J4_DESELECTED", "0")), n

    def run(self):
        self.note("run")
        if self.role == "master":
            master = self.hooks.start_master()
            with open(os.environ["FAKE_J4_REPORTS"]) as f:
                for raw in json.load(f):
                    if isinstance(raw, list):
                        master.master_item_finished(bytes.fromhex(raw[0]), *raw[1:])
                    else:
                        master.master_item_finished(bytes.fromhex(raw))
            return
        worker = self.hooks.start_vassal()
        worker.init_worker(0, False)
        results = {}
        # FAKE_J4_EXTRA: node ids the engine asks for although this process did not collect them
        self.collected += json.loads(os.environ.get("FAKE_J4_EXTRA", "[]"))
        plan = json.loads(os.environ.get("FAKE_J4_PLAN", "null"))
        if plan is None:
            plan = [[n, self.collected[i + 1] if i + 1 < len(self.collected) else None, False]
                    for i, n in enumerate(self.collected)]
        for nodeid, nxt, batch_end in plan:
            item = PytestItem(nodeid, [f"changed: {nodeid}"])
            slug, marks = worker.start_worker_task(item)
            span = self.start_span("test", nodeid, coverage=1)
            report = worker.run_worker_task(PytestItem(nodeid, item.reasons), nxt, span)
            if batch_end:
                worker.finish_worker_batch()
            results[nodeid] = {"slug": slug, "marks": list(marks), "result": span.result.name, "error": span.error,
                               "called": span.called, "finished": span.finished, "report": report.hex(),
                               "baggage": os.environ.get("BAGGAGE")}
        worker.finish_worker_batch()
        worker.close_worker()
        self.out["results"] = results
        self.out["modules"] = {
            rel: self.live.module_info(self.live.module_hash(os.path.join(os.environ["FAKE_J4_ROOT"], rel)))["state"]
            for rel in json.loads(os.environ.get("FAKE_J4_MODULES", "[]"))}
        self.out["spans"] = [[s.typ, s.name, s.kw, s.result.name, s.finished] for s in self.out["spans"]]
        with open(os.environ["FAKE_J4_OUT"], "w") as f:
            json.dump(self.out, f)

    def get_exit_status(self):
        self.note("get_exit_status")
        return int(os.environ.get("FAKE_J4_STATUS", "7")) if self.role == "master" else 0


module = types.ModuleType("vorn.sensor.j4.j4")
module.TestSessionJ4 = TestSessionJ4
module.SpanResult = SpanResult
module.SpanType = SpanType
sys.modules["vorn.sensor.j4.j4"] = module
import vorn.sensor.j4 as _package  # noqa: E402

_package.j4 = module
