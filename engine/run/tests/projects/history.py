"""Selection-safety histories: each project here is a `base/` tree and `commits/NN-<kind>/`
(files to write, a `DELETE` list, a `FLIPS` list of the tests whose outcome the commit
flips, an optional `BRANCH` name). This script makes the history a Git repository with the
git CLI (fixed dates, a temporary directory), runs pytest over the whole project at every
commit (ground truth; each failing test once more alone) under the coverage stand-in, and
checks:

- every commit flips exactly the tests its `FLIPS` lists, and a failure holds alone;
- the stand-in's record of the previous commit observes, for every flipped test, a file
  the commit changed (the lines it ran, the files it opened, or collection), so a selection
  over that record can never leave the test out.

Usage: history.py [--keep DIR [--cache DIR]] PROJECT...   (exit status 1 on any failure)

With --cache (default: $VORN_HISTORY_CACHE), a history built without a fault is kept there
under a digest of everything that goes into it, and a later --keep of the same history copies
it instead of running pytest at every commit again: the test stages of one CI run (the
Release tree's, then the sanitizer tree's) build each history once.
"""

import argparse
import hashlib
import importlib.metadata
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
DATE = "2026-01-01T00:00:00+00:00"
RESULT = re.compile(r"^(\S+::\S+) (PASSED|FAILED|ERROR|SKIPPED|XFAIL|XPASS)\b")
CONTROL = {"FLIPS", "DELETE", "BRANCH"}


def git(repo, *args):
    env = dict(os.environ, GIT_AUTHOR_DATE=DATE, GIT_COMMITTER_DATE=DATE, GIT_AUTHOR_NAME="t",
               GIT_AUTHOR_EMAIL="t@example.com", GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.com",
               GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    return subprocess.run(["git", "-C", repo, *args], env=env, check=True, capture_output=True, text=True).stdout


def copy_tree(src, dst):
    for dirpath, _, files in os.walk(src):
        for name in files:
            if dirpath == src and name in CONTROL:
                continue
            rel = os.path.relpath(os.path.join(dirpath, name), src)
            os.makedirs(os.path.dirname(os.path.join(dst, rel)), exist_ok=True)
            shutil.copyfile(os.path.join(dirpath, name), os.path.join(dst, rel))


def read_list(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.strip() for line in f if line.strip()]


def pytest_run(repo, trace_out, *ids):
    env = dict(os.environ, PYTHONPATH=HERE, PYTHONDONTWRITEBYTECODE="1", VORN_TRACE_ROOT=repo,
               VORN_TRACE_OUT=trace_out or "")
    env.pop("PYTEST_ADDOPTS", None)
    cmd = [PYTHON, "-m", "pytest", "-p", "no:cacheprovider", "-p", "trace_plugin", "-rA", "-v", *ids]
    out = subprocess.run(cmd, cwd=repo, env=env, capture_output=True, text=True).stdout
    results = {}
    for line in out.splitlines():
        m = RESULT.match(line)
        if m:
            # a test with a failing teardown reports twice: the worse outcome holds
            if results.get(m.group(1)) not in ("FAILED", "ERROR"):
                results[m.group(1)] = m.group(2)
    return results, out


def observed_files(record):
    return set(record["lines"]) | set(record["opened"])


def file_level_selected(test, records, load, changed):
    """Selection over the stand-in's record at file granularity: a test is selected when it
    (or collection) observed a changed file, it has no record, or a conftest.py above it
    changed. Coarser than the engine's, so a miss here is a hole in the record."""
    rec = records.get(test)
    if rec is None:
        return True
    file_part = test.split("::")[0]
    for c in changed:
        if c.endswith("conftest.py") and file_part.startswith(os.path.dirname(c) + "/" if "/" in c else ""):
            return True
    return bool((observed_files(rec) | load) & changed)


def check_project(name, work):
    src = os.path.join(HERE, name)
    faults = []
    repo = os.path.join(work, "repo")
    os.makedirs(repo)
    git(repo, "init", "-q", "-b", "main")
    copy_tree(os.path.join(src, "base"), repo)
    git(repo, "add", "-A")
    git(repo, "commit", "-q", "-m", "base")
    trace = os.path.join(work, "trace-base.json")
    prev, _ = pytest_run(repo, trace)
    if not prev or any(r != "PASSED" for r in prev.values()):
        faults.append(f"{name} base: not every test passes: {prev}")
    for kind in sorted(os.listdir(os.path.join(src, "commits"))):
        cdir = os.path.join(src, "commits", kind)
        branch = read_list(os.path.join(cdir, "BRANCH"))
        if branch:
            git(repo, "checkout", "-q", "-B", branch[0])
        copy_tree(cdir, repo)
        for rel in read_list(os.path.join(cdir, "DELETE")):
            os.remove(os.path.join(repo, rel))
        git(repo, "add", "-A")
        git(repo, "commit", "-q", "--allow-empty", "-m", kind)
        changed = set(git(repo, "diff", "--name-only", "--no-renames", "HEAD~1", "HEAD").split())
        next_trace = os.path.join(work, f"trace-{kind}.json")
        now, out = pytest_run(repo, next_trace)
        flips = {t for t in now.keys() & prev.keys() if now[t] != prev[t]}
        want = set(read_list(os.path.join(cdir, "FLIPS")))
        if flips != want:
            faults.append(f"{name} {kind}: flipped {sorted(flips)}, expected {sorted(want)}\n{out}")
        for t, r in now.items():
            if r in ("FAILED", "ERROR") and (t in flips or t not in prev):
                alone, _ = pytest_run(repo, None, t)
                if alone.get(t) != r:
                    faults.append(f"{name} {kind}: {t} is {r} in the full run, {alone.get(t)} alone")
        with open(trace) as f:
            records = json.load(f)
        load = observed_files(records.get("program.load", {"lines": {}, "opened": []}))
        selected = {t for t in now if file_level_selected(t, records, load, changed)}
        # the gate: a test left out reuses its previous result, which must be the true one
        for t in sorted(now.keys() - selected):
            if prev.get(t) != now[t]:
                faults.append(f"{name} {kind}: missed {t} ({prev.get(t)} -> {now[t]}); changed {sorted(changed)};"
                              f" selected {sorted(selected)}")
        # collection never reads data files: a test flipped by one must have recorded opening it
        data = {c for c in changed if not c.endswith(".py")}
        for t in sorted(flips):
            if data and t in records and not observed_files(records[t]) & data:
                faults.append(f"{name} {kind}: {t} did not record opening {sorted(data)}")
        if not want and not (now.keys() - prev.keys()):
            # reported, not gated
            print(f"{name} {kind}: no test sees it; {len(now) - len(selected)}/{len(now)} skippable")
        else:
            print(f"{name} {kind}: flipped {sorted(flips)}, new {sorted(now.keys() - prev.keys())},"
                  f" {len(selected)}/{len(now)} selected")
        prev, trace = now, next_trace
    return faults


def digest(name):
    """What a built history depends on: its project's files, this script, the tracing plugin,
    the interpreter and pytest."""
    h = hashlib.sha256()
    h.update(f"{sys.version}\0{importlib.metadata.version('pytest')}\0".encode())
    files = [os.path.join(HERE, "history.py"), os.path.join(HERE, "trace_plugin.py")]
    for dirpath, dirs, names in os.walk(os.path.join(HERE, name)):
        dirs.sort()
        files += [os.path.join(dirpath, n) for n in sorted(names)]
    for path in files:
        h.update(os.path.relpath(path, HERE).encode() + b"\0")
        with open(path, "rb") as f:
            h.update(f.read())
        h.update(b"\0")
    return f"{name}-{h.hexdigest()[:24]}"


def from_cache(src, name, keep):
    """Copies the cached history src into keep; False when there is none."""
    if not os.path.isdir(src):
        return False
    shutil.copytree(src, keep, symlinks=True)
    print(f"{name}: built earlier, copied from {src}")
    return True


def to_cache(dest, name, work):
    """Publishes a history built without a fault as dest; a concurrent build of the same one
    may win."""
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    tmp = tempfile.mkdtemp(prefix=f".{name}-", dir=os.path.dirname(dest))
    try:
        shutil.copytree(work, os.path.join(tmp, "h"), symlinks=True)
        os.rename(os.path.join(tmp, "h"), dest)
    except OSError:
        pass  # another build of the same history is there already
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keep", help="build the histories here and keep them")
    ap.add_argument("--cache", default=os.environ.get("VORN_HISTORY_CACHE") or None,
                    help="reuse and keep faultless histories here (with --keep)")
    ap.add_argument("projects", nargs="+")
    args = ap.parse_args()
    faults = []
    for name in args.projects:
        keep = args.keep and os.path.join(args.keep, name)
        # the digest once: the project's files are read for it
        cached = keep and args.cache and os.path.join(args.cache, digest(name))
        if cached and from_cache(cached, name, keep):
            continue
        work = keep or tempfile.mkdtemp(prefix=f"vorn-history-{name}-")
        try:
            found = check_project(name, work)
            faults += found
            if cached and not found:
                to_cache(cached, name, work)
        finally:
            if not keep:
                shutil.rmtree(work, ignore_errors=True)
    for f in faults:
        print(f, file=sys.stderr)
    print(f"{len(args.projects)} project(s), {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
