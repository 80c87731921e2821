"""Runs unittest modules, probed or plain, and writes each test's outcome as JSON.

    probed_suite.py [--probe | --hooks] [--lines] [--trace] [--prefix=PACKAGE] OUT MODULE...

--probe  the named modules are compiled, paired with their analysed tree and instrumented on
         import (module and class bodies too);
--hooks  instead, their syntax trees are rewritten by the class-hook and registry passes
         (analysed by the rig's hook session) before they are compiled;
--copy   PACKAGE is imported from a copy in the working directory, which is the hook
         session's project (analysis only reads project files);
--prefix every module of PACKAGE is probed (or rewritten) too;
--lines  also records, per original code object, the lines whose probes fired and the lines
         sys.settrace saw, both in the same run, and writes the differences;
--trace  records the lines sys.settrace sees in the files of PACKAGE, per code object
         (file, first line, name), to compare runs.
"""
import ast
import os
import gc
import importlib.abc
import importlib.machinery
import importlib.util
import json
import shutil
import sys
import threading
import types
import unittest

import _vorn_j4_rig as rig

PROBED = []  # instrumented code objects (kept alive for the maps below)
PROBES = []  # (probe, original code object)
LINE_TABLES = {}  # id(original code) -> the instrumented copy's line table
MISMATCHES = [0]


def map_probes(code):
    if code.co_consts and code.co_consts[-1] == "__vorn_instrumented__":
        orig = code.co_consts[-2]
        LINE_TABLES[id(orig)] = code.co_linetable
        for c in code.co_consts:
            if isinstance(c, rig.Probe):
                PROBES.append((c, orig))
    for c in code.co_consts:
        if isinstance(c, types.CodeType):
            map_probes(c)


class ProbingLoader(importlib.machinery.SourceFileLoader):
    def get_code(self, fullname):
        path = self.get_filename(fullname)
        data = self.get_data(path)
        code = compile(data, path, "exec", dont_inherit=True)
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        new, mismatches = rig.instrument(code, True, text)
        MISMATCHES[0] += mismatches
        PROBED.append(new)
        map_probes(new)
        return new


class HookingLoader(importlib.machinery.SourceFileLoader):
    def get_code(self, fullname):
        # Never from cached bytecode.
        path = self.get_filename(fullname)
        return self.rewrite(self.get_data(path), path)

    def rewrite(self, data, path):
        module_hash, elements = rig.hooks_analyse(path)
        if elements:
            rig.fake_reset(elements=[(module_hash, elements)])
        tree = ast.parse(data, path)
        rig.hooks_inject(tree, module_hash)
        REWRITTEN[0] += 1
        return compile(tree, path, "exec", dont_inherit=True)


REWRITTEN = [0]


class ProbingFinder(importlib.abc.MetaPathFinder):
    def __init__(self, names, prefixes, loader=None):
        self.names = set(names)
        self.prefixes = tuple(prefixes)
        self.loader = loader or ProbingLoader

    def find_spec(self, name, path=None, target=None):
        if name not in self.names and not (name + ".").startswith(self.prefixes):
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is None or not isinstance(spec.loader, importlib.machinery.SourceFileLoader):
            return spec
        spec.loader = self.loader(spec.loader.name, spec.loader.path)
        return spec


class Outcomes(unittest.TestResult):
    def __init__(self, recorder=None):
        super().__init__()
        self.outcomes = {}
        self.recorder = recorder

    def stopTest(self, test):
        super().stopTest(test)
        if self.recorder:
            self.recorder.after_test()

    def _set(self, test, what):
        self.outcomes[test.id()] = what

    def addSuccess(self, test):
        self._set(test, "ok")

    def addFailure(self, test, err):
        self._set(test, "fail")
        super().addFailure(test, err)

    def addError(self, test, err):
        self._set(test, "error")
        super().addError(test, err)

    def addSkip(self, test, reason):
        self._set(test, "skip")

    def addExpectedFailure(self, test, err):
        self._set(test, "xfail")

    def addUnexpectedSuccess(self, test):
        self._set(test, "xpass")

    def addSubTest(self, test, subtest, err):
        if err is not None:
            self._set(test, "fail")
            super().addSubTest(test, subtest, err)


class LineRecorder:
    """sys.settrace's lines per original code object. A test that sets a tracer of its own
    hides lines from this one: the code objects whose probes fired during such a test are
    not judged."""

    def __init__(self):
        self.lines = {}  # original code -> set of lines
        self.unfired = []
        self.seen = 0  # PROBES taken into `unfired`
        self.excluded = set()
        self.replaced = False
        real_settrace = sys.settrace

        def settrace(fn):
            self.replaced = True
            real_settrace(fn)

        self.real_settrace = real_settrace
        sys.settrace = settrace

    def install(self):
        # Automatic collections may start inside the tracer, where tracing is suspended:
        # finalizers run then would fire probes unseen by it. Tests still collect explicitly.
        gc.disable()
        threading.settrace(self.global_trace)
        self.real_settrace(self.global_trace)

    def uninstall(self):
        self.real_settrace(None)
        threading.settrace(None)

    def after_test(self):
        self.unfired.extend(PROBES[self.seen:])
        self.seen = len(PROBES)
        still, fired = [], []
        for item in self.unfired:
            (fired if item[0].hits()[0] else still).append(item)
        self.unfired = still
        if gc.isenabled():
            gc.disable()
        if self.replaced or sys.gettrace() != self.global_trace:
            self.excluded.update(orig for _, orig in fired)
            self.replaced = False
            self.install()

    def global_trace(self, frame, event, arg):
        consts = frame.f_code.co_consts
        if not consts or consts[-1] != "__vorn_instrumented__":
            return None
        if frame.f_code.co_linetable != LINE_TABLES.get(id(consts[-2])):
            # A copy with a line table of a test's own making: its lines are not ours.
            self.excluded.add(consts[-2])
            return None
        if consts[-2] not in self.lines:
            self.lines[consts[-2]] = set()
        return self.local_trace

    def local_trace(self, frame, event, arg):
        if event == "line":
            self.lines[frame.f_code.co_consts[-2]].add(frame.f_lineno)
        return self.local_trace


class TraceRecorder:
    """Lines sys.settrace sees in the files under `roots`, per (file, first line, name)."""

    def __init__(self, roots):
        self.roots = tuple(roots)
        self.lines = {}
        self.keys = {}  # code object -> its key (every call event asks)

    def global_trace(self, frame, event, arg):
        code = frame.f_code
        key = self.keys.get(code)
        if key is None:
            if not code.co_filename.startswith(self.roots):
                return None
            root = next(r for r in self.roots if code.co_filename.startswith(r))
            name = getattr(code, "co_qualname", code.co_name)
            key = self.keys[code] = f"{os.path.relpath(code.co_filename, root)}:{code.co_firstlineno}:{name}"
        seen = self.lines.setdefault(key, set())

        def local(frame, event, arg):
            if event == "line":
                seen.add(frame.f_lineno)
            return local
        return local


def package_dir(prefix):
    spec = importlib.util.find_spec(prefix)
    return os.path.dirname(os.path.abspath(spec.origin))


def main(argv):
    probe = "--probe" in argv
    hooks = "--hooks" in argv
    lines = "--lines" in argv
    trace = "--trace" in argv
    packages = [a.split("=", 1)[1] for a in argv if a.startswith("--prefix=")]
    prefixes = [p + "." for p in packages]
    out, *modules = [a for a in argv if not a.startswith("--")]
    sys.dont_write_bytecode = True
    if "--copy" in argv:
        project = os.path.abspath("project")
        for p in packages:
            shutil.copytree(package_dir(p), os.path.join(project, p),
                            ignore=shutil.ignore_patterns("__pycache__"))
        sys.path.insert(0, project)
        importlib.invalidate_caches()
    if probe:
        sys.meta_path.insert(0, ProbingFinder(modules, prefixes))
    if hooks:
        rig.hooks_install(os.path.abspath("project"))
        rig.hooks_set(detect=True, hires=True, collector=True)
        sys.meta_path.insert(0, ProbingFinder(modules, prefixes, HookingLoader))
    tracer = TraceRecorder(package_dir(p) for p in packages) if trace else None
    if tracer:
        threading.settrace(tracer.global_trace)
        sys.settrace(tracer.global_trace)
    recorder = LineRecorder() if lines else None
    if recorder:
        recorder.install()
    result = Outcomes(recorder)
    missing = []
    for name in modules:
        try:
            suite = unittest.defaultTestLoader.loadTestsFromName(name)
        except ImportError as e:
            missing.append(f"{name}: {e}")
            continue
        suite.run(result)
    if recorder:
        recorder.after_test()
        recorder.uninstall()
    if tracer:
        sys.settrace(None)
        threading.settrace(None)
    report = {"outcomes": result.outcomes, "missing": missing, "mismatches": MISMATCHES[0], "rewritten": REWRITTEN[0],
              "failures": [f"{t.id()}: {e[-2000:]}" for t, e in result.failures + result.errors]}
    if recorder:
        fired = {}
        for p, orig in PROBES:
            if p.hits()[0]:
                fired.setdefault(orig, set()).add(p.info()[3])
        diffs, probes_only = [], []
        for code in (set(fired) | set(recorder.lines)) - recorder.excluded:
            got, want = fired.get(code, set()), recorder.lines.get(code, set())
            if got != want:
                (diffs if want - got else probes_only).append(f"{code.co_filename}:{code.co_firstlineno} {code.co_name}: "
                             f"probes only {sorted(got - want)}, trace only {sorted(want - got)}")
        report["line_diffs"] = sorted(diffs)  # a traced line without a fired probe
        report["probes_only"] = sorted(probes_only)
        report["code_objects"] = len((set(fired) | set(recorder.lines)) - recorder.excluded)
        report["excluded"] = len(recorder.excluded)
    if tracer:
        report["traced"] = {k: sorted(v) for k, v in tracer.lines.items()}
    if hooks:
        report["instantiations"] = len(rig.hooks_recorded())
    with open(out, "w") as f:
        json.dump(report, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1:])
