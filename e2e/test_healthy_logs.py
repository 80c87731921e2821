"""A healthy project through `pytest --vorn` logs nothing at ERROR: built-in modules (no source,
no content hash, also when a baseline hands them back), a module dunder imported from a sibling,
names a module binds through `globals()`, a text file's doctests and a comment that is not UTF-8
are all ordinary. A change to the `globals()` loop still runs the tests that read its names.

Uses the Release build in $VORN_BUILD_DIR like test_sample.py (whose job set-up it shares)."""

import os
import re
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_sample  # noqa: E402
import vorn_runs  # noqa: E402

FILES = {
    "pkg/__init__.py": b"from .tz import __doc__ as tz_doc\n",
    "pkg/tz.py": b'"""Time zones."""\nUTC = 0\n',
    "pkg/stats.py": (b"import errno\nimport itertools\nimport math\n"
                     b"# caf\xe9: a latin-1 byte in a comment, which importing never decodes\n"
                     b"_NAMES = ('mode', 'mean')\n"
                     b"for _n in _NAMES:\n"
                     b"    globals()[_n] = (lambda n: (lambda xs: n + str(len(xs))))(_n)\n"
                     b"PAIRS = list(itertools.pairwise([1, 2]))\nROOT = math.sqrt(4) + errno.ENOENT * 0\n"),
    "pkg/calc.py": b"from .stats import mode\nfrom . import stats\n\n\ndef both(xs):\n    return mode(xs), stats.mean(xs)\n",
    "tests/test_calc.py": (b"import pkg\nfrom pkg.calc import both\n\n\ndef test_both():\n"
                           b"    assert both([1]) == ('mode1', 'mean1')\n\n\ndef test_doc():\n"
                           b"    assert pkg.tz_doc == 'Time zones.'\n"),
    "docs/intro.rst": b"Intro\n=====\n\n>>> 1 + 1\n2\n",
    "pytest.ini": b"[pytest]\naddopts = --doctest-glob=*.rst\n",
}
# The engine's own log lines at ERROR or CRITICAL: "00:00:00.698 master.t1   span   E target text".
ENGINE_ERROR = re.compile(r"^\d\d:\d\d:\d\d\.\d+\s.*\s[EC]\s\S")


def error_lines(out):
    return [line for line in vorn_runs.ANSI.sub("", out).splitlines() if ENGINE_ERROR.search(line)]


def test_healthy_project_logs_no_error(tmp_path):
    project = tmp_path / "project"
    for rel, text in FILES.items():
        (project / rel).parent.mkdir(parents=True, exist_ok=True)
        (project / rel).write_bytes(text)
    job = test_sample.Job("/usr/bin/python3", str(tmp_path / "job"))
    vorn_runs.prepare(str(project), job.repo)
    try:
        rc, out, ran = job.full_run()
        assert rc == 0 and set(ran) == job.collected, test_sample.describe(out, ran)
        assert error_lines(out) == [], test_sample.describe(out, ran)
        # The second run reads the first as its baseline.
        rc, out, ran = job.run()
        assert rc in (0, 5) and error_lines(out) == [], test_sample.describe(out, ran)
        # The loop that binds `mode` and `mean` changes: the test reading them runs again.
        stats = os.path.join(job.repo, "pkg", "stats.py")
        with open(stats, "rb") as f:
            text = f.read()
        with open(stats, "wb") as f:
            f.write(text.replace(b"n + str(len(xs))", b"n + str(len(xs) * 1)"))
        rc, out, ran = job.run()
        assert "tests/test_calc.py::test_both" in ran, test_sample.describe(out, ran)
        assert error_lines(out) == [], test_sample.describe(out, ran)
    finally:
        left = job.down()
    assert left == [], "processes of the job still running after `qk daemon down`"
