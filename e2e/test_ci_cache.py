"""The engine's state folder as a CI cache: a job's `~/.vorn/local.env`, restored into a fresh
home on another checkout path (as a CI cache restores it, the daemon down between), serves a
pull request's job as it served the machine that made it: it selects exactly the tests the
change affects, also as another user. A checkout whose origin differs finds no baseline and
says why instead of looking like a change that affects everything.
"""

import os
import pwd
import shutil
import subprocess

import pytest

import vorn_runs
from test_baseline_choice import groups, section
from test_sample import SAMPLE, Job, describe, expected, stop_daemon

CHANGE = "01-catalog-search"


def restore(cache, home, owner=None):
    """The cached state folder into a fresh home."""
    os.makedirs(os.path.join(home, ".vorn"))
    shutil.copytree(cache, os.path.join(home, ".vorn", "local.env"), symlinks=True)
    if owner is not None:
        for root, dirs, files in os.walk(home):
            for name in [root, *(os.path.join(root, n) for n in dirs + files)]:
                os.lchown(name, owner.pw_uid, owner.pw_gid)


def checkout(source, dest, origin, env):
    subprocess.run(["git", "clone", "-q", source, dest], env=env, check=True)
    subprocess.run(["git", "remote", "set-url", "origin", origin], cwd=dest, env=env, check=True)
    subprocess.run(["git", "checkout", "-q", "-b", "pr-1"], cwd=dest, env=env, check=True)
    subprocess.run(["git", "apply", os.path.join(SAMPLE, "changes", CHANGE, "patch")], cwd=dest, env=env, check=True)
    subprocess.run(["git", "commit", "-q", "-am", CHANGE], cwd=dest, env=env, check=True)


@pytest.fixture(scope="module")
def cache(tmp_path_factory):
    """The state folder of a main-branch job, the daemon stopped (the job ended)."""
    job = Job("/usr/bin/python3", str(tmp_path_factory.mktemp("maker")))
    try:
        rc, out, ran = job.full_run()
        assert rc == 0, describe(out, ran)
    finally:
        job.down()
    return job


def run_in(job, home, repo, user=None):
    env = dict(job.env, HOME=home)
    cmd = [os.path.join(job.venv, "bin", "python"), "-m", "pytest", "--vorn", "--vorn-skip-redundant", "-rA",
           "-p", "no:cacheprovider"]
    kwargs = {}
    if user is not None:
        entry = pwd.getpwnam(user)

        def drop():
            os.setgroups([])
            os.setgid(entry.pw_gid)
            os.setuid(entry.pw_uid)
        kwargs["preexec_fn"] = drop
        env["USER"] = env["LOGNAME"] = user
    try:
        r = subprocess.run(cmd, cwd=repo, env=env, capture_output=True, text=True, timeout=300,
                           stdin=subprocess.DEVNULL, **kwargs)
    finally:
        stop_daemon(env, home)
    out = r.stdout + r.stderr
    return r.returncode, out, vorn_runs.tests_run(out)


def test_restored_state_selects_the_pull_requests_tests(cache, tmp_path):
    home = str(tmp_path / "ci-home")
    restore(os.path.join(cache.home, ".vorn", "local.env"), home)
    repo = str(tmp_path / "builds" / "team" / "shop")
    checkout(cache.repo, repo, vorn_runs.ORIGIN, cache.env)
    rc, out, ran = run_in(cache, home, repo)
    assert rc == 0 and set(ran) == expected(CHANGE), describe(out, ran)


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as another user")
def test_restored_state_serves_another_user(cache, tmp_path):
    import tempfile

    # under /tmp itself: pytest's own temporary folders are closed to other users
    base = tempfile.mkdtemp(dir="/tmp", prefix="vorn-ci-cache-")
    os.chmod(base, 0o755)
    nobody = pwd.getpwnam("nobody")
    home = os.path.join(base, "home")
    restore(os.path.join(cache.home, ".vorn", "local.env"), home, owner=nobody)
    repo = os.path.join(base, "checkout")
    checkout(cache.repo, repo, vorn_runs.ORIGIN, cache.env)
    for root, dirs, files in os.walk(base):
        for name in [root, *(os.path.join(root, n) for n in dirs + files)]:
            os.lchown(name, nobody.pw_uid, nobody.pw_gid)
    if subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "test", "-r",
                       os.path.join(cache.venv, "bin", "python")]).returncode != 0:
        pytest.skip("the build's environment is not readable by another user here")
    try:
        rc, out, ran = run_in(cache, home, repo, user="nobody")
        assert rc == 0 and set(ran) == expected(CHANGE), describe(out, ran)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def test_another_origin_finds_no_baseline_and_says_why(cache, tmp_path):
    home = str(tmp_path / "ci-home")
    restore(os.path.join(cache.home, ".vorn", "local.env"), home)
    repo = str(tmp_path / "fork" / "shop")
    checkout(cache.repo, repo, "https://example.invalid/someone/shop.git", cache.env)
    rc, out, ran = run_in(cache, home, repo)
    assert rc == 0 and set(ran) == cache.collected, describe(out, ran)
    why = [c for c in groups(out) if c.startswith("no baseline")]
    assert len(why) == 1 and "example.com/vorn/shop-sample" in why[0] and "origin" in why[0], section(out)
