"""The exported line coverage measured against coverage.py (Debian's python3-coverage through
pytest-cov) on the same tests: a small package built to hold the awkward cases (multi-line
calls, literals and conditions, docstrings, decorators, overload stubs, a pragma, a module no
test imports), then one of the engine's own test projects.

Per file, the exported lines and coverage.py's statements agree, and so does every line's
hit, except for the differences docs/formats/coverage-line-model.md names; each is computed
here from the file's syntax tree, not listed by hand. After a change that no test needs to
rerun, the export of the selected run must still equal coverage.py's run of every test on
the changed tree.

Uses the Release build in $VORN_BUILD_DIR like test_sample.py: the wheel is installed into
build/venv/cp3XX, each job runs in a HOME of its own, and the daemon it starts is stopped.
"""

import ast
import os
import shutil
import subprocess
import sys
import types
import xml.etree.ElementTree as ET

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vorn_runs  # noqa: E402
from test_sample import BUILD, QK, ROOT, RUN_TIMEOUT, module_of, stop_daemon  # noqa: E402

coverage = pytest.importorskip("coverage")
pytest.importorskip("pytest_cov")

DTD_CATALOG = os.path.join(ROOT, "engine", "cov_export", "tests", "data", "catalog.xml")
PROJECT = os.path.join(ROOT, "engine", "run", "tests", "projects", "shapes", "base")

FIXTURE = {
    "pytest.ini": "[pytest]\ntestpaths = tests\npythonpath = .\n",
    ".gitignore": "__pycache__/\n.coverage*\n*.xml\n",
    "conftest.py": "import pytest\n\n\n@pytest.fixture\ndef unit():\n    return 1\n",
    "covpkg/__init__.py": '"""A small package measured both ways."""\n\nfrom .shapes import Box, area\n',
    "covpkg/shapes.py": '''"""Shapes: multi-line calls and literals, decorators, an overload stub."""

import functools
from typing import overload

LIMITS = {
    "small": 1,
    "large": 100,
}


def logged(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    return wrapper


class Box:
    """A box with a width and a height."""

    kind = "box"

    def __init__(self, width, height):
        self.width = width
        self.height = height

    @property
    def size(self):
        return max(
            self.width,
            self.height,
        )

    @logged
    def scaled(self, factor):
        if (
            factor > LIMITS["large"]
            or factor < 0
        ):
            raise ValueError(factor)
        return Box(self.width * factor,
                   self.height * factor)


@overload
def area(shape: Box) -> int: ...
@overload
def area(shape: int) -> int: ...
def area(shape):
    """The area of a box, or of a square of that side."""
    if isinstance(shape, int):
        return shape * shape
    return shape.width * shape.height


def debug_dump(box):  # pragma: no cover
    print(box.width)
    print(box.height)


def spare(box):
    return box


def ceil_area(box):
    options = None
    if options is None:
        options = {}
    return -(-area(box) // 1)
''',
    "covpkg/descr.py": '''class Lazy:
    def __init__(self, fn):
        self.fn = fn

    def __get__(self, obj, owner=None):
        if obj is None:
            return self
        return self.fn(obj)


class Holder:
    @Lazy
    def value(self):
        return 42


class Lookup(type):
    def __getattr__(cls, name):
        raise AttributeError(name)


class Plugin(metaclass=Lookup):
    kind = "plugin"


def plain():
    return 1
''',
    "covpkg/unused.py": 'def never():\n    return "never imported"\n',
    "tests/test_shapes.py": '''import pytest

from covpkg import Box, area


def test_box_size():
    assert Box(2, 3).size == 3


def test_scaled():
    assert Box(1, 2).scaled(2).height == 4


def test_scaled_rejects():
    with pytest.raises(ValueError):
        Box(1, 1).scaled(-1)


def test_area():
    assert area(3) == 9
''',
    "tests/test_ceil.py": '''from covpkg import Box
from covpkg.shapes import ceil_area


def test_ceil_area():
    assert ceil_area(Box(2, 2)) == 4
''',
    "tests/test_spare.py": '''from covpkg.shapes import spare


def test_spare():
    assert spare(1) == 1
''',
    "tests/test_descr.py": '''from covpkg import descr


def test_plain():
    assert descr.plain() == 1
''',
}
# A statement added to a function above ceil_area: only its own test runs again, yet every
# probe numbered after it moves, ceil_area's among them.
CHANGE = ("covpkg/shapes.py", "def spare(box):\n    return box\n",
          "def spare(box):\n    box = box or None\n    return box\n")
# The descriptor's __get__ runs only when something reads Holder.value, the metaclass's
# __getattr__ only when a missing attribute of Plugin is read; no test does either.
DESCRIPTOR_GET = ("covpkg/descr.py", {6, 7, 8, 19})


# ---- the line model: what coverage.py reports, and where the export differs ----

def docstring_lines(tree):
    """Lines of module, class and function docstrings."""
    out = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)) and node.body:
            first = node.body[0]
            if (isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant)
                    and isinstance(first.value.value, str)):
                out.update(range(first.lineno, first.end_lineno + 1))
    return out


def statement_tail(node):
    """Lines after the first of one statement (of a compound statement: of its header)."""
    body = getattr(node, "body", None)
    end = node.end_lineno
    if isinstance(body, list) and body and isinstance(body[0], ast.stmt):
        first = body[0]
        end = min([first.lineno] + [d.lineno for d in getattr(first, "decorator_list", [])]) - 1
    return set(range(node.lineno + 1, end + 1))


def continuation_lines(tree):
    out = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.stmt):
            out |= statement_tail(node)
    return out


def code_lines(code):
    """Lines that start an entry of the line table of `code` or of a code object inside it."""
    out = {line for _, _, line in code.co_lines() if line}
    for const in code.co_consts:
        if isinstance(const, types.CodeType):
            out |= code_lines(const)
    return out


def bare_first_lines(tree, code):
    """First lines of multi-line statements that hold no instruction (`if (` alone)."""
    firsts = {node.lineno for node in ast.walk(tree) if isinstance(node, ast.stmt) and statement_tail(node)}
    return firsts - code_lines(code)


def line_model(path):
    """{difference name: lines} of one source file (see coverage-line-model.md)."""
    with open(path) as f:
        text = f.read()
    tree = ast.parse(text)
    return {"continuation": continuation_lines(tree), "docstring": docstring_lines(tree),
            "bare first line": bare_first_lines(tree, compile(text, path, "exec"))}


def oracle(repo, env):
    """coverage.py's view of a run of every test: {relative path: (statements, executed,
    excluded)}, unimported files included (its source is the project)."""
    data = os.path.join(repo, ".coverage.oracle")
    r = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider", "--cov=.",
                        "--cov-report=", "-p", "no:vorn"],
                       cwd=repo, env=dict(env, COVERAGE_FILE=data), capture_output=True, text=True,
                       timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stdout + r.stderr
    cov = coverage.Coverage(data_file=data)
    cov.load()
    out = {}
    for f in cov.get_data().measured_files():
        _, statements, excluded, missing, _ = cov.analysis2(f)
        out[os.path.relpath(f, repo)] = (set(statements), set(statements) - set(missing), set(excluded))
    os.remove(data)
    return out


def read_xml(path, repo):
    """{relative path: (lines, covered lines)} of a Cobertura report, checked against the DTD."""
    r = subprocess.run(["xmllint", "--noout", "--nonet", "--valid", path], capture_output=True, text=True,
                       env=dict(os.environ, XML_CATALOG_FILES=DTD_CATALOG))
    assert r.returncode == 0, r.stderr
    root = ET.parse(path).getroot()
    out = {}
    for cls in root.iter("class"):
        lines = {int(ln.get("number")): int(ln.get("hits")) for ln in cls.iter("line")}
        name = cls.get("filename")
        rel = os.path.relpath(name, repo) if os.path.isabs(name) else name
        out[rel] = (set(lines), {n for n, h in lines.items() if h})
    return out


def read_data_file(path, repo):
    """{relative path: covered lines} of an exported coverage.py data file, as coverage.py reads
    it; `coverage report` must read it too."""
    cov = coverage.Coverage(data_file=path)
    cov.load()
    data = cov.get_data()
    out = {os.path.relpath(f, repo): set(data.lines(f) or ()) for f in data.measured_files()}
    r = subprocess.run(["/usr/bin/python3", "-m", "coverage", "report", f"--data-file={path}"], cwd=repo,
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return out


def differences(repo, exported, expected):
    """What differs between the export and coverage.py beyond the named differences."""
    problems = []
    never_run = {f for f, (_, executed, _) in expected.items() if not executed}
    missing_files = set(expected) - set(exported) - never_run
    extra_files = set(exported) - set(expected)
    if missing_files:
        problems.append(f"files coverage.py measured that the export lacks: {sorted(missing_files)}")
    if extra_files:
        problems.append(f"files only in the export: {sorted(extra_files)}")
    for f in sorted(set(exported) & set(expected)):
        lines, covered = exported[f]
        statements, executed, excluded = expected[f]
        model = line_model(os.path.join(repo, f))
        allowed_extra = model["continuation"] | model["docstring"] | excluded
        extra = lines - statements - allowed_extra
        lacking = statements - lines - model["bare first line"]
        if extra:
            problems.append(f"{f}: lines that are no statement of coverage.py: {sorted(extra)}")
        if lacking:
            problems.append(f"{f}: statements the export lacks: {sorted(lacking)}")
        both = lines & statements
        wrong_hit = sorted((covered & both) ^ (executed & both))
        if wrong_hit:
            problems.append(f"{f}: hit in one and not the other: {wrong_hit} "
                            f"(export {sorted(covered & both)}, coverage.py {sorted(executed & both)})")
    return problems


# ---- running the engine ----

INSTALLED = set()  # extension modules whose wheel this session installed

class Project:
    """A project as a git repository, run by this interpreter's vorn install in a HOME of its own."""

    def __init__(self, work, files=None, copy_from=None):
        self.tag = "cp%d%d" % sys.version_info[:2]
        so = module_of(self.tag)
        if so is None:
            pytest.skip(f"no extension module for {self.tag} in {BUILD}")
        if so not in INSTALLED:
            r = subprocess.run(["bash", os.path.join(ROOT, "py", "j4", "tests", "install_wheel.sh"), sys.executable,
                                so, os.path.join(BUILD, "py", "j4", "wheels", self.tag)], capture_output=True, text=True)
            assert r.returncode == 0, r.stdout + r.stderr
            INSTALLED.add(so)
        self.venv = os.path.join(ROOT, "build", "venv", self.tag)
        self.home = os.path.join(work, "home")
        self.repo = os.path.join(work, "repo")
        os.makedirs(self.home)
        vorn_runs.write_daemon_yaml(self.home)
        source = os.path.join(work, "source")
        if copy_from is not None:
            shutil.copytree(copy_from, source, ignore=shutil.ignore_patterns("__pycache__", ".pytest_cache"))
        for rel, text in (files or {}).items():
            os.makedirs(os.path.dirname(os.path.join(source, rel)), exist_ok=True)
            with open(os.path.join(source, rel), "w") as f:
                f.write(text)
        vorn_runs.prepare(source, self.repo)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("VORN", "PYTEST", "COVERAGE")) and k not in ("BAGGAGE", "PYTHONPATH")}
        self.env.update(vorn_runs.GIT_ENV, HOME=self.home, PYTHONDONTWRITEBYTECODE="1",
                        PATH=os.pathsep.join([os.path.join(self.venv, "bin"), os.path.dirname(QK),
                                              self.env.get("PATH", "")]))

    def vorn(self, out_file, fmt, *args):
        """A `pytest --vorn` run exporting to out_file; (exit status, output)."""
        # One argument: pytest takes an existing path among its arguments (an export of an
        # earlier job) for a place to look for its root.
        cmd = [os.path.join(self.venv, "bin", "python"), "-m", "pytest", "--vorn", f"--vorn-cov-file={out_file}",
               "--vorn-cov-format", fmt, "-rA", "-p", "no:cacheprovider", *args]
        r = subprocess.run(cmd, cwd=self.repo, env=self.env, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                           stdin=subprocess.DEVNULL)
        out = r.stdout + r.stderr
        reason = vorn_runs.not_yet(out)
        if reason is not None:
            pytest.skip(f"this build cannot run a job yet: {reason}")
        assert r.returncode == 0, out[-6000:]
        assert os.path.exists(out_file), f"no export written\n{out[-6000:]}"
        return out

    def edit(self, rel, old, new):
        path = os.path.join(self.repo, rel)
        with open(path) as f:
            text = f.read()
        assert old in text
        with open(path, "w") as f:
            f.write(text.replace(old, new))

    def down(self):
        return stop_daemon(self.env, self.home)


@pytest.fixture(scope="module")
def fixture_job(tmp_path_factory):
    """The fixture package: the full run's exports and coverage.py's view, then the change."""
    work = str(tmp_path_factory.mktemp("covjob"))
    project = Project(work, files=FIXTURE)
    try:
        runs = {"oracle": oracle(project.repo, project.env)}
        xml = os.path.join(work, "full.xml")
        runs["full_out"] = project.vorn(xml, "xml")
        runs["full"] = read_xml(xml, project.repo)
        # Nothing changed: the export is the baseline's coverage, copied.
        data = os.path.join(work, "again.coverage")
        runs["again_out"] = project.vorn(data, "pycoverage", "--vorn-skip-redundant")
        runs["again"] = read_data_file(data, project.repo)
        project.edit(*CHANGE)
        runs["changed_oracle"] = oracle(project.repo, project.env)
        xml = os.path.join(work, "changed.xml")
        runs["changed_out"] = project.vorn(xml, "xml", "--vorn-skip-redundant")
        runs["changed"] = read_xml(xml, project.repo)
        runs["changed_ran"] = vorn_runs.tests_run(runs["changed_out"])
        runs["repo"] = project.repo
        yield runs
    finally:
        left = project.down()
        assert not left, f"processes left running: {left}"


def without(files, rel, lines):
    """The records with `lines` of `rel` left out (compared elsewhere)."""
    out = dict(files)
    if rel in out:
        out[rel] = tuple(set(part) - lines for part in out[rel])
    return out


def test_full_run_matches_coverage_py(fixture_job):
    exported = without(fixture_job["full"], *DESCRIPTOR_GET)
    expected = without(fixture_job["oracle"], *DESCRIPTOR_GET)
    problems = differences(fixture_job["repo"], exported, expected)
    assert not problems, "\n".join(problems) + "\n--- run:\n" + fixture_job["full_out"][-4000:]


def test_rerun_without_changes_exports_the_same_lines(fixture_job):
    """The data file of a run that selected nothing holds the full run's covered lines."""
    full = {f: covered for f, (_, covered) in fixture_job["full"].items()}
    assert fixture_job["again"] == full, fixture_job["again_out"][-4000:]


def test_selected_run_after_a_change_matches_coverage_py(fixture_job):
    ran = fixture_job["changed_ran"]
    assert set(ran) == {"tests/test_spare.py::test_spare"}, sorted(ran)
    exported = without(fixture_job["changed"], *DESCRIPTOR_GET)
    expected = without(fixture_job["changed_oracle"], *DESCRIPTOR_GET)
    problems = differences(fixture_job["repo"], exported, expected)
    assert not problems, "\n".join(problems) + "\n--- run:\n" + fixture_job["changed_out"][-4000:]


def test_descriptor_get_is_not_a_test_hit(fixture_job):
    """Reading class attributes while the engine loads a module must not run a descriptor's
    __get__ on the tests' account."""
    rel, lines = DESCRIPTOR_GET
    _, covered = fixture_job["full"][rel]
    _, executed, _ = fixture_job["oracle"][rel]
    assert not (executed & lines)
    assert not (covered & lines), f"__get__ lines exported as hit: {sorted(covered & lines)}"


def test_real_project_full_run_matches_coverage_py(tmp_path_factory):
    work = str(tmp_path_factory.mktemp("covproject"))
    project = Project(work, copy_from=PROJECT)
    try:
        expected = oracle(project.repo, project.env)
        xml = os.path.join(work, "full.xml")
        out = project.vorn(xml, "xml")
        problems = differences(project.repo, read_xml(xml, project.repo), expected)
        assert not problems, "\n".join(problems) + "\n--- run:\n" + out[-4000:]
    finally:
        left = project.down()
        assert not left, f"processes left running: {left}"


# ---- a chain of jobs on one project: each export against coverage.py's run of its tree ----

# (name, edits, tests the selection reruns). Every step starts from the tree the step before
# left and its job's baseline.
CHAIN = [
    # Only comments move every line of the module below them: no test reruns, and the hits
    # of all of them must land on the new lines.
    ("comment on top", [("covpkg/shapes.py", '"""Shapes:', '# The shapes of the sample.\n\n"""Shapes:')], set()),
    ("no change", [], set()),
    ("constant in a function", [("covpkg/shapes.py", "        options = {}\n", "        options = {'k': 1}\n")],
     {"tests/test_ceil.py::test_ceil_area"}),
    ("new function and its test",
     [("covpkg/descr.py", "def plain():\n", "def twice(x):\n    return 2 * x\n\n\ndef plain():\n"),
      ("tests/test_twice.py", None, "from covpkg.descr import twice\n\n\ndef test_twice():\n    assert twice(2) == 4\n")],
     {"tests/test_twice.py::test_twice"}),
    # descr.py is imported by none of the tests that rerun: its carried hits are placed
    # without loading it.
    ("comment in a module no rerun imports, change elsewhere",
     [("covpkg/descr.py", "class Holder:\n", "# Reads through the descriptor.\nclass Holder:\n"),
      ("covpkg/shapes.py", "def spare(box):\n    return box\n", "def spare(box):\n    box = box or None\n    return box\n")],
     {"tests/test_spare.py::test_spare"}),
]
STALE = '<?xml version="1.0" ?>\n<coverage version="stale"/>\n'


@pytest.fixture(scope="module")
def chain_job(tmp_path_factory):
    """The fixture package's full run, then one job per step of CHAIN, each exporting over a
    stale file of an earlier job."""
    work = str(tmp_path_factory.mktemp("covchain"))
    project = Project(work, files=FIXTURE)
    steps = {}
    try:
        project.vorn(os.path.join(work, "full.xml"), "xml")
        for n, (name, edits, _) in enumerate(CHAIN):
            for rel, old, new in edits:
                if old is None:
                    with open(os.path.join(project.repo, rel), "w") as f:
                        f.write(new)
                else:
                    project.edit(rel, old, new)
            xml = os.path.join(work, f"step{n}.xml")
            with open(xml, "w") as f:
                f.write(STALE)
            out = project.vorn(xml, "xml", "--vorn-skip-redundant")
            with open(xml) as f:
                replaced = f.read() != STALE
            steps[name] = {"oracle": oracle(project.repo, project.env), "out": out, "ran": vorn_runs.tests_run(out),
                           "replaced": replaced, "export": read_xml(xml, project.repo) if replaced else {}}
        yield project.repo, steps
    finally:
        left = project.down()
        assert not left, f"processes left running: {left}"


@pytest.mark.parametrize("step", [name for name, _, _ in CHAIN])
def test_chain_of_jobs_matches_coverage_py(chain_job, step):
    repo, steps = chain_job
    got = steps[step]
    rerun = next(expect for name, _, expect in CHAIN if name == step)
    assert set(got["ran"]) == rerun, sorted(got["ran"])
    # A job that reruns no test still writes its export, over the one an earlier job left.
    assert got["replaced"], "the stale export was left in place\n" + got["out"][-4000:]
    exported = without(got["export"], *DESCRIPTOR_GET)
    expected = without(got["oracle"], *DESCRIPTOR_GET)
    problems = differences(repo, exported, expected)
    assert not problems, "\n".join(problems) + "\n--- run:\n" + got["out"][-4000:]
    assert "is left out" not in got["out"], got["out"][-4000:]
