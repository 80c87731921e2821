"""Selection recall on a fixed sample of mutations (e2e/recall/recall.py): every test plain
pytest fails under a mutation must run, and fail, under `pytest --vorn --vorn-skip-redundant`
against the clean tree's baseline. The kit fixture covers each kind of reach selection must
follow (doctests in a module and a .rst file, cached lookups, imported tables and patterns,
class-level data, import-time code, values built at import, a module only a child interpreter
runs, one only a child the engine does not follow imports, names a module binds through
`locals()` read through the module object) and what must not make every test run (an untracked
data file, a module nothing imports on this platform, a test its skipif mark skips, a doctest
text file): a rerun with no change runs nothing; the stash fixture keeps state filled on first
use (a list, a dict memo, a function attribute, a class-level name set through `cls`, a `global`
rebound, a `cached_property` of an object built at import), which only the first test of each
worker computes and the later ones read; the tally fixture is a project whose own
package is also installed on the machine (egg-info, dist-info, editable); attrs-src is Debian's
attr copied into `src/` and first on the import path, so pytest imports it as it starts, before
the engine's hook; dateutil-src is Debian's dateutil copied the same way, whose modules decorate
methods and build instances at import (a change there breaks the collection of every test
module reaching them, however it imports them); the helper fixture has a test helper outside the repository that imports the
project and reads its values; two real suites Debian ships round it off: pyflakes and
simplejson (compiled patterns and tables imported by name, instances built at import). On the
kit, a few changes must run exactly the one test that reads them (precision, checked once recall
holds), a table read only on a line of a branch among them.

The full harness (more mutations, more real suites) runs off CI: see docs/recall.md.
"""

import json
import os
import sys
import warnings

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "recall"))
import recall  # noqa: E402

PROJECTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "recall", "projects")
KIT = os.path.join(PROJECTS, "kit")
TALLY = os.path.join(PROJECTS, "tally")
ATTRS = os.path.join(PROJECTS, "attrs-src")
HELPER = os.path.join(PROJECTS, "helper")
STASH = os.path.join(PROJECTS, "stash")
DATEUTIL = os.path.join(PROJECTS, "dateutil-src")
# (project, mutations drawn, seed): sized for the CI budget.
SAMPLE = [(KIT, 34, 1), (STASH, 30, 1), (TALLY, 10, 1), (ATTRS, 6, 1), (HELPER, 4, 1), (DATEUTIL, 4, 1),
          ("deb:pyflakes", 6, 1), ("deb:simplejson", 4, 1)]
# attrs-src: a raise in a function pytest's own start imported (before the engine's hook)
ATTRS_EXTRA = ("src/attr/filters.py:14:raise",)
# dateutil-src: a raise in the decorator tz applies to its methods at import, in the class an
# instance of which the parser builds at import, and in the function whose result tz binds at
# import: every test module whose import reaches tz (by `from dateutil import tz`, through the
# parser, through a helpers module) fails to collect.
DATEUTIL_EXTRA = ("src/dateutil/tz/_common.py:138:raise", "src/dateutil/parser/_parser.py:570:raise",
                  "src/dateutil/tz/tz.py:1471:raise")
# Misses not mended yet (docs/recall.md), reported as warnings; any other miss fails. None.
KNOWN_MISSES = ()
# Mutations measured besides the kit's draw, each with the only test that may run: a constant
# next to another one's statement (MASK after RESET), a `raise` before a method's nested
# functions (the class statement before it), a method next to it, a name a module binds through
# `locals()` (not `kit/layout.py`, which imports the package above it by `from . import`),
# class-level constants each read by one method (not the other method's reader), a table read
# on a line of a branch (not the caller that does not take it), a method of a class with a
# constructor of its own (not the tests that only build an instance).
# A test whose child interpreter the engine does not follow (it runs outside the project): what
# the child ran is named nowhere, so the test runs on every change, beside the exact one. The
# kit's tests that run `uname` or a shell pipeline of other programs are not among them.
UNFOLLOWED = {"tests/test_tools.py::test_motd_in_a_child_elsewhere"}
KIT_EXACT = {"kit/colors.py:5:module-constant": "tests/test_colors.py::test_mask",
             "kit/colors.py:19:raise": "tests/test_colors.py::test_paint",
             "kit/colors.py:28:raise": "tests/test_colors.py::test_plain",
             "kit/named/ops.py:4:module-constant": "tests/test_named.py::test_plain_names",
             "kit/colors.py:32:class-constant": "tests/test_colors.py::test_edge",
             "kit/colors.py:33:class-constant": "tests/test_colors.py::test_fill",
             "kit/ports.py:2:module-constant": "tests/test_ports.py::test_default_port",
             "kit/box.py:10:raise": "tests/test_box.py::test_area"}


# Measured on the kit besides the draw and KIT_EXACT: a constant of the module nothing imports
# here (it must run nothing but UNFOLLOWED), and a `raise` in the module only the unfollowed
# child imports (its test must run, and fail).
KIT_EXTRA = ("compat/win_console.py:3:module-constant", "tools/motd.py:9:raise")
EXTRA = {KIT: (*KIT_EXACT, *KIT_EXTRA), ATTRS: ATTRS_EXTRA, DATEUTIL: DATEUTIL_EXTRA}


# A constant of the stash's module without state: its change runs its two tests, none of those
# reading the caches.
STASH_EXACT = {"stash/plain.py:3:module-constant": 2}


def have(project):
    if project.startswith("deb:"):
        spec = recall.REAL[project[4:]]
        return all(os.path.isdir(os.path.join(recall.DIST, p)) for p in spec["copy"])
    conf = os.path.join(project, "recall.json")
    if os.path.exists(conf):
        with open(conf) as f:
            copied = json.load(f).get("copy_installed", {})
        return all(os.path.isdir(os.path.join(recall.DIST, p)) for ps in copied.values() for p in ps)
    return True


@pytest.mark.parametrize("project,limit,seed", SAMPLE, ids=[os.path.basename(p) for p, _, _ in SAMPLE])
def test_every_failing_test_runs(project, limit, seed):
    if not have(project):
        pytest.skip(f"{project} is not installed")
    try:
        report = recall.measure(project, limit, seed, log=lambda line: None, idle_rerun=project == KIT,
                                extra=EXTRA.get(project, ()), ideal=project == KIT)
    except recall.NotReady as e:
        pytest.skip(str(e))
    if project == KIT:
        # an untracked data file as it was, a module nothing imports here, a skipif test, a
        # doctest text file: nothing changed, nothing runs; a change only in that module runs
        # nothing but the test whose child the engine does not follow
        assert report["idle_ran"] == 0
        ran = {r["id"]: r["beyond_ideal"] for r in report["results"] if r["file"].startswith("compat/")}
        assert ran and all(set(run) <= UNFOLLOWED for run in ran.values()), ran
    missed = [r for r in report["results"] if r["missed"] or not r["status_ok"]]
    known = [r for r in missed if r["id"].startswith(KNOWN_MISSES)]
    for r in known:
        warnings.warn(f"known miss: {r['id']} ({r['new']}): {r['missed']}", stacklevel=1)
    missed = [r for r in missed if r not in known]
    lines = [f"{r['id']} ({r['new']}): plain exit {r['truth_rc']}, vorn exit {r['rc']}, not run or passing: "
             f"{r['missed']}\n{r.get('output', '')[-1500:]}" for r in missed]
    assert not missed, f"{len(missed)} of {report['mutations']} mutations missed:\n" + "\n".join(lines)
    # precision, once recall holds: these changes run exactly the test that reads them
    for prefix, test in (KIT_EXACT.items() if project == KIT else ()):
        r = next(r for r in report["results"] if r["id"].startswith(prefix))
        others = set(r["beyond_ideal"]) - UNFOLLOWED
        assert r["ran"] - len(set(r["beyond_ideal"]) & UNFOLLOWED) == 1 and not others, (prefix, test, r)
    for prefix, n in (STASH_EXACT.items() if project == STASH else ()):
        r = next(r for r in report["results"] if r["id"].startswith(prefix))
        assert r["ran"] == n, (prefix, r)
