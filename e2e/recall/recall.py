#!/usr/bin/env python3
"""Mutation harness: does selection run every test a change breaks?

For a project (a folder with its pytest configuration) it draws single-line mutations of the
project's package: a `raise` put at the top of a function body, a default argument changed, a
class-body constant changed (a kind of its own when the class is instantiated at import), a
module-level constant changed (numbers, strings, leaves of dicts and tuples, regex patterns; a
kind of its own, `cached-constant`, when only functions that fill module-level state on first
use read it, or functions those call). Plain pytest is the ground truth of each mutation (cached
per project content); the engine runs `--vorn --vorn-skip-redundant` against the clean tree's
baseline. A mutation is missed when a test plain pytest fails did not run and fail under the
engine, or when the exit statuses disagree on failure.

    recall.py run PROJECT [--package DIR ...] [--limit N] [--seed S] [--json OUT]
    recall.py list PROJECT [--package DIR ...]         prints the mutations it would draw
    recall.py keep-truth PROJECT ...                    keeps their cached truths in e2e/recall/truth

PROJECT is a folder (copied into a temporary git repository) or `deb:NAME` for a real suite
listed in REAL (copied out of Debian's installed package). A folder's `recall.json` may set
`package` (folders to mutate), `args` (pytest arguments) and `installed`: the ways the
project's own package is also installed on the machine (`egg-info`: an older copy with its
egg-info, as Debian's python3-NAME; `dist-info`: a wheel's install; `editable`: a path file to
the project and its dist-info), each put into a site directory of its own outside the
repository, on PYTHONPATH for both the plain and the engine's runs; `script`: true runs pytest
as its console script (outside the repository, so the project is on the import path only once
pytest inserts its root) instead of `python -m pytest`; `untracked`: paths left out of the
commit (generated files a checkout holds untracked); `copy_installed`: {folder: [packages]}
copied from dist-packages into the tree (a project made from the machine's own files);
`pythonpath`: the tree's folders put first on PYTHONPATH (`src`); `outside`: folders of the
fixture moved out of the repository into a site directory of their own on PYTHONPATH (a test
helper installed apart from the project). `run` also reruns the clean tree with no
change against its own baseline and prints what that ran (`ran N tests`, skipped ones included).
With VORN_RECALL_DEBUG_LOGS=DIR the engine's runs of the mutations take `--vorn-debug` and each
one's output is kept in DIR (the select trace says why each test ran).
"""

import argparse
import ast
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.dirname(HERE))
import vorn_runs  # noqa: E402

BUILD = os.environ.get("VORN_BUILD_DIR", os.path.join(ROOT, "build", "release"))
QK = os.path.join(ROOT, "target", "release", "qk")
TRUTH_CACHE = os.environ.get("VORN_RECALL_CACHE", os.path.join(ROOT, "build", "recall-truth"))
# Truths kept in the repository for the CI sample (read only; a tree or a pytest that differs
# misses them): `recall.py keep-truth` copies them from TRUTH_CACHE.
KEPT_TRUTH = os.path.join(HERE, "truth")
RUN_TIMEOUT = 600
# A folder for each mutation's engine output, run with `--vorn-debug` (its select traces say
# why each test ran); off by default.
DEBUG_LOGS = os.environ.get("VORN_RECALL_DEBUG_LOGS")
PYTEST_ARGS = ["-rA", "-p", "no:cacheprovider", "-p", "no:randomly"]

# Real suites Debian ships with their code: (package folder under dist-packages, the package's
# own folder to mutate, the tests inside it, pytest arguments). Each is copied at run time.
DIST = "/usr/lib/python3/dist-packages"
REAL = {
    # (the integration tests run `python -m pyflakes` on the installed copy, not this one)
    "pyflakes": dict(copy=["pyflakes"], package=["pyflakes"], exclude=["pyflakes/test"],
                     args=["pyflakes/test", "--deselect", "pyflakes/test/test_api.py::IntegrationTests"]),
    # (its property tests run only where hypothesis is installed, and one fails with Debian's)
    "hyperlink": dict(copy=["hyperlink"], package=["hyperlink"], exclude=["hyperlink/test"],
                      args=["hyperlink/test", "--ignore=hyperlink/test/test_hypothesis.py"]),
    "networkx-shortest-paths": dict(copy=["networkx"], package=["networkx/algorithms/shortest_paths"],
                                    exclude=["networkx/algorithms/shortest_paths/tests"],
                                    args=["networkx/algorithms/shortest_paths/tests"]),
    # a NamedTuple of tokens, type tables built at import, format tables read by name
    "networkx-readwrite": dict(copy=["networkx"], package=["networkx/readwrite"],
                               exclude=["networkx/readwrite/tests", "networkx/readwrite/json_graph/tests"],
                               args=["networkx/readwrite/tests", "networkx/readwrite/json_graph/tests"]),
    # a namedtuple built at import; the package imports its modules that import each other
    # (one test compares the bytecode of two functions, which probes change: docs/recall.md)
    "automat": dict(copy=["automat"], package=["automat"], exclude=["automat/_test"],
                    args=["automat/_test", "--deselect",
                          "automat/_test/test_methodical.py::MethodicalTests::test_inputFunctionsMustBeEmpty"]),
    # compiled patterns and escape tables that the decoder, encoder and scanner import by name;
    # the default encoder and decoder built at import
    "simplejson": dict(copy=["simplejson"], package=["simplejson"], exclude=["simplejson/tests"],
                       args=["simplejson/tests"]),
    # a package importing its own subpackage that imports it back; curried functions built at import
    "toolz": dict(copy=["toolz"], package=["toolz"], exclude=["toolz/tests"], args=["toolz/tests"]),
    # patterns compiled at import, format tables imported by name, time zones built at import
    "isodate": dict(copy=["isodate"], package=["isodate"], exclude=["isodate/tests"], args=["isodate/tests"]),
    # a URI grammar as module-level pattern texts joined into compiled patterns
    "lazr-uri": dict(copy=["lazr"], package=["lazr/uri"], exclude=["lazr/uri/tests"], args=["lazr/uri/tests"]),
    # tables a function fills on first use (`cos_sin_cache`, `log_taylor_cache`, keyed by
    # precision) and the constants only the filling functions read; the tests of the elementary
    # functions (the slow ones left out)
    "mpmath-libmp": dict(copy=["mpmath"], package=["mpmath/libmp"], exclude=[],
                         args=[f"mpmath/tests/test_{t}.py" for t in
                               ("functions", "trig", "power", "basic_ops", "convert", "str", "division", "interval",
                                "gammazeta")]),
    # child interpreters started with an environment of their own (no run context), running
    # code of modules the test process imports but does not run (getPassword); class bodies
    # assigning several names at once; one test function pytest cannot call (it takes
    # arguments) deselected
    "twisted-python": dict(copy=["twisted"], package=["twisted/python"], exclude=["twisted/python/test"],
                           args=["twisted/python/test", "--deselect",
                                 "twisted/python/test/test_shellcomp.py::test_genZshFunction"],
                           # its tests' temporary folders, named after them, in the working directory,
                           # and the bytecode its child interpreters write (a project ignores both)
                           ignore=["/twisted.*/", "/_trial_temp*/", "__pycache__/"]),
}


# ----------------------------------------------------------------------------------- mutations

def _leaf_replacement(node):
    """New source text for a constant leaf, or None when it is not one we change."""
    v = node.value
    if isinstance(v, bool):
        return repr(not v)
    if isinstance(v, int):
        return repr(v + 1)
    if isinstance(v, float):
        return repr(v + 1.5)
    if isinstance(v, str):
        return repr(v + "Q") if v else repr("Q")
    if isinstance(v, bytes):
        return repr(v + b"Q")
    return None


def _leaves(value):
    """Constant leaves under a value: itself, the keys and values of dicts, items of tuples,
    lists and sets, and the pattern of re.compile(...)."""
    if isinstance(value, ast.Constant):
        yield value
    elif isinstance(value, ast.Dict):
        for k, v in zip(value.keys, value.values):
            if k is not None:
                yield from _leaves(k)
            yield from _leaves(v)
    elif isinstance(value, (ast.Tuple, ast.List, ast.Set)):
        for e in value.elts:
            yield from _leaves(e)
    elif isinstance(value, ast.Call) and value.args:
        f = value.func
        name = f.attr if isinstance(f, ast.Attribute) else getattr(f, "id", "")
        if name == "compile":
            yield from _leaves(value.args[0])
    elif isinstance(value, ast.UnaryOp) and isinstance(value.operand, ast.Constant):
        yield value.operand


def _is_docstring(body, stmt):
    return (stmt is body[0] and isinstance(stmt, ast.Expr) and isinstance(stmt.value, ast.Constant)
            and isinstance(stmt.value.value, str))


def _called_name(call):
    f = call.func
    return f.attr if isinstance(f, ast.Attribute) else getattr(f, "id", None)


def import_time_calls(tree):
    """Names called while the module is imported: in module-level statements, class bodies,
    decorators and default values (function bodies run later). A function called there runs
    at import too, so what it calls counts as well."""
    found, functions = set(), {}

    def scan(node):
        for n in ast.walk(node):
            if isinstance(n, ast.Call) and _called_name(n):
                found.add(_called_name(n))

    def visit(body):
        for stmt in body:
            if isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef)):
                functions[stmt.name] = stmt
                for d in stmt.decorator_list + stmt.args.defaults + [d for d in stmt.args.kw_defaults if d]:
                    scan(d)
            elif isinstance(stmt, ast.ClassDef):
                for d in stmt.decorator_list + stmt.bases:
                    scan(d)
                visit(stmt.body)
            else:
                scan(stmt)
    visit(tree.body)
    done = set()
    while True:
        todo = [f for name, f in functions.items() if name in found and name not in done]
        if not todo:
            return found
        for f in todo:
            done.add(f.name)
            for stmt in f.body:
                scan(stmt)


# Methods that store into their container.
MUTATORS = {"append", "extend", "insert", "add", "update", "setdefault", "appendleft", "extendleft", "__setitem__"}


def _root_name(node):
    while isinstance(node, (ast.Attribute, ast.Subscript)):
        node = node.value
    return node.id if isinstance(node, ast.Name) else None


def cache_readers(tree):
    """The module's names whose every read is in a function that fills module-level state on
    first use (a container it mutates, an attribute it sets on a module-level name or `cls`, a
    `global` it rebinds, a `cached_property` of a class the module builds an instance of), or
    in a function such a one calls (`load()` called by `get()`, which appends to `_INSTANCE`):
    only the test that fills the state runs the read, later tests read the state."""
    module_names = set()
    functions = []  # (name, node)
    built = {_called_name(stmt.value) for stmt in tree.body
             if isinstance(stmt, ast.Assign) and isinstance(stmt.value, ast.Call)}
    on_module_objects = set()  # the methods of classes with an instance built at import
    for stmt in tree.body:
        if isinstance(stmt, ast.ClassDef) and stmt.name in built:
            on_module_objects.update(id(f) for f in stmt.body)
    for stmt in tree.body:
        if isinstance(stmt, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
            for t in stmt.targets if isinstance(stmt, ast.Assign) else [stmt.target]:
                module_names.update(e.id for e in ast.walk(t) if isinstance(e, ast.Name))
        elif isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            module_names.add(stmt.name)
            if isinstance(stmt, ast.ClassDef):
                functions.extend((f.name, f) for f in stmt.body if isinstance(f, (ast.FunctionDef, ast.AsyncFunctionDef)))
            else:
                functions.append((stmt.name, stmt))
    owners = module_names | {"cls"}

    def fills(f):
        if id(f) in on_module_objects and any(getattr(d, "id", getattr(d, "attr", None)) == "cached_property"
                                              for d in f.decorator_list):
            return True
        declared = {n for g in ast.walk(f) if isinstance(g, ast.Global) for n in g.names}
        for n in ast.walk(f):
            if isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute) and n.func.attr in MUTATORS:
                if _root_name(n.func.value) in owners:
                    return True
            targets = (n.targets if isinstance(n, ast.Assign) else [n.target] if isinstance(n, (ast.AugAssign, ast.AnnAssign))
                       else n.targets if isinstance(n, ast.Delete) else [])
            for t in targets:
                if isinstance(t, ast.Name) and t.id in declared:
                    return True
                if isinstance(t, (ast.Attribute, ast.Subscript)) and _root_name(t) in owners:
                    return True
        return False

    filling = {name for name, f in functions if fills(f)}
    by_name = {}
    for name, f in functions:
        by_name.setdefault(name, []).append(f)
    todo = list(filling)
    while todo:
        for f in by_name.get(todo.pop(), []):
            for n in ast.walk(f):
                if isinstance(n, ast.Call) and _called_name(n) in by_name and _called_name(n) not in filling:
                    filling.add(_called_name(n))
                    todo.append(_called_name(n))
    read_in = {}  # name -> names of the functions reading it; None: read outside a function
    for name, f in functions:
        for n in ast.walk(f):
            if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Load):
                read_in.setdefault(n.id, set()).add(name)
    inside = {id(n) for _, f in functions for n in ast.walk(f)}
    for n in ast.walk(tree):
        if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Load) and id(n) not in inside:
            read_in[n.id] = None
    return {name for name, readers in read_in.items() if readers and readers <= filling}


def mutations_of(rel, source, instantiated=frozenset()):
    """Every mutation of one file: dicts with kind, file, line (1-based), the line's old text
    and its new text (new text may hold two lines for an inserted raise). The class-body
    constants of a class in `instantiated` (built while some module is imported) are a kind
    of their own: the value built then holds them."""
    try:
        tree = ast.parse(source)
    except SyntaxError:
        return []
    lines = source.splitlines(keepends=True)
    found = []
    cached = cache_readers(tree)

    def replace(kind, node, text):
        if node.lineno != node.end_lineno:
            return
        line = lines[node.lineno - 1]
        b = line.encode()
        new = (b[:node.col_offset] + text.encode() + b[node.end_col_offset:]).decode()
        if new != line:
            found.append(dict(kind=kind, file=rel, line=node.lineno, old=line, new=new))

    def constants(kind, value):
        for leaf in _leaves(value):
            text = _leaf_replacement(leaf)
            if text is not None:
                replace(kind, leaf, text)

    def visit(node, scope):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef)):
                body = child.body
                first = body[1] if _is_docstring(body, body[0]) and len(body) > 1 else body[0]
                if not _is_docstring(body, first):
                    line = lines[first.lineno - 1]
                    indent = line[:len(line) - len(line.lstrip())]
                    if line.strip() and not line.lstrip().startswith(("@",)):
                        found.append(dict(kind="raise", file=rel, line=first.lineno, old=line,
                                          new=f"{indent}raise RuntimeError('mutant')\n{line}"))
                args = child.args
                for d in list(args.defaults) + [d for d in args.kw_defaults if d is not None]:
                    constants("default", d)
                visit(child, "function")
            elif isinstance(child, ast.ClassDef):
                kind = "instantiated-class-constant" if child.name in instantiated else "class-constant"
                for stmt in child.body:
                    if isinstance(stmt, (ast.Assign, ast.AnnAssign)) and stmt.value is not None:
                        constants(kind, stmt.value)
                visit(child, "class")
            elif scope == "module" and isinstance(child, (ast.Assign, ast.AnnAssign)) and child.value is not None:
                targets = child.targets if isinstance(child, ast.Assign) else [child.target]
                if any(isinstance(t, ast.Name) and t.id.startswith("__") for t in targets):
                    continue  # __all__, __version__: not behaviour
                names = {e.id for t in targets for e in ast.walk(t) if isinstance(e, ast.Name)}
                constants("cached-constant" if names and names <= cached else "module-constant", child.value)
            elif isinstance(child, (ast.If, ast.Try, ast.With)) and scope == "module":
                visit(child, scope)
    visit(tree, "module")
    return found


def all_mutations(repo, packages, exclude=()):
    sources = []
    for pkg in packages:
        for dirpath, dirnames, filenames in os.walk(os.path.join(repo, pkg)):
            dirnames[:] = sorted(d for d in dirnames if d != "__pycache__"
                                 and os.path.relpath(os.path.join(dirpath, d), repo) not in exclude)
            for name in sorted(filenames):
                if not name.endswith(".py"):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8") as f:
                    sources.append((os.path.relpath(path, repo), f.read()))
    # Classes are matched by name across the package: `DEFAULT = State()` may sit in another
    # module than `class State`.
    instantiated = set()
    for _, source in sources:
        try:
            instantiated |= import_time_calls(ast.parse(source))
        except SyntaxError:
            pass
    out = []
    for rel, source in sources:
        out.extend(mutations_of(rel, source, instantiated))
    return out


def mutation_id(m):
    return f"{m['file']}:{m['line']}:{m['kind']}:{hashlib.sha1(m['new'].encode()).hexdigest()[:8]}"


def draw(mutations, limit, seed):
    """A sample spread over the kinds: round-robin over kinds, shuffled within each."""
    rnd = random.Random(seed)
    by_kind = {}
    for m in mutations:
        by_kind.setdefault(m["kind"], []).append(m)
    for ms in by_kind.values():
        rnd.shuffle(ms)
    out = []
    kinds = sorted(by_kind)
    while len(out) < limit and any(by_kind.values()):
        for k in kinds:
            if by_kind[k] and len(out) < limit:
                out.append(by_kind[k].pop())
    return out


def apply(repo, m):
    path = os.path.join(repo, m["file"])
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines(keepends=True)
    assert lines[m["line"] - 1] == m["old"], (m, lines[m["line"] - 1])
    lines[m["line"] - 1] = m["new"]
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(lines))


# ----------------------------------------------------------------------------------- projects

def copy_real(name, dest):
    """A suite of REAL copied from dist-packages into dest, with an empty pytest.ini (so that
    pytest's root is dest); returns its REAL entry."""
    spec = REAL[name]
    os.makedirs(dest, exist_ok=True)
    for part in spec["copy"]:
        shutil.copytree(os.path.join(DIST, part), os.path.join(dest, part), ignore=shutil.ignore_patterns("__pycache__"))
    with open(os.path.join(dest, "pytest.ini"), "w") as f:
        f.write("[pytest]\n")
    return spec


def copy_project(project, dest):
    """The project as a git repository in dest; returns its settings (packages, args)."""
    if project.startswith("deb:"):
        spec = copy_real(project[4:], dest)
        settings = dict(package=spec["package"], exclude=spec["exclude"], args=spec["args"],
                        ignore=spec.get("ignore", []))
    else:
        shutil.copytree(project, dest, ignore=shutil.ignore_patterns("__pycache__", ".pytest_cache"))
        settings = dict(package=["src"], exclude=[], args=[])
        conf = os.path.join(dest, "recall.json")
        if os.path.exists(conf):
            with open(conf) as f:
                settings.update(json.load(f))
        # packages the machine has installed, copied into the tree: the project is their source
        for folder, packages in settings.get("copy_installed", {}).items():
            for pkg in packages:
                shutil.copytree(os.path.join(DIST, pkg), os.path.join(dest, folder, pkg),
                                ignore=shutil.ignore_patterns("__pycache__"))
        # folders that live outside the repository (a test helper installed on its own)
        settings["outside_dirs"] = []
        for folder in settings.get("outside", []):
            site = os.path.join(os.path.dirname(dest), "outside-" + folder.strip("/_").replace("/", "-"))
            shutil.move(os.path.join(dest, folder), site)
            settings["outside_dirs"].append(site)
    vorn_runs.git(dest, "init", "-q", "-b", "main")
    # what the suite's tests leave in the working directory, as a project's .gitignore would
    if settings.get("ignore"):
        with open(os.path.join(dest, ".git", "info", "exclude"), "a") as f:
            f.write("".join(p + "\n" for p in settings["ignore"]))
    # no colon in the name: the engine reads "uri:dir" as a project in the repository's dir
    name = os.path.basename(project.rstrip("/")).replace(":", "-")
    vorn_runs.git(dest, "remote", "add", "origin", f"https://example.com/recall/{name}.git")
    vorn_runs.git(dest, "add", "-A")
    for path in settings.get("untracked", []):
        vorn_runs.git(dest, "rm", "-q", "--cached", path)
    vorn_runs.git(dest, "commit", "-q", "-m", "clean")
    return settings


def install_copies(work, repo, settings):
    """Site directories where the project's package is installed as `settings["installed"]`
    asks (see the module's docstring); the package copies are taken from the clean tree."""
    dirs = []
    for kind in settings.get("installed", []):
        site = os.path.join(work, f"site-{kind}")
        os.makedirs(site)
        for pkg in settings["package"]:
            name = os.path.basename(pkg.rstrip("/"))
            if kind == "egg-info":
                shutil.copytree(os.path.join(repo, pkg), os.path.join(site, name))
                meta = os.path.join(site, f"{name}-0.9.egg-info")
                os.makedirs(meta)
                with open(os.path.join(meta, "PKG-INFO"), "w") as f:
                    f.write(f"Metadata-Version: 1.2\nName: {name}\nVersion: 0.9\n")
            elif kind == "dist-info":
                shutil.copytree(os.path.join(repo, pkg), os.path.join(site, name))
                meta = os.path.join(site, f"{name}-1.0.dist-info")
                os.makedirs(meta)
                with open(os.path.join(meta, "METADATA"), "w") as f:
                    f.write(f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n")
            elif kind == "editable":
                with open(os.path.join(site, f"__editable__.{name}-1.0.pth"), "w") as f:
                    f.write(os.path.dirname(os.path.join(repo, pkg.rstrip("/"))) + "\n")
                meta = os.path.join(site, f"{name}-1.0.dist-info")
                os.makedirs(meta)
                with open(os.path.join(meta, "METADATA"), "w") as f:
                    f.write(f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n")
                with open(os.path.join(meta, "direct_url.json"), "w") as f:
                    json.dump({"url": "file://" + repo, "dir_info": {"editable": True}}, f)
            else:
                raise ValueError(f"unknown install kind: {kind}")
        dirs.append(site)
    # the tree's own folders first on the import path (`PYTHONPATH=src`), then those outside it
    return [os.path.join(repo, p) for p in settings.get("pythonpath", [])] + settings.get("outside_dirs", []) + dirs


def tree_digest(repo):
    return subprocess.run(["git", "rev-parse", "HEAD^{tree}"], cwd=repo, capture_output=True, text=True,
                          check=True).stdout.strip()


# ----------------------------------------------------------------------------------- runs

class NotReady(Exception):
    """This build cannot run a job (no extension module, or the run says so)."""


def failing(run):
    return {t for t, outcome in run.items() if outcome in ("FAILED", "ERROR")}


class Engine:
    """The project run by one interpreter's vorn install, in a HOME of its own."""

    def __init__(self, repo, work, python="/usr/bin/python3", site_dirs=(), script=False):
        tag = subprocess.run([python, "-c", 'import sys; print("cp%d%d" % sys.version_info[:2])'],
                             capture_output=True, text=True, check=True).stdout.strip()
        import glob
        found = glob.glob(os.path.join(BUILD, "py", "j4", tag, "j4.cpython-*.so"))
        if not found:
            raise NotReady(f"no extension module for {tag} in {BUILD}")
        r = subprocess.run(["bash", os.path.join(ROOT, "py", "j4", "tests", "install_wheel.sh"), python, found[0],
                            os.path.join(BUILD, "py", "j4", "wheels", tag)], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(r.stdout + r.stderr)
        self.venv = os.path.join(ROOT, "build", "venv", tag)
        self.repo = repo
        self.home = os.path.join(work, "home")
        os.makedirs(self.home)
        vorn_runs.write_daemon_yaml(self.home)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("VORN", "PYTEST", "COVERAGE")) and k not in ("BAGGAGE", "PYTHONPATH")}
        self.env.update(vorn_runs.GIT_ENV, HOME=self.home, PYTHONDONTWRITEBYTECODE="1",
                        PATH=os.pathsep.join([os.path.join(self.venv, "bin"), os.path.dirname(QK),
                                              self.env.get("PATH", "")]))
        if site_dirs:
            self.env["PYTHONPATH"] = os.pathsep.join(site_dirs)
        self.command = [os.path.join(self.venv, "bin", "python"), "-m", "pytest"]
        if script:
            # as pip writes it: the script's own folder, not the working directory, on sys.path
            path = os.path.join(work, "bin", "pytest")
            os.makedirs(os.path.dirname(path))
            with open(path, "w") as f:
                f.write(f"#!{self.command[0]}\nimport sys\nfrom pytest import console_main\n"
                        "sys.exit(console_main())\n")
            os.chmod(path, 0o755)
            self.command = [path]

    def pytest(self, *args):
        cmd = [*self.command, *args]
        try:
            r = subprocess.run(cmd, cwd=self.repo, env=self.env, capture_output=True, text=True,
                               timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
            return r.returncode, r.stdout + r.stderr
        except subprocess.TimeoutExpired as e:
            out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
            return -1, out + f"\n(timed out after {RUN_TIMEOUT}s)"

    def plain(self, args):
        rc, out = self.pytest(*args, *PYTEST_ARGS)
        return rc, out, vorn_runs.tests_run(out)

    def vorn(self, args, *extra):
        rc, out = self.pytest(*args, *PYTEST_ARGS, "--vorn", "--vorn-skip-redundant", *extra)
        return rc, out, vorn_runs.tests_run(out)

    def down(self):
        subprocess.run([QK, "daemon", "down"], env=self.env, capture_output=True, timeout=60)


def truth_for(engine, repo, args, m, cache):
    key = mutation_id(m)
    if key in cache:
        return cache[key]
    apply(repo, m)
    try:
        rc, out, run = engine.plain(args)
    finally:
        vorn_runs.git(repo, "checkout", "--", ".")
    cache[key] = dict(rc=rc, failed=sorted(failing(run)), ran=len(run))
    return cache[key]


# ----------------------------------------------------------------------------------- precision

# A pytest plugin that switches coverage.py's context to each test's node id for its setup,
# call and teardown (fixtures count as the test's), so the ideal selection is per test and
# per parametrised case.
CONTEXT_PLUGIN = """
import coverage
import pytest


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    cov = coverage.Coverage.current()
    if cov is not None:
        cov.switch_context(item.nodeid)
    yield
    if cov is not None:
        cov.switch_context("")
"""


def per_test_coverage(engine, repo, work, args, packages):
    """{file: {line: [node ids]}} of the package's lines each test ran on the clean tree, from
    coverage.py with one context per test (the plain run, under `coverage run`)."""
    plugin_dir = os.path.join(work, "recall-ctx")
    os.makedirs(plugin_dir, exist_ok=True)
    with open(os.path.join(plugin_dir, "recall_ctx.py"), "w") as f:
        f.write(CONTEXT_PLUGIN)
    data_file = os.path.join(work, "recall.coverage")
    rc_file = os.path.join(work, "recall.coveragerc")
    with open(rc_file, "w") as f:
        f.write("[run]\ndata_file = %s\nsource =\n%s\n" % (
            data_file, "".join(f"    {os.path.join(repo, p)}\n" for p in packages)))
    env = dict(engine.env, PYTHONPATH=os.pathsep.join(
        [plugin_dir] + [p for p in engine.env.get("PYTHONPATH", "").split(os.pathsep) if p]))
    program = engine.command[1:] if engine.command[1:2] == ["-m"] else engine.command
    cmd = [os.path.join(engine.venv, "bin", "python"), "-m", "coverage", "run", f"--rcfile={rc_file}", *program,
           *args, *PYTEST_ARGS, "-p", "recall_ctx"]
    r = subprocess.run(cmd, cwd=repo, env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                       stdin=subprocess.DEVNULL)
    if r.returncode != 0 or not os.path.exists(data_file):
        raise RuntimeError(f"coverage run failed (exit {r.returncode})\n{(r.stdout + r.stderr)[-4000:]}")
    out = subprocess.run([os.path.join(engine.venv, "bin", "python"), "-c", COVERAGE_DUMP, data_file, repo],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


# Read in the venv's interpreter, whose coverage.py wrote the data.
COVERAGE_DUMP = """
import json, os, sys
import coverage
data = coverage.CoverageData(basename=sys.argv[1])
data.read()
out = {}
for path in data.measured_files():
    lines = {}
    for line, contexts in data.contexts_by_lineno(path).items():
        tests = sorted(c for c in contexts if c)
        if tests:
            lines[str(line)] = tests
    if lines:
        out[os.path.relpath(path, sys.argv[2])] = lines
json.dump(out, sys.stdout)
"""


def mutated_scope(repo, m):
    """What the ideal selection of a mutation follows: ("lines", {line numbers}) of the function
    whose body or signature it changed, or ("names", {names}) for a changed constant."""
    with open(os.path.join(repo, m["file"]), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    if m["kind"] in ("raise", "default"):
        best = None
        for n in ast.walk(tree):
            if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)) and n.lineno <= m["line"] <= n.end_lineno:
                if best is None or n.lineno >= best.lineno:
                    best = n
        if best is None:
            return "lines", set()
        return "lines", set(range(best.body[0].lineno, best.end_lineno + 1))
    names = set()
    for n in ast.walk(tree):
        if isinstance(n, (ast.Assign, ast.AnnAssign)) and n.lineno <= m["line"] <= n.end_lineno:
            for t in n.targets if isinstance(n, ast.Assign) else [n.target]:
                for e in ast.walk(t):
                    if isinstance(e, ast.Name):
                        names.add(e.id)
                    elif isinstance(e, ast.Attribute):
                        names.add(e.attr)
    return "names", names


def import_built(repo, files, names):
    """`names` and the names module- and class-level statements of `files` assign from them,
    transitively: values built at import from a changed constant (`builtIns =
    set(builtin_vars).union(_MAGIC_GLOBALS)`) that code reads instead of the constant."""
    stmts = []
    for rel in files:
        try:
            with open(os.path.join(repo, rel), encoding="utf-8") as f:
                tree = ast.parse(f.read())
        except (OSError, SyntaxError, ValueError):
            continue
        todo = list(tree.body)
        while todo:
            n = todo.pop()
            if isinstance(n, ast.ClassDef):
                todo.extend(n.body)
            elif isinstance(n, (ast.If, ast.Try, ast.With)):
                for field in ("body", "orelse", "finalbody", "handlers"):
                    todo.extend(getattr(n, field, []))
            elif isinstance(n, ast.ExceptHandler):
                todo.extend(n.body)
            elif isinstance(n, (ast.Assign, ast.AnnAssign, ast.AugAssign)) and n.value is not None:
                targets = n.targets if isinstance(n, ast.Assign) else [n.target]
                assigned = {e.id if isinstance(e, ast.Name) else e.attr for t in targets for e in ast.walk(t)
                            if isinstance(e, (ast.Name, ast.Attribute))}
                read = {e.id for e in ast.walk(n.value) if isinstance(e, ast.Name)}
                stmts.append((read, assigned))
    out = set(names)
    grew = True
    while grew:
        grew = False
        for read, assigned in stmts:
            if read & out and not assigned <= out:
                out |= assigned
                grew = True
    return out


def ideal_tests(repo, m, coverage_map, import_values=False):
    """The tests that ran the mutated function's body, or a line naming the mutated constant
    (with `import_values`, or a name assigned from it at import)."""
    kind, what = mutated_scope(repo, m)
    if kind == "names" and import_values:
        what = import_built(repo, sorted(coverage_map), what)
    tests = set()
    if kind == "lines":
        for line, ts in coverage_map.get(m["file"], {}).items():
            if int(line) in what:
                tests.update(ts)
        return tests
    if not what:
        return tests
    naming = re.compile(r"\b(" + "|".join(re.escape(n) for n in sorted(what)) + r")\b")
    for rel, lines in coverage_map.items():
        try:
            with open(os.path.join(repo, rel), encoding="utf-8") as f:
                text = f.read().splitlines()
        except OSError:
            continue
        for line, ts in lines.items():
            i = int(line) - 1
            if 0 <= i < len(text) and naming.search(text[i]):
                tests.update(ts)
    return tests


def median(values):
    v = sorted(values)
    if not v:
        return 0.0
    mid = len(v) // 2
    return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2


RAN_COUNT = re.compile(r"\bran (\d+) tests?\b")
JOB_URL = re.compile(r"/jobs/([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})")


def plain_versions(python):
    """The interpreter's and pytest's versions, as the plain runs see them."""
    return subprocess.run([python, "-c", "import sys, pytest; print(sys.version.split()[0], pytest.__version__)"],
                          capture_output=True, text=True, check=True).stdout.split()


def keep_truth(names):
    """Copies the cached truths whose file names start with one of names into KEPT_TRUTH."""
    os.makedirs(KEPT_TRUTH, exist_ok=True)
    for name in sorted(os.listdir(TRUTH_CACHE)):
        if any(name.startswith(n + "-") for n in names) and not name.endswith("-coverage.json"):
            shutil.copy(os.path.join(TRUTH_CACHE, name), os.path.join(KEPT_TRUTH, name))
            print(f"kept {name}")


def executed(output):
    """How many tests a run executed, skipped ones included: the engine's own count of the
    selected tests it ran (`ran N tests`), else the summary's run and skipped tests."""
    m = RAN_COUNT.search(vorn_runs.ANSI.sub("", output))
    if m:
        return int(m.group(1))
    return sum(1 for line in vorn_runs.ANSI.sub("", output).splitlines() if vorn_runs.OUTCOME.search(line))


def measure(project, limit=60, seed=1, python="/usr/bin/python3", log=print, idle_rerun=False, extra=(),
            ideal=True):
    """Runs the harness on one project; returns a report dict. With `idle_rerun` it also
    reruns the clean tree against its own baseline and reports what that ran (`idle_ran`).
    `extra`: mutation ids (or their `file:line:kind` prefixes) measured besides the draw;
    `ideal`: measure the ideal selection with coverage.py (one more plain run per project
    tree, cached)."""
    work = tempfile.mkdtemp(prefix="vorn-recall-")
    repo = os.path.join(work, "repo")
    try:
        settings = copy_project(project, repo)
        args = settings["args"]
        every = all_mutations(repo, settings["package"], settings.get("exclude", ()))
        muts = draw(list(every), limit, seed)
        drawn = {mutation_id(m) for m in muts}
        for want in extra:
            picked = [m for m in every if mutation_id(m).startswith(want) and mutation_id(m) not in drawn]
            if not picked and not any(d.startswith(want) for d in drawn):
                raise ValueError(f"{project}: no mutation {want}")
            muts.extend(picked)
            drawn.update(mutation_id(m) for m in picked)
        engine = Engine(repo, work, python, install_copies(work, repo, settings), settings.get("script", False))
        os.makedirs(TRUTH_CACHE, exist_ok=True)
        # the arguments, the interpreter and pytest are part of the truth
        args_digest = hashlib.sha1(json.dumps([args, plain_versions(python)]).encode()).hexdigest()[:8]
        name = f"{os.path.basename(project.rstrip('/')).replace(':', '-')}-{tree_digest(repo)[:12]}-{args_digest}.json"
        cache_path = os.path.join(TRUTH_CACHE, name)
        cache = {}
        for path in (os.path.join(KEPT_TRUTH, name), cache_path):
            if os.path.exists(path):
                with open(path) as f:
                    cache.update(json.load(f))
        try:
            rc, out, clean = engine.plain(args)
            if rc != 0:
                raise RuntimeError(f"{project}: plain pytest fails on the clean tree\n{out[-4000:]}")
            n_tests = len(clean)
            truths = [truth_for(engine, repo, args, m, cache) for m in muts]
        finally:
            with open(cache_path, "w") as f:
                json.dump(cache, f, indent=1, sort_keys=True)
        cov_path = cache_path[:-len(".json")] + "-coverage.json"
        if not ideal:
            coverage_map = None
        elif os.path.exists(cov_path):
            with open(cov_path) as f:
                coverage_map = json.load(f)
        else:
            coverage_map = per_test_coverage(engine, repo, work, args, settings["package"])
            with open(cov_path, "w") as f:
                json.dump(coverage_map, f, sort_keys=True)
        if coverage_map is not None:
            # the package's own tests name its constants too; only the package's code counts
            coverage_map = {rel: lines for rel, lines in coverage_map.items()
                            if not any(rel.startswith(ex.rstrip("/") + "/") for ex in settings.get("exclude", ()))}
        try:
            rc, out, base = engine.vorn(args)
            if vorn_runs.not_yet(out):
                raise NotReady(vorn_runs.not_yet(out))
            if rc != 0 or len(base) != n_tests:
                raise RuntimeError(f"{project}: the engine's clean run ran {len(base)} of {n_tests} (exit {rc})\n"
                                   f"{out[-6000:]}")
            # every mutation is measured against the clean tree's job, not the mutation before
            m_id = JOB_URL.search(vorn_runs.ANSI.sub("", out))
            baseline = ["--vorn-baseline", m_id.group(1)] if m_id else []
            idle = None
            if idle_rerun:
                # nothing changed: nothing should run, skipped tests included
                _, out, _ = engine.vorn(args, *baseline)
                idle = executed(out)
                log(f"no change: ran {idle} tests")
            results = []
            t0 = time.monotonic()
            for m, truth in zip(muts, truths):
                apply(repo, m)
                try:
                    rc, out, run = engine.vorn(args, *baseline, *(["--vorn-debug"] if DEBUG_LOGS else []))
                finally:
                    vorn_runs.git(repo, "checkout", "--", ".")
                if DEBUG_LOGS:
                    os.makedirs(DEBUG_LOGS, exist_ok=True)
                    with open(os.path.join(DEBUG_LOGS, mutation_id(m).replace("/", "_") + ".log"), "w") as f:
                        f.write(out)
                want = set(truth["failed"])
                missed = sorted(t for t in want if run.get(t) not in ("FAILED", "ERROR"))
                status_ok = (rc == 0) == (truth["rc"] == 0)
                # a failing test belongs to the ideal even when coverage.py did not see it run
                # the line (a child interpreter ran it)
                best = ideal_tests(repo, m, coverage_map) | want if coverage_map is not None else set(run)
                built = (ideal_tests(repo, m, coverage_map, import_values=True) | want
                         if coverage_map is not None else set(run))
                res = dict(id=mutation_id(m), kind=m["kind"], file=m["file"], line=m["line"],
                           new=m["new"].strip(), truth_rc=truth["rc"], truth_failed=len(want), rc=rc,
                           ran=len(run), ideal=len(best), ideal_built=len(built), missed=missed,
                           status_ok=status_ok, beyond_ideal=sorted(set(run) - best))
                if missed or not status_ok:
                    res["output"] = out[-3000:]
                results.append(res)
                mark = "ok  " if not missed and status_ok else "MISS"
                log(f"{mark} {res['id']} truth {truth['rc']}/{len(want)} failing, vorn {rc} ran {len(run)}"
                    f" (ideal {len(best)}{f', {len(built)} with values built at import' if built != best else ''})"
                    f"{' missed ' + str(len(missed)) if missed else ''}")
            wall = time.monotonic() - t0
        finally:
            engine.down()
        hits = [r for r in results if not r["missed"] and r["status_ok"]]
        ran = sum(r["ran"] for r in results)
        # run/ideal over the mutations some test can see (ideal 0: no test runs the change)
        ratios = [r["ran"] / r["ideal"] for r in results if r["ideal"]]
        built = [r["ran"] / r["ideal_built"] for r in results if r["ideal_built"]]
        return dict(project=project, tests=n_tests, idle_ran=idle, mutations=len(results), recalled=len(hits),
                    recall=len(hits) / len(results) if results else 1.0,
                    precision=ran / (n_tests * len(results)) if results else 0.0,
                    ideal_share=sum(r["ideal"] for r in results) / (n_tests * len(results)) if results else 0.0,
                    over_ideal_median=median(ratios), over_ideal_mean=sum(ratios) / len(ratios) if ratios else 0.0,
                    over_built_median=median(built), over_built_mean=sum(built) / len(built) if built else 0.0,
                    wall=wall, results=results)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("cmd", choices=["run", "list", "keep-truth"])
    p.add_argument("projects", nargs="+")
    p.add_argument("--limit", type=int, default=60)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--json")
    p.add_argument("--extra", action="append", default=[],
                   help="a mutation id (or its file:line:kind prefix) measured besides the draw; repeatable")
    a = p.parse_args(argv)
    if a.cmd == "keep-truth":
        keep_truth([os.path.basename(p.rstrip("/")).replace(":", "-") for p in a.projects])
        return 0
    reports = []
    for project in a.projects:
        if a.cmd == "list":
            work = tempfile.mkdtemp()
            try:
                s = copy_project(project, os.path.join(work, "r"))
                for m in draw(all_mutations(os.path.join(work, "r"), s["package"], s.get("exclude", ())),
                              a.limit, a.seed):
                    print(mutation_id(m), m["new"].strip())
            finally:
                shutil.rmtree(work)
            continue
        r = measure(project, a.limit, a.seed, idle_rerun=True, extra=tuple(a.extra))
        reports.append(r)
        print(f"{project}: recall {r['recalled']}/{r['mutations']} ({100 * r['recall']:.1f} %), "
              f"share run (tests run / tests) {100 * r['precision']:.1f} % (ideal {100 * r['ideal_share']:.1f} %), "
              f"run/ideal median {r['over_ideal_median']:.2f} mean {r['over_ideal_mean']:.2f} "
              f"(counting values built at import: {r['over_built_median']:.2f}, {r['over_built_mean']:.2f}), "
              f"{r['tests']} tests, "
              f"no-change rerun ran {r['idle_ran']}, {r['wall']:.0f}s")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(reports, f, indent=1)
    return 0 if all(r["recalled"] == r["mutations"] for r in reports) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
