"""Project modules imported before the engine's import hook: the project is one of the packages
pytest itself imports as it starts (Debian's pytest 7.2: attr, iniconfig, pluggy, py; packaging
too where a plugin asks), copied from the machine's own installed files into `src/` and put first
on the import path, or a module imported by sitecustomize or by a `.pth` file.

The oracle needs no mutation: after the first run, every function of the package that a test
runs (coverage.py on the plain run, one context per test) has lines recorded in the engine's
exported coverage. Before the mend such a module had no probe at all: nothing of it was
recorded, and a change to it selected no test.

Uses the Release build in $VORN_BUILD_DIR and the recall harness's runs (e2e/recall/recall.py).
"""

import ast
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "recall"))
import recall  # noqa: E402
import vorn_runs  # noqa: E402

# (package folders copied from dist-packages, tests calling the package's functions)
FROM_PYTEST_START = {
    "attr": (["attr", "attrs"], '''import attr


@attr.s
class Point:
    x = attr.ib()
    y = attr.ib(validator=attr.validators.instance_of(int))


def test_filters():
    p = Point(1, 2)
    assert attr.asdict(p, filter=attr.filters.include(int)) == {"x": 1, "y": 2}
    assert attr.astuple(p, filter=attr.filters.exclude(attr.fields(Point).x)) == (2,)


def test_evolve():
    assert attr.evolve(Point(1, 2), x=3) == Point(3, 2)
'''),
    "iniconfig": (["iniconfig"], '''import iniconfig


def test_parse():
    ini = iniconfig.IniConfig("x.ini", data="[s]\\nk = v\\n")
    assert ini["s"]["k"] == "v"
    assert ini.get("s", "missing", default=3) == 3


def test_error():
    try:
        iniconfig.IniConfig("x.ini", data="k = v\\n")
    except iniconfig.ParseError as e:
        assert e.lineno == 0
'''),
    "pluggy": (["pluggy"], '''import pluggy

spec = pluggy.HookspecMarker("demo")
impl = pluggy.HookimplMarker("demo")


class Spec:
    @spec
    def add(self, a, b):
        pass


class Plugin:
    @impl
    def add(self, a, b):
        return a + b


def test_call_hook():
    pm = pluggy.PluginManager("demo")
    pm.add_hookspecs(Spec)
    pm.register(Plugin())
    assert pm.hook.add(a=1, b=2) == [3]


def test_unregister():
    pm = pluggy.PluginManager("demo")
    p = Plugin()
    pm.register(p)
    pm.unregister(p)
    assert not pm.is_registered(p)
'''),
    "packaging": (["packaging"], '''from packaging.specifiers import SpecifierSet
from packaging.version import Version


def test_versions():
    assert Version("1.2") < Version("1.10")


def test_specifiers():
    assert SpecifierSet(">=1.0,<2").contains("1.5")
'''),
    "py": (["py"], '''import py


def test_local_path(tmpdir):
    p = py.path.local(str(tmpdir)).join("a.txt")
    p.write("x")
    assert p.read() == "x" and p.check(file=1)
'''),
}

EARLY = '''"""Imported before pytest starts."""


def double(x):
    return 2 * x


def label(x):
    return f"<{x}>"
'''
EARLY_TEST = '''import {name}


def test_double():
    assert {name}.double(2) == 4


def test_label():
    assert {name}.label(1) == "<1>"
'''


def functions(path):
    """(name, body lines) of each function of a source file, nested ones included."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    out = []
    for n in ast.walk(tree):
        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef)):
            first = n.body[0]
            if (isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant)
                    and isinstance(first.value.value, str) and len(n.body) > 1):
                first = n.body[1]
            out.append((n.name, set(range(first.lineno, n.end_lineno + 1))))
    return out


def exported_hits(path, repo):
    """{relative path: hit lines} of the engine's Cobertura export."""
    out = {}
    for cls in ET.parse(path).getroot().iter("class"):
        name = cls.get("filename")
        rel = os.path.relpath(name, repo) if os.path.isabs(name) else name
        out.setdefault(rel, set()).update(int(ln.get("number")) for ln in cls.iter("line") if int(ln.get("hits")))
    return out


def make_project(work, kind, name):
    """The repository and the site directories on PYTHONPATH: `src` first."""
    source = os.path.join(work, "source")
    os.makedirs(os.path.join(source, "src"))
    os.makedirs(os.path.join(source, "tests"))
    with open(os.path.join(source, "pytest.ini"), "w") as f:
        f.write("[pytest]\ntestpaths = tests\n")
    site = os.path.join(work, "site")
    os.makedirs(site)
    if kind == "pytest":
        packages, test = FROM_PYTEST_START[name]
        for pkg in packages:
            subprocess.run(["cp", "-r", os.path.join(recall.DIST, pkg), os.path.join(source, "src", pkg)], check=True)
    else:
        with open(os.path.join(source, "src", name + ".py"), "w") as f:
            f.write(EARLY)
        test = EARLY_TEST.format(name=name)
        if kind == "sitecustomize":
            with open(os.path.join(site, "sitecustomize.py"), "w") as f:
                f.write(f"import {name}\n")
    with open(os.path.join(source, "tests", "test_it.py"), "w") as f:
        f.write(test)
    repo = os.path.join(work, "repo")
    vorn_runs.prepare(source, repo)
    return repo, [os.path.join(repo, "src"), site]


CASES = [("pytest", n) for n in FROM_PYTEST_START] + [("sitecustomize", "early_sc"), ("pth", "early_pth")]


@pytest.mark.parametrize("kind,name", CASES, ids=[f"{k}-{n}" for k, n in CASES])
def test_functions_tests_run_are_recorded(kind, name):
    if kind == "pytest" and not all(os.path.isdir(os.path.join(recall.DIST, p)) for p in FROM_PYTEST_START[name][0]):
        pytest.skip(f"{name} is not installed")
    work = tempfile.mkdtemp(prefix="vorn-preloaded-")
    try:
        repo, site_dirs = make_project(work, kind, name)
        try:
            engine = recall.Engine(repo, work, site_dirs=site_dirs)
        except recall.NotReady as e:
            pytest.skip(str(e))
        if kind == "pth":
            # the user site of the runs' HOME: the venv takes the system's site packages, so it
            # reads the `.pth` files there too
            user_site = subprocess.run([os.path.join(engine.venv, "bin", "python"), "-c",
                                        "import site; print(site.getusersitepackages())"], env=engine.env,
                                       capture_output=True, text=True, check=True).stdout.strip()
            os.makedirs(user_site, exist_ok=True)
            with open(os.path.join(user_site, "early.pth"), "w") as f:
                f.write(f"import {name}\n")
        probe = subprocess.run([os.path.join(engine.venv, "bin", "python"), "-c",
                                f"import sys; import pytest; print({name!r} in sys.modules)"], cwd=repo,
                               env=engine.env, capture_output=True, text=True)
        preloaded = probe.stdout.strip() == "True"
        try:
            covered = recall.per_test_coverage(engine, repo, work, [], ["src"])
            export = os.path.join(work, "cov.xml")
            rc, out = engine.pytest("--vorn", f"--vorn-cov-file={export}", "--vorn-cov-format", "xml", "-rA",
                                    "-p", "no:cacheprovider")
            reason = vorn_runs.not_yet(out)
            if reason is not None:
                pytest.skip(f"this build cannot run a job yet: {reason}")
            assert rc == 0, out[-6000:]
            hits = exported_hits(export, repo)
        finally:
            engine.down()
        missing = []
        for rel, lines in covered.items():
            ran = {int(n) for n in lines}
            for fn, body in functions(os.path.join(repo, rel)):
                if ran & body and not hits.get(rel, set()) & body:
                    missing.append(f"{rel}:{fn}")
        assert covered, "coverage.py saw no test run the package"
        assert not missing, f"preloaded={preloaded}: functions tests ran, nothing recorded: {missing}"
    finally:
        subprocess.run(["rm", "-rf", work])
