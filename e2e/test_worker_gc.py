"""A test that calls gc.collect() costs under `pytest --vorn` what it costs under plain pytest:
a worker is forked from the process that collected and inherits its heap, and a full
collection that walked those objects would write every header and copy every page (seconds on
a large project, for each worker). The time is the test's own, from the JUnit file, as a ratio
to plain pytest's in the same run; bench/e2e/gc_collect.py measures a larger suite.
"""

import os
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_parity import Project, describe  # noqa: E402

TRIVIAL = "def test_{i}():\n    assert {i} >= 0\n"
COLLECTS = '''\
import gc

# Long-lived objects built at collection, as a project's imports and fixtures build them: small
# containers spread over many pages (strings of their size between them), so a collection
# that walks them writes to every page of the heap.
HELD = []
PADDING = []
for i in range(150_000):
    HELD.append([i])
    PADDING.extend("%015d" % (i * 15 + k) for k in range(15))
PADDING = tuple(PADDING)  # strings only: the collector stops tracking it


def test_collects():
    gc.collect()
    assert len(HELD) == 150_000
'''
CASE = "tests.test_collects::test_collects"
# The ratio that fails the check. Measured on 8 shared cores (load 7): 0.02 with the inherited
# heap frozen before each fork, 2.6 to 3.9 without. The engine's time is the faster of two runs,
# so that one run slowed by the machine's load does not fail the check (a slow plain run only
# widens the margin).
LIMIT = 1.5


def write_suite(root):
    tests = os.path.join(root, "tests")
    os.makedirs(tests)
    with open(os.path.join(root, "pytest.ini"), "w") as f:
        f.write("[pytest]\ntestpaths = tests\n")
    for m in range(100):
        with open(os.path.join(tests, f"test_m{m:03d}.py"), "w") as f:
            f.write("\n\n".join(TRIVIAL.format(i=m * 10 + k) for k in range(10)))
    with open(os.path.join(tests, "test_collects.py"), "w") as f:
        f.write(COLLECTS)


def own_time(p, *args):
    rc, _, _, out = run = p.run("-q", *args)
    assert rc == 0, describe(run)
    xml = os.path.join(p.work, f"junit{p.runs}.xml")
    for case in ET.parse(xml).getroot().iter("testcase"):
        if f"{case.get('classname')}::{case.get('name')}" == CASE:
            return float(case.get("time"))
    raise AssertionError(f"{CASE} not in the JUnit file\n" + describe(run))


def test_a_full_collection_in_a_worker_costs_what_it_costs_under_plain_pytest(tmp_path):
    source = tmp_path / "source"
    write_suite(str(source))
    p = Project("/usr/bin/python3", str(tmp_path / "work"), source=str(source))
    try:
        plain = own_time(p)
        vorn = min(own_time(p, "--vorn", "--vorn-workers=2") for _ in range(2))
    finally:
        p.down()
    assert vorn <= LIMIT * plain, f"gc.collect() test: {vorn:.3f}s under --vorn, {plain:.3f}s under plain pytest"
