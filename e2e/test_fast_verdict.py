"""A no-change rerun decided before the engine starts (`py/vorn/pytest/fast.py`): it shows what
the engine's own no-change rerun shows (lines, counts, JUnit, exit status), and any input that
could change the verdict takes the engine's path.

Which path a run took is told by the project's conftest: it writes whether the extension module
was imported into a file outside the project (the same path in every run, so the environment
stays the same).
"""

import os
import re
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vorn_runs  # noqa: E402
from test_parity import ORIGIN, Project, counts, junit_cases  # noqa: E402

FILES = {
    "pytest.ini": "[pytest]\ntestpaths = tests\npythonpath = .\n",
    ".gitignore": "generated/\n",
    "app/__init__.py": "",
    "app/calc.py": "def add(a, b):\n    return a + b\n\n\ndef mul(a, b):\n    return a * b\n",
    "tests/conftest.py": (
        "import os, sys\n\n\n"
        "def pytest_configure(config):\n"
        "    mark = os.environ.get('FAST_MARK')\n"
        "    if mark and not hasattr(config, 'workerinput'):\n"
        "        with open(mark, 'a') as f:\n"
        "            f.write(('engine' if 'vorn.sensor.j4.j4' in sys.modules else 'fast') + '\\n')\n"),
    "tests/test_calc.py": (
        "from app.calc import add, mul\n\n\n"
        "def test_add():\n    assert add(1, 2) == 3\n\n\n"
        "def test_mul():\n    assert mul(2, 3) == 6\n\n\n"
        "def test_skipped():\n    import pytest\n    pytest.skip('not here')\n"),
}
# timings and the places a run names itself differently
TIMES = re.compile(r"\d+\.\d+s( \(\d+:\d+:\d+\))?")


def summary(out):
    """pytest's closing line, without its time: "3 deselected" (with or without -q's frame)."""
    lines = [line.strip("= ") for line in out.splitlines() if re.search(r" in \d+\.\d+s", line)]
    return TIMES.sub("T", lines[-1]) if lines else None


def normal(out):
    return [TIMES.sub("T", line) for line in out.splitlines() if not line.startswith("rootdir:")]


class Fast(Project):
    def __init__(self, work):
        src = os.path.join(work, "src")
        for rel, text in FILES.items():
            os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
            with open(os.path.join(src, rel), "w") as f:
                f.write(text)
        super().__init__("/usr/bin/python3", work, source=src)
        self.mark = os.path.join(work, "mark")
        self.env["FAST_MARK"] = self.mark
        # a folder of modules outside the checkout on the import path (a helper, an editable
        # install's source): editing one of them in place changes no folder's time
        self.outside = os.path.join(work, "outside")
        os.makedirs(self.outside)
        with open(os.path.join(self.outside, "helper_out.py"), "w") as f:
            f.write("VALUE = 1\n")
        self.env["PYTHONPATH"] = self.outside

    def vorn(self, *args, env=None, junit=None):
        """(path taken, exit status, output, JUnit cases) of a `--vorn --vorn-skip-redundant`
        run."""
        if os.path.exists(self.mark):
            os.unlink(self.mark)
        extra = [f"--junitxml={junit}"] if junit else []
        rc, out = self.pytest("--vorn", "--vorn-workers=1", "--vorn-skip-redundant", *extra, *args, env=env)
        with open(self.mark) as f:
            paths = f.read().split()
        assert paths, out
        return paths[0], rc, out, junit_cases(junit) if junit else None

    def settled(self, *args, **kw):
        """Runs until the verdict is recorded (a run that selected nothing, on the engine's
        path), then returns that run; the next one with the same inputs is fast."""
        for path in self.state_files():
            os.unlink(path)
        for _ in range(5):  # a job right after an edit leaves no verdict
            run = self.vorn(*args, **kw)
            if run[0] == "engine" and summary(run[2]) == "3 deselected in T" and "ran 0 tests" in run[2] \
                    and self.state_files():
                return run
        pytest.fail("no no-change rerun on the engine's path\n" + run[2][-4000:])

    def state_files(self):
        folder = os.path.join(self.home, ".vorn", "fast")
        return [os.path.join(folder, n) for n in os.listdir(folder)] if os.path.isdir(folder) else []


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    p = Fast(str(tmp_path_factory.mktemp("fast")))
    try:
        yield p
    finally:
        left = p.down()
        assert left == [], "processes of the job still running after `qk daemon down`"


@pytest.mark.parametrize("args", [[], ["-q"], ["-rA"]], ids=["default", "q", "rA"])
def test_fast_rerun_shows_what_the_engines_shows(project, args):
    junit = os.path.join(project.work, "junit.xml")
    slow = project.settled(*args, junit=junit)
    with open(junit) as f:
        slow_xml = f.read()
    fast = project.vorn(*args, junit=junit)
    with open(junit) as f:
        fast_xml = f.read()
    assert fast[0] == "fast", fast[2]
    assert fast[1] == slow[1] == 0
    assert normal(fast[2]) == normal(slow[2])
    assert summary(fast[2]) == summary(slow[2]) == "3 deselected in T"
    assert fast[3] == slow[3]
    strip = re.compile(r' (timestamp|hostname|time)="[^"]*"')
    assert strip.sub("", fast_xml) == strip.sub("", slow_xml)
    for path in project.state_files():
        assert os.stat(path).st_mode & 0o077 == 0
        assert os.stat(os.path.dirname(path)).st_mode & 0o077 == 0


def _edit_same_stat(p):
    path = os.path.join(p.repo, "app", "calc.py")
    st = os.stat(path)
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("a + b", "b + a"))  # same size
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    return lambda: (open(path, "w").write(text), os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns)))


def _write(rel, text):
    def change(p):
        path = os.path.join(p.repo, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        before = open(path).read() if os.path.exists(path) else None
        with open(path, "w") as f:
            f.write(text)
        return lambda: os.unlink(path) if before is None else open(path, "w").write(before)
    return change


def _failing(p):
    path = os.path.join(p.repo, "app", "calc.py")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("return a * b", "return a * b + 1"))
    return lambda: open(path, "w").write(text)


def _outside_module_edited(p):
    path = os.path.join(p.outside, "helper_out.py")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write("VALUE = 2\n")
    return lambda: open(path, "w").write(text)


def _daemon_restarted(p):
    p.down()  # the next run starts it again: its stores may have been repaired or lost


def _other_checkout(p):
    """A job in another checkout of the same project and branch saves a baseline into the same
    services: the branch's baseline may now be that job's."""
    other = os.path.join(p.work, "other")
    if not os.path.exists(other):
        subprocess.run(["git", "clone", "-q", p.repo, other], check=True)
        vorn_runs.git(other, "remote", "set-url", "origin", ORIGIN)
    r = subprocess.run([p.python, "-m", "pytest", "-p", "no:cacheprovider", "--vorn", "--vorn-workers=1", "-q"],
                       cwd=other, env=p.env, capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr


# (id, change to the project returning its revert, extra arguments, extra environment)
CHANGES = [
    ("edit-same-mtime-size", _edit_same_stat, [], {}),
    ("untracked-file", _write("app/extra.py", "X = 1\n"), [], {}),
    ("ignored-file", _write("generated/data.py", "Y = 2\n"), [], {}),
    ("ini-file", _write("pytest.ini", FILES["pytest.ini"] + "console_output_style = classic\n"), [], {}),
    ("ini-option", None, ["-o", "console_output_style=classic"], {}),
    ("env-var", None, [], {"VORN_PROFILE": "other"}),
    ("argument", None, ["tests/test_calc.py"], {}),
    ("keyword", None, ["-k", "add"], {}),
    ("plugin-flag", None, ["-p", "no:warnings"], {}),
    ("outside-module-edited", _outside_module_edited, [], {}),
    ("daemon-restarted", _daemon_restarted, [], {}),
    ("other-checkout-job", _other_checkout, [], {}),
]


@pytest.mark.parametrize("name,change,args,env", CHANGES, ids=[c[0] for c in CHANGES])
def test_a_changed_input_takes_the_engines_path(project, name, change, args, env):
    project.settled()
    revert = change(project) if change else None
    try:
        run = project.vorn(*args, env=env)
        assert run[0] == "engine", run[2]
    finally:
        if revert:
            revert()
    if revert or args or env:
        # back to the recorded inputs: the verdict they had went with the changed run
        assert project.vorn()[0] == "engine"
    project.settled()
    assert project.vorn()[0] == "fast"


def test_no_verdict_after_a_failed_job(project):
    project.settled()
    revert = _failing(project)
    try:
        failed = project.vorn()
        assert failed[0] == "engine" and failed[1] == 1 and counts(failed[2]).get("failed") == 1, failed[2]
    finally:
        revert()
    # the failed job is a baseline with a failure: the engine's path runs the test again
    again = project.vorn()
    assert again[0] == "engine" and counts(again[2]).get("passed") == 1, again[2]


@pytest.mark.parametrize("damage", [b"", b'{"version": 1, "fingerprint": ', b"\x00\xff garbage",
                                    b'{"version": 1, "fingerprint": "x", "result": []}'],
                         ids=["empty", "truncated", "garbage", "wrong-shape"])
def test_a_damaged_state_file_takes_the_engines_path(project, damage):
    project.settled()
    files = project.state_files()
    assert len(files) == 1
    with open(files[0], "wb") as f:
        f.write(damage)
    run = project.vorn()
    assert run[0] == "engine" and run[1] == 0, run[2]


def test_a_state_file_others_may_write_is_ignored(project):
    project.settled()
    path = project.state_files()[0]
    os.chmod(path, 0o666)
    assert project.vorn()[0] == "engine"
