"""`pytest --vorn` says what plain pytest says on real suites Debian ships with their code
(e2e/recall/recall.py REAL: the package copied from dist-packages into a git repository, run
with the harness's arguments): per JUnit case the same final outcome, the same counts in the
summary line and the same exit status, with one worker and with four."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "recall"))
import recall  # noqa: E402
from test_parity import Project, assert_same, describe  # noqa: E402

SUITES = ["toolz", "simplejson"]


@pytest.fixture(scope="module", params=SUITES)
def suite(request, tmp_path_factory):
    spec = recall.REAL[request.param]
    if not all(os.path.isdir(os.path.join(recall.DIST, part)) for part in spec["copy"]):
        pytest.skip(f"{request.param} is not installed (scripts/packages/recall.txt)")
    source = str(tmp_path_factory.mktemp("source"))
    recall.copy_real(request.param, source)
    p = Project("/usr/bin/python3", str(tmp_path_factory.mktemp(request.param)), source=source)
    plain = p.run(*spec["args"])
    assert plain[2], describe(plain)
    try:
        yield p, spec["args"], plain
    finally:
        assert p.down() == [], "processes of the job still running after `qk daemon down`"


@pytest.mark.parametrize("workers", [1, 4])
def test_real_suite_as_plain_pytest(suite, workers):
    project, args, plain = suite
    assert_same(plain, project.run("--vorn", f"--vorn-workers={workers}", *args))
