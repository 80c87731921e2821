#!/usr/bin/env python3
"""`pytest --vorn` against what it replaces, in one alternating session: every round runs each
command once, in the same order, so that the machine's drift falls on all of them alike; the
ratios are taken within a round and reported as median [min, max] over the rounds. Not on CI.

    compare.py BUILD_DIR [--sizes 500,5000,20000] [--kinds trivial,timed] [--workers 4,8]
               [--projects shapes,plugins,webapp | --no-projects] [--real toolz,simplejson]
               [--sample] [--rounds 5] [--keep]

Suites: generated ones (bench/e2e/gen_suite.py; `trivial` tests only call a project function,
`timed` ones also sleep 10 ms; 10 tests per module) and the repository's real test projects
(engine/run/tests/projects/*/base) and, with --real, test suites Debian ships with their code
(e2e/recall/recall.py REAL: the package copied from dist-packages, run with the harness's
arguments), and with --sample the bundled sample (examples/shop). Commands per suite and round:
  plain     pytest                          xdist-N   pytest -n N
  collect   pytest --collect-only           vorn-1    pytest --vorn --vorn-workers 1
  vorn-N    pytest --vorn --vorn-workers N  (full runs: no --vorn-skip-redundant, all tests run)
  nochange  pytest --vorn --vorn-skip-redundant on an unchanged copy of its own, with a HOME and
            daemon of its own (no other command's job in between: nothing selected)
  nochange-engine  the same with VORN_FAST=0 (through the engine's whole start), on another copy
  onechange the same on a copy of its own (another origin, so other baselines) in which one
            function's body toggles every round (a generated suite's first project function;
            a real project's first commit of its history; a Debian suite's function in REAL_TOGGLE)
Ratios: vorn-1/plain, vorn-N/xdist-N, nochange/collect, nochange-engine/collect, onechange/(collect + the selected
tests' own time, from plain's time per test), and each command's peak RSS of its largest
process over plain's. The wall time and the peak RSS are measured by a small wrapper around
each command (RUSAGE_CHILDREN: the largest process reaped in its tree).

BUILD_DIR is a Release build tree with py/j4/cp3XX/j4.cpython-*.so for /usr/bin/python3; the
wheel around it goes into a throw-away environment with its own HOME and stand-in daemon.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PY = "/usr/bin/python3"
QK = os.path.join(ROOT, "services", "bin", "qk")
PROJECTS = os.path.join(ROOT, "engine", "run", "tests", "projects")
GIT_ENV = {"GIT_AUTHOR_NAME": "bench", "GIT_AUTHOR_EMAIL": "bench@example.com",
           "GIT_COMMITTER_NAME": "bench", "GIT_COMMITTER_EMAIL": "bench@example.com"}
WRAP = r"""
import os, resource, subprocess, sys, time
t = time.perf_counter()
rc = subprocess.run(sys.argv[2:], stdout=open(sys.argv[1] + ".log", "wb"), stderr=subprocess.STDOUT).returncode
wall = time.perf_counter() - t
with open(sys.argv[1], "w") as f:
    f.write(f"{wall} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss} {rc}\n")
"""
PASSED = re.compile(r"(\d+) passed")
FAILED = re.compile(r"(\d+) failed")
SUMMARY = re.compile(r"\d+ (passed|failed|deselected|error).* in [0-9.]+s|no tests ran")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def git(repo, *args):
    subprocess.run(["git", "-C", repo, *args], env=dict(os.environ, **GIT_ENV), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_repo(src_tree, dest, origin):
    shutil.copytree(src_tree, dest, ignore=shutil.ignore_patterns("__pycache__", ".pytest_cache", ".git"))
    git(dest, "init", "-q", "-b", "main")
    git(dest, "remote", "add", "origin", origin)
    git(dest, "add", "-A")
    git(dest, "commit", "-q", "-m", "suite")


class Suite:
    """A suite's two checkouts (unchanged; one function toggling) and how to toggle it."""

    def __init__(self, name, tree, n_tests, sleep_ms, toggle_file, variants, work, args=()):
        self.name, self.n_tests, self.sleep_ms, self.args = name, n_tests, sleep_ms, list(args)
        self.same = os.path.join(work, name + "-same")
        self.changing = os.path.join(work, name + "-change")
        self.rerun = os.path.join(work, name + "-rerun")
        make_repo(tree, self.same, f"https://example.com/bench/{name}-same.git")
        make_repo(tree, self.changing, f"https://example.com/bench/{name}-change.git")
        # the no-change reruns alone on a copy of their own, as a user reruns one command (the
        # full runs of other commands would each be a job of other inputs in between)
        make_repo(tree, self.rerun, f"https://example.com/bench/{name}-rerun.git")
        self.rerun_engine = os.path.join(work, name + "-rerun-engine")
        make_repo(tree, self.rerun_engine, f"https://example.com/bench/{name}-rerun-engine.git")
        self.toggle_file = os.path.join(self.changing, toggle_file)
        self.variants = variants
        self.flip = 0

    def toggle(self):
        self.flip ^= 1
        with open(self.toggle_file, "w") as f:
            f.write(self.variants[self.flip])


def generated(kind, n, work):
    sleep = 10 if kind == "timed" else 0
    name = f"{kind}{n}"
    tree = os.path.join(work, name + "-gen")
    subprocess.run([PY, os.path.join(ROOT, "bench", "e2e", "gen_suite.py"), tree, "--tests", str(n), "--modules",
                    str(max(1, (n + 9) // 10)), "--sleep-ms", str(sleep)], check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(os.path.join(tree, ".git"))
    rel = os.path.join("app", "m000.py")
    with open(os.path.join(tree, rel)) as f:
        base = f.read()
    changed = base.replace("total += (x * i) % 7", "total += (x * i) % 7 + 0")
    assert changed != base, "gen_suite.py's project function changed shape"
    return Suite(name, tree, n, sleep, rel, [base, changed], work)


def project(name, work):
    base = os.path.join(PROJECTS, name, "base")
    first = sorted(os.listdir(os.path.join(PROJECTS, name, "commits")))[0]
    commit = os.path.join(PROJECTS, name, "commits", first)
    rel = None
    for dirpath, _, files in os.walk(commit):
        for f in files:
            path = os.path.relpath(os.path.join(dirpath, f), commit)
            if f.endswith(".py") and os.path.exists(os.path.join(base, path)):
                rel = path
                break
        if rel:
            break
    with open(os.path.join(base, rel)) as f:
        a = f.read()
    with open(os.path.join(commit, rel)) as f:
        b = f.read()
    n = count_tests(base)
    return Suite(name, base, n, 0, rel, [a, b], work)


# The function whose body a Debian suite's changing checkout toggles: (file, text, replacement).
REAL_TOGGLE = {
    "toolz": ("toolz/functoolz.py", '    3\n    """\n    return x\n', '    3\n    """\n    x = x\n    return x\n'),
    "simplejson": ("simplejson/decoder.py", "        obj, end = self.raw_decode(s)\n",
                   "        obj, end = self.raw_decode(s)\n        end = end\n"),
}


def real(name, work):
    sys.path.insert(0, os.path.join(ROOT, "e2e", "recall"))
    import recall

    tree = os.path.join(work, name + "-src")
    spec = recall.copy_real(name, tree)
    rel, old, new = REAL_TOGGLE[name]
    with open(os.path.join(tree, rel)) as f:
        base = f.read()
    assert old in base, f"{rel} changed shape"
    changed = base.replace(old, new, 1)
    return Suite(name, tree, count_tests(tree, spec["args"]), 0, rel, [base, changed], work, spec["args"])


def sample(work):
    """The bundled sample (examples/shop); its changing checkout toggles the tax rule."""
    tree = os.path.join(ROOT, "examples", "shop")
    rel = os.path.join("shop", "pricing.py")
    with open(os.path.join(tree, rel)) as f:
        base = f.read()
    old = "    return (cents * percent + 50) // 100\n"
    assert old in base, f"{rel} changed shape"
    changed = base.replace(old, "    rounded = (cents * percent + 50) // 100\n    return rounded\n")
    clean = os.path.join(work, "shop-src")
    shutil.copytree(tree, clean, ignore=shutil.ignore_patterns("changes", "__pycache__", ".pytest_cache"))
    return Suite("sample", clean, count_tests(clean), 0, rel, [base, changed], work)


def count_tests(tree, args=()):
    out = subprocess.run([PY, "-m", "pytest", "-q", "--collect-only", "-p", "no:cacheprovider", *args], cwd=tree,
                         capture_output=True, text=True).stdout
    m = re.search(r"(\d+) tests? collected", out)
    return int(m.group(1)) if m else 0


def setup(build, work):
    tag = subprocess.run([PY, "-c", 'import sys; print("cp%d%d" % sys.version_info[:2])'], capture_output=True,
                         text=True, check=True).stdout.strip()
    d = os.path.join(build, "py", "j4", tag)
    so = [f for f in os.listdir(d) if f.startswith("j4.cpython-") and f.endswith(".so")] if os.path.isdir(d) else []
    if not so:
        sys.exit(f"no extension module for {tag} in {d}")
    venv = os.path.join(work, "venv")
    subprocess.run([PY, "-m", "venv", "--system-site-packages", venv], check=True)
    wheel = subprocess.run([PY, os.path.join(ROOT, "scripts", "build_wheel.py"), "--module", os.path.join(d, so[0]),
                            "--out", os.path.join(work, "wheel")], capture_output=True, text=True,
                           check=True).stdout.strip().splitlines()[-1]
    subprocess.run([os.path.join(venv, "bin", "python"), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    "--no-index", "--no-deps", wheel], check=True)
    home = os.path.join(work, "home")
    os.makedirs(home)
    subprocess.run([PY, os.path.join(ROOT, "e2e", "vorn_runs.py"), "daemon-yaml", home], check=True)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("VORN", "PYTEST", "COVERAGE", "GITHUB_", "CI", "GITLAB_", "BUILDKITE"))}
    env.pop("PYTHONPATH", None)
    # No bytecode written by any command (as suite_runs.sh): a .pyc file that one command
    # writes into the project is a changed input to the next engine run.
    env.update(HOME=home, PYTHONDONTWRITEBYTECODE="1",
               PATH=f"{os.path.join(venv, 'bin')}:{os.path.dirname(QK)}:{env.get('PATH', '')}")
    return os.path.join(venv, "bin", "python"), env


def commands(suite, vpy, workers):
    plain = [PY, "-m", "pytest", "-q", "-p", "no:cacheprovider"]
    vorn = [vpy, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--vorn"]
    cmds = [("plain", suite.same, plain), ("collect", suite.same, plain + ["--collect-only"])]
    cmds += [(f"xdist-{n}", suite.same, plain + ["-n", str(n)]) for n in workers]
    cmds += [("vorn-1", suite.same, vorn + ["--vorn-workers", "1"])]
    cmds += [(f"vorn-{n}", suite.same, vorn + ["--vorn-workers", str(n)]) for n in workers]
    cmds += [("nochange", suite.rerun, vorn + ["--vorn-workers", "1", "--vorn-skip-redundant"]),
             # the same through the engine's whole start (VORN_FAST=0: no verdict taken before it)
             ("nochange-engine", suite.rerun_engine,
              ["env", "VORN_FAST=0"] + vorn + ["--vorn-workers", "1", "--vorn-skip-redundant"]),
             ("onechange", suite.changing, vorn + ["--vorn-workers", "1", "--vorn-skip-redundant"])]
    return [(name, cwd, cmd + suite.args) for name, cwd, cmd in cmds]


def run(cmd, cwd, env, out):
    subprocess.run([PY, "-c", WRAP, out] + cmd, cwd=cwd, env=env, check=True)
    with open(out) as f:
        wall, rss, rc = f.read().split()
    with open(out + ".log", errors="replace") as f:
        text = ANSI.sub("", f.read())
    # pytest's closing line: "N passed, M failed … in 1.23s"
    summary = [line for line in text.splitlines() if SUMMARY.search(line)]
    last = summary[-1] if summary else ""
    ran = sum(int(x) for x in PASSED.findall(last)) + sum(int(x) for x in FAILED.findall(last))
    return float(wall), int(rss), int(rc), ran, text


def spread(values):
    if not values:
        return "-"
    return f"{statistics.median(values):.2f} [{min(values):.2f}, {max(values):.2f}]"


def own_home(env, work, name):
    """The environment of runs with a HOME (and so a daemon) of their own."""
    home = os.path.join(work, name)
    if not os.path.isdir(home):
        os.makedirs(home)
        subprocess.run([PY, os.path.join(ROOT, "e2e", "vorn_runs.py"), "daemon-yaml", home], check=True)
    return dict(env, HOME=home)


def bench_suite(suite, vpy, env, workers, rounds, work):
    cmds = commands(suite, vpy, workers)
    # The no-change rerun on services of its own: a job of another command in between (every
    # round has several) saves a baseline into the shared store, and a verdict taken before the
    # engine's start stands only on a store no other job changed since.
    envs = {"nochange": own_home(env, work, "home-rerun")}
    # Seeding: the baselines of the checkouts, the daemon, the caches; the no-change rerun
    # twice (the first runs every test, the second selects nothing and leaves its verdict).
    for name, cwd, cmd in cmds + [c for c in cmds if c[0].startswith("nochange")]:
        wall, _, rc, ran, text = run(cmd, cwd, envs.get(name, env), os.path.join(work, f"{suite.name}.seed.{name}"))
        if rc not in (0, 1, 5):
            sys.exit(f"{suite.name}: {name} failed (exit {rc}):\n{text[-3000:]}")
    res = {name: [] for name, _, _ in cmds}
    for r in range(rounds):
        suite.toggle()
        for name, cwd, cmd in cmds:
            res[name].append(run(cmd, cwd, envs.get(name, env), os.path.join(work, f"{suite.name}.{r}.{name}"))[:4])
    ratio = {}

    def per_round(f):
        return [f(i) for i in range(rounds)]

    wall = {k: [x[0] for x in v] for k, v in res.items()}
    rss = {k: [x[1] for x in v] for k, v in res.items()}
    ratio["vorn-1 / plain"] = per_round(lambda i: wall["vorn-1"][i] / wall["plain"][i])
    for n in workers:
        ratio[f"vorn-{n} / xdist-{n}"] = per_round(lambda i, n=n: wall[f"vorn-{n}"][i] / wall[f"xdist-{n}"][i])
    ratio["nochange / collect"] = per_round(lambda i: wall["nochange"][i] / wall["collect"][i])
    ratio["nochange-engine / collect"] = per_round(lambda i: wall["nochange-engine"][i] / wall["collect"][i])
    selected = [x[3] for x in res["onechange"]]

    def one(i):
        per_test = max(wall["plain"][i] - wall["collect"][i], 0) / max(suite.n_tests, 1)
        return wall["onechange"][i] / (wall["collect"][i] + selected[i] * per_test)

    ratio["onechange / (collect + own)"] = per_round(one)
    for k in rss:
        if k not in ("plain", "collect"):
            ratio[f"peak rss {k} / plain"] = per_round(lambda i, k=k: rss[k][i] / rss["plain"][i])
    lines = [f"== {suite.name}: {suite.n_tests} tests, {rounds} rounds; medians (s) "
             + ", ".join(f"{k} {statistics.median(v):.2f}" for k, v in wall.items())
             + f"; nochange ran {[x[3] for x in res['nochange']]}, onechange ran {selected}"]
    lines += [f"  {k:<30} {spread(v)}" for k, v in ratio.items()]
    return "\n".join(lines), {"wall": wall, "rss_kb": rss, "ratios": ratio, "onechange_ran": selected}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--sizes", default="500,5000,20000")
    ap.add_argument("--kinds", default="trivial,timed")
    ap.add_argument("--workers", default="4,8")
    ap.add_argument("--projects", default="shapes,plugins,webapp")
    ap.add_argument("--no-projects", action="store_true")
    ap.add_argument("--real", default="", help="Debian-shipped suites of e2e/recall/recall.py, e.g. toolz,simplejson")
    ap.add_argument("--sample", action="store_true", help="also the bundled sample (examples/shop)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--json", help="also write every measurement here")
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="vorn-compare.")
    vpy, env = setup(os.path.abspath(a.build), work)
    workers = [int(x) for x in a.workers.split(",") if x]
    out = {}
    try:
        print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores, "
              f"load before: {open('/proc/loadavg').read().strip()}", flush=True)
        suites = [(k, int(n)) for k in a.kinds.split(",") if k for n in a.sizes.split(",") if n]
        for kind, n in suites:
            text, data = bench_suite(generated(kind, n, work), vpy, env, workers, a.rounds, work)
            print(text, flush=True)
            out[f"{kind}{n}"] = data
        for name in [p for p in a.real.split(",") if p]:
            text, data = bench_suite(real(name, work), vpy, env, workers, a.rounds, work)
            print(text, flush=True)
            out[name] = data
        if a.sample:
            text, data = bench_suite(sample(work), vpy, env, workers, a.rounds, work)
            print(text, flush=True)
            out["sample"] = data
        if not a.no_projects:
            for name in [p for p in a.projects.split(",") if p]:
                text, data = bench_suite(project(name, work), vpy, env, workers, a.rounds, work)
                print(text, flush=True)
                out[name] = data
        print(f"load after: {open('/proc/loadavg').read().strip()}")
        if a.json:
            with open(a.json, "w") as f:
                json.dump(out, f, indent=1)
    finally:
        clean_up(env, work, a.keep)


def clean_up(env, work, keep):
    """Stops the daemons of the runs' HOMEs and removes the work folder (unless kept)."""
    for home in [env["HOME"]] + [os.path.join(work, n) for n in os.listdir(work) if n.startswith("home-")]:
        subprocess.run([QK, "daemon", "down"], env=dict(env, HOME=home, PATH=os.environ.get("PATH", "")),
                       capture_output=True)
    if keep:
        print(f"kept {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
