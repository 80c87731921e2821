"""The engine's state folder as a CI cache: a job's `~/.vorn/local.env`, restored into a fresh
home on another checkout path (as a CI cache restores it, the daemon down between), serves a
pull request's job as it served the machine that made it: it selects exactly the tests the
change affects, also as another user. A checkout whose origin differs finds no baseline and
says why instead of looking like a change that affects everything.
"""

import os
import pwd
import re
import shutil
import subprocess

import pytest

import vorn_runs
from test_baseline_choice import groups, section
from test_sample import QK, ROOT, SAMPLE, Job, describe, expected, stop_daemon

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


def readme_gitlab_job():
    """The GitLab CI job of the README's section "With the CI's cache", as written."""
    import yaml

    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    section = re.search(r"^### With the CI's cache\n(.*?)(?=^#+ )", text, re.M | re.S).group(1)
    blocks = [b for b in re.findall(r"^```yaml\n(.*?)^```", section, re.M | re.S) if "fallback_keys" in b]
    assert len(blocks) == 1, section
    [job] = yaml.safe_load(blocks[0]).values()
    return job


def expand(text, env):
    return re.sub(r"\$(\w+)", lambda m: env[m.group(1)], text)


def gitlab_job(job, cache, env, home, repo):
    """One GitLab job on a runner with a fresh HOME: the cache restored from the first key that
    has it (the job's, then the fallbacks), the script and after_script run in a shell, the
    cache saved under the job's key. Returns (exit status of the script, its output)."""
    keys = [expand(job["cache"]["key"], env)] + [expand(k, env) for k in job["cache"].get("fallback_keys", [])]
    hit = next((k for k in keys if k in cache), None)
    if hit is not None:
        for path in job["cache"]["paths"]:
            shutil.copytree(os.path.join(cache[hit], path), os.path.join(repo, path), symlinks=True)
    env = dict(env, HOME=home)
    try:
        r = subprocess.run(["bash", "-ec", "\n".join(job["script"])], cwd=repo, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=300, stdin=subprocess.DEVNULL)
        after = subprocess.run(["bash", "-ec", "\n".join(job["after_script"])], cwd=repo, env=env,
                               capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
        assert after.returncode == 0, after.stdout + after.stderr
    finally:
        stop_daemon(env, home)
    saved = os.path.join(os.path.dirname(home), "cache-upload")
    for path in job["cache"]["paths"]:
        shutil.copytree(os.path.join(repo, path), os.path.join(saved, path), symlinks=True)
    cache[keys[0]] = saved
    return r.returncode, r.stdout


def test_readme_gitlab_cache_steps_as_written(cache, tmp_path):
    """The README's GitLab job, followed word for word on two runners (another HOME and
    checkout path each): main's job fills its cache key, and a pull request's first job,
    falling back to main's key, selects the tests its change affects."""
    job = readme_gitlab_job()
    ci = {"CI_PIPELINE_ID": "7", "CI_JOB_NAME": "test", "CI_PROJECT_PATH": "vorn/shop-sample",
          "CI_REPOSITORY_URL": vorn_runs.ORIGIN, "CI_DEFAULT_BRANCH": "main",
          "PYTEST_ADDOPTS": "-rA -p no:cacheprovider"}  # the summary this harness reads
    store = {}
    main_repo = str(tmp_path / "r1" / "builds" / "shop")
    subprocess.run(["git", "clone", "-q", cache.repo, main_repo], env=cache.env, check=True)
    subprocess.run(["git", "remote", "set-url", "origin", vorn_runs.ORIGIN], cwd=main_repo, env=cache.env, check=True)
    sha = subprocess.run(["git", "rev-parse", "HEAD"], cwd=main_repo, env=cache.env, check=True, capture_output=True,
                         text=True).stdout.strip()
    home = str(tmp_path / "r1" / "home")
    vorn_runs.write_daemon_yaml(home)  # the runner's own ports (tests share this machine)
    env = dict(cache.env, **ci, CI_JOB_ID="71", CI_COMMIT_REF_SLUG="main", CI_COMMIT_BRANCH="main", CI_COMMIT_SHA=sha)
    rc, out = gitlab_job(job, store, env, home, main_repo)
    ran = vorn_runs.tests_run(out)
    assert rc == 0 and set(ran) == cache.collected, describe(out, ran)
    assert list(store) == ["vorn-main"], store

    pr_repo = str(tmp_path / "r2" / "another" / "path" / "shop")
    checkout(cache.repo, pr_repo, vorn_runs.ORIGIN, cache.env)
    head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=pr_repo, env=cache.env, check=True, capture_output=True,
                          text=True).stdout.strip()
    env = dict(cache.env, **ci, CI_JOB_ID="81", CI_COMMIT_REF_SLUG="pr-1", CI_MERGE_REQUEST_SOURCE_BRANCH_NAME="pr-1",
               CI_MERGE_REQUEST_TARGET_BRANCH_NAME="main", CI_MERGE_REQUEST_DIFF_BASE_SHA=sha, CI_COMMIT_SHA=head)
    home = str(tmp_path / "r2" / "home")
    os.makedirs(home)
    rc, out = gitlab_job(job, store, env, home, pr_repo)
    ran = vorn_runs.tests_run(out)
    assert rc == 0 and set(ran) == expected(CHANGE), describe(out, ran)
    assert sorted(store) == ["vorn-main", "vorn-pr-1"], store


def readme_github_steps():
    """The GitHub Actions steps of the README's section "With the CI's cache", as written."""
    import yaml

    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    section = re.search(r"^### With the CI's cache\n(.*?)(?=^#+ )", text, re.M | re.S).group(1)
    blocks = [b for b in re.findall(r"^```yaml\n(.*?)^```", section, re.M | re.S) if "actions/cache/restore" in b]
    assert len(blocks) == 1, section
    return yaml.safe_load(blocks[0])


def github_job(steps, store, context, env, home, repo):
    """One GitHub Actions job on a runner with a fresh HOME, as the runner runs the steps: the
    cache actions by their keys (an exact key, else the newest key with a restore prefix; a
    key is saved once), each `run` in a shell of its own with $GITHUB_PATH's folders in front
    of PATH, a step after a failed one only with `if: always()`. Returns (failed, output)."""
    def expr(text):
        return re.sub(r"\$\{\{\s*(.*?)\s*\}\}",
                      lambda m: next((context[n.strip()] for n in m.group(1).split("||") if context[n.strip()]), ""),
                      text)

    def path_of(step):
        return os.path.join(home, step["with"]["path"][2:]) if step["with"]["path"].startswith("~/") \
            else step["with"]["path"]

    github_path = os.path.join(os.path.dirname(home), "github-path")
    open(github_path, "w").close()
    failed, out = False, ""
    try:
        for step in steps:
            if failed and step.get("if") != "always()":
                continue
            if step.get("uses", "").startswith("actions/cache/restore@"):
                key = expr(step["with"]["key"])
                hit = key if key in store else None
                for prefix in [expr(p) for p in step["with"].get("restore-keys", "").split()] if hit is None else []:
                    found = sorted((seq, k) for k, (seq, _) in store.items() if k.startswith(prefix))
                    if found:
                        hit = found[-1][1]
                        break
                if hit is not None:
                    shutil.copytree(store[hit][1], path_of(step), symlinks=True)
            elif step.get("uses", "").startswith("actions/cache/save@"):
                key = expr(step["with"]["key"])
                if key not in store:
                    saved = os.path.join(os.path.dirname(home), "cache-upload")
                    shutil.copytree(path_of(step), saved, symlinks=True)
                    store[key] = (len(store), saved)
            else:
                with open(github_path) as f:
                    front = [line.strip() for line in f if line.strip()]
                path = os.pathsep.join(front[::-1] + [env["PATH"]])
                r = subprocess.run(["bash", "-e", "-c", step["run"]], cwd=repo, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, timeout=300, stdin=subprocess.DEVNULL,
                                   env=dict(env, HOME=home, PATH=path, GITHUB_PATH=github_path))
                out += f"--- {step['run']}\n{r.stdout}"
                failed |= r.returncode != 0
    finally:
        stop_daemon(env, home)
    return failed, out


def test_readme_github_cache_steps_as_written(cache, tmp_path):
    """The README's GitHub Actions steps, followed word for word on two runners (qk where the
    steps say, not on the runner's PATH): main's job saves the state folder, and a pull
    request's first job restores it by main's key prefix and selects the tests its change
    affects."""
    steps = readme_github_steps()
    env = dict(cache.env, PATH=os.pathsep.join(p for p in cache.env["PATH"].split(os.pathsep)
                                                if p != os.path.dirname(QK)),
               PYTEST_ADDOPTS="-rA -p no:cacheprovider")  # the summary this harness reads
    store = {}

    def runner(name, repo):
        # the runner's checkout has the engine where the steps look for it
        os.makedirs(os.path.join(repo, "vorn", "target", "release"))
        os.symlink(QK, os.path.join(repo, "vorn", "target", "release", "qk"))
        with open(os.path.join(repo, ".git", "info", "exclude"), "a") as f:
            f.write("vorn/\n")
        return str(tmp_path / name / "home")

    main_repo = str(tmp_path / "r1" / "work" / "shop")
    subprocess.run(["git", "clone", "-q", cache.repo, main_repo], env=cache.env, check=True)
    subprocess.run(["git", "remote", "set-url", "origin", vorn_runs.ORIGIN], cwd=main_repo, env=cache.env, check=True)
    home = runner("r1", main_repo)
    vorn_runs.write_daemon_yaml(home)  # the runner's own ports (tests share this machine)
    failed, out = github_job(steps, store, {"github.head_ref": "", "github.ref_name": "main", "github.run_id": "11"},
                             env, home, main_repo)
    ran = vorn_runs.tests_run(out)
    assert not failed and set(ran) == cache.collected, describe(out, ran)
    assert list(store) == ["vorn-main-11"], store

    pr_repo = str(tmp_path / "r2" / "elsewhere" / "shop")
    checkout(cache.repo, pr_repo, vorn_runs.ORIGIN, cache.env)
    home = runner("r2", pr_repo)
    failed, out = github_job(steps, store, {"github.head_ref": "pr-1", "github.ref_name": "1/merge",
                                            "github.run_id": "12"}, env, home, pr_repo)
    ran = vorn_runs.tests_run(out)
    assert not failed and set(ran) == expected(CHANGE), describe(out, ran)
    assert sorted(store) == ["vorn-main-11", "vorn-pr-1-12"], store
