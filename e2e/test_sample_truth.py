"""The sample under plain pytest, and the ground truth of its changes (sample_truth.py): each
change's expected_selected.txt is what coverage.py says the change affects."""

import glob
import os
import subprocess
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sample_truth  # noqa: E402

ROOT = sample_truth.ROOT


@pytest.fixture(scope="module")
def truth(tmp_path_factory):
    return sample_truth.ground_truth(sample_truth.SAMPLE, str(tmp_path_factory.mktemp("truth")))


def test_expected_files_are_the_ground_truth(truth):
    record, results = truth
    assert len(record["collected"]) >= 40
    assert [os.path.basename(c) for c in sample_truth.changes(sample_truth.SAMPLE)] == sorted(results)
    for change in sample_truth.changes(sample_truth.SAMPLE):
        selected, failed, _, _ = results[os.path.basename(change)]
        assert sample_truth.read_expected(change) == selected, change
        assert selected and set(failed) <= set(selected), change


def test_one_change_breaks_two_tests(truth):
    _, results = truth
    broken = {name: r for name, r in results.items() if r[1]}
    assert list(broken) == ["06-receipt-total"]
    selected, failed, exit_status, output = broken["06-receipt-total"]
    assert exit_status == 1 and len(failed) == 2 and set(failed) <= set(selected)
    # The text test_sample.py looks for in the engine's output.
    assert "assert 'total: 0.00' == 'total 0.00'" in output
    assert all(r[2] == 0 for name, r in results.items() if name != "06-receipt-total")


def venvs():
    return [pytest.param(p, id=p.split(os.sep)[-3])
            for p in sorted(glob.glob(os.path.join(ROOT, "build", "venv", "cp3*", "bin", "python")))]


@pytest.mark.parametrize("python", venvs())
def test_sample_passes_under_plain_pytest(python):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env.pop("BAGGAGE", None)
    r = subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider"], cwd=sample_truth.SAMPLE, env=env,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr


BASE = '''
LIMIT = 3
TABLE = {
    "a": make(1),
    "b": make(2),
    "c": make(3),
}


def used(x):
    return x + LIMIT


class Box:
    SIZE = 2

    def grow(self):
        return self.SIZE * 2
'''

CASES = [
    ("body", "return x + LIMIT", "return LIMIT + x", [(("def", "m.py", "used"), ("lines", 11, 11))]),
    ("method", "return self.SIZE * 2", "return self.SIZE * 3", [(("def", "m.py", "Box.grow"), ("lines", 18, 18))]),
    ("constant", "LIMIT = 3", "LIMIT = 4", [(("names", "m.py", "", ("LIMIT",)), ("names", ["LIMIT"], 2, 2))]),
    ("class constant", "SIZE = 2", "SIZE = 5", [(("names", "m.py", "Box.", ("SIZE",)), ("names", ["SIZE"], 15, 15))]),
    ("registry entry", '"b": make(2)', '"b": make(20)',
     [(("entry", "m.py", "TABLE", "b"), ("registry", "m.py:TABLE", "b", 5, 5))]),
    # formatting alone: no test can tell the two apart (the engine hashes normalized text too)
    ("same syntax", '"b": make(2),\n    "c"', '"b": make( 2 ),  # two\n    "c"', []),
    ("same number", "LIMIT = 3", "LIMIT = 0x3", []),
    ("same entry value", '"a": make(1)', '"a": make(0x1)', []),
    ("new function", "class Box:", "def extra():\n    pass\n\n\nclass Box:", []),
    ("import", "LIMIT = 3", "import os\nLIMIT = 3", []),
]


@pytest.mark.parametrize("old, new, want", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_changed_definitions(tmp_path, old, new, want):
    for name, text in (("a", BASE), ("b", BASE.replace(old, new, 1))):
        (tmp_path / name).mkdir()
        (tmp_path / name / "m.py").write_text(textwrap.dedent(text))
    assert sample_truth.changed_units(str(tmp_path / "a"), str(tmp_path / "b")) == want


def test_a_changed_import_has_no_ground_truth(tmp_path):
    for name, text in (("a", "import os\n"), ("b", "import sys\n")):
        (tmp_path / name).mkdir()
        (tmp_path / name / "m.py").write_text(text)
    [(key, (kind, *_))] = sample_truth.changed_units(str(tmp_path / "a"), str(tmp_path / "b"))
    assert kind == "unsupported"


RUN_OUTPUT = """\
tests/test_a.py ..F                                                      [100%]
=================================== FAILURES ===================================
E       AssertionError: assert 'x' == 'y'
=========================== short test summary info ============================
PASSED tests/test_a.py::test_one
PASSED tests/test_a.py::test_p[-120--1.20]
\x1b[31mFAILED\x1b[0m tests/test_a.py::test_two - AssertionError: assert 'x' == 'y'
\x1b[2m00:00:01.5 master.t1   root   . \x1b[0m ERROR tests/test_b.py::test_three - fixture 'x' not found
SKIPPED [1] tests/test_b.py:3: no server
========================= 1 failed, 2 passed in 0.10s ==========================
PASSED tests/test_c.py::after_the_summary
"""


def test_tests_run_reads_the_short_summary():
    import vorn_runs
    assert vorn_runs.tests_run(RUN_OUTPUT) == {
        "tests/test_a.py::test_one": "PASSED", "tests/test_a.py::test_p[-120--1.20]": "PASSED",
        "tests/test_a.py::test_two": "FAILED", "tests/test_b.py::test_three": "ERROR"}
    assert vorn_runs.tests_run("no summary\n") == {}


@pytest.mark.parametrize("key, kind, owner", [
    (("def", "m.py", "Box.grow"), "lines", "Box"),
    (("def", "m.py", "used"), "lines", None),
    (("names", "m.py", "Box.", ("SIZE",)), "names", "Box"),
    (("names", "m.py", "", ("LIMIT",)), "names", None),
    (("entry", "m.py", "TABLE", "b"), "registry", None),
])
def test_owner_class(key, kind, owner):
    assert sample_truth.owner_class(key, kind) == owner
