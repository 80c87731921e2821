"""pytest plugin of the rewritten-suite runs: with VORN_RIG_HOOKS=<project dir> every module of
the packages copied there is rewritten by both syntax-tree passes on import; either way each
test's outcome goes to the JSON file VORN_RIG_OUTCOMES."""
import json
import os
import sys

OUTCOMES = {}

if os.environ.get("VORN_RIG_HOOKS"):
    import _vorn_j4_rig as rig
    from probed_suite import HookingLoader, ProbingFinder

    _project = os.environ["VORN_RIG_HOOKS"]
    rig.hooks_install(_project)
    rig.hooks_set(detect=True, hires=True, collector=True)
    _packages = [n for n in os.listdir(_project) if os.path.exists(os.path.join(_project, n, "__init__.py"))]
    # As the session loads the test scope before tests run: every module analysed up front,
    # so that classes used as bases of test classes elsewhere are known as such.
    for _root, _dirs, _files in sorted(os.walk(_project)):
        for _f in sorted(_files):
            if _f.endswith(".py"):
                rig.hooks_analyse(os.path.join(_root, _f))
    sys.meta_path.insert(0, ProbingFinder([], [p + "." for p in _packages] + [p + "" for p in _packages],
                                          HookingLoader))


def pytest_runtest_logreport(report):
    if report.when == "call" or report.outcome != "passed":
        OUTCOMES[report.nodeid] = report.outcome


def pytest_sessionfinish(session):
    with open(os.environ["VORN_RIG_OUTCOMES"], "w") as f:
        json.dump({"outcomes": OUTCOMES, "rewritten": _rewritten()}, f)


def _rewritten():
    mod = sys.modules.get("probed_suite")
    return mod.REWRITTEN[0] if mod else 0
