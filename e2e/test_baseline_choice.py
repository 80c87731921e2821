"""Which stored job a run compares with: a new branch selects against its parent's job, with or
without the origin's HEAD recorded, off a feature branch or on a detached HEAD; a repository
with no commit yet selects by content as a folder outside Git does; and when no baseline is
found, every test runs with the reason saying why.

The bundled sample as in e2e/test_sample.py: one job (HOME, daemon, checkout) for the module,
its first run on `main` the baseline of what follows; each case commits one of the sample's
changes on a branch of its own and must run exactly the tests that change affects.
"""

import os
import re
import subprocess

import pytest

from test_sample import SAMPLE, Job, describe, expected

SECTION = re.compile(r"^=+ vorn: tests run and why =+\n((?:(?!=+ ).*\n)*)", re.M)


def section(out):
    m = SECTION.search(vorn_text(out))
    return m.group(1) if m else ""


def vorn_text(out):
    return re.sub(r"\x1b\[[0-9;]*m", "", out)


def commit_change(job, change, branch_args):
    if branch_args:
        job.git(*branch_args)
    job.git("apply", os.path.join(SAMPLE, "changes", change, "patch"))
    job.git("commit", "-q", "-am", change)


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    job = Job("/usr/bin/python3", str(tmp_path_factory.mktemp("job")))
    try:
        job.first = job.full_run()
        yield job
    finally:
        job.down()


def test_first_run_says_why_every_test_runs(job):
    rc, out, ran = job.first
    assert rc == 0 and set(ran) == job.collected, describe(out, ran)
    text = section(out)
    # every test the section lists has a reason, and the reason names the missing baseline
    assert text.count("    no baseline: no stored job of project") == len(job.collected), text


# (case, how the branch is made, the change committed on it). In order: each case starts where
# the one before left the checkout.
CASES = [
    ("branch off main, no origin HEAD", [("checkout", "-q", "-b", "feature")], "05-quote-handler"),
    ("branch off main, origin HEAD recorded",
     [("checkout", "-q", "main"), ("update-ref", "refs/remotes/origin/main", "main"),
      ("symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"),
      ("checkout", "-q", "-b", "other")], "03-vip-discount"),
    ("branch off a feature branch", [("checkout", "-q", "feature"), ("checkout", "-q", "-b", "feature-2")],
     "02-max-quantity"),
    ("detached HEAD", [("checkout", "-q", "--detach", "main")], "01-catalog-search"),
]


def test_new_branches_select_against_their_parent(job):
    job.first  # the baseline on main
    for name, steps, change in CASES:
        for step in steps:
            job.git(*step)
        commit_change(job, change, None)
        rc, out, ran = job.run()
        assert rc == 0, f"{name}\n" + describe(out, ran)
        assert set(ran) == expected(change), f"{name}: expected {sorted(expected(change))}\n" + describe(out, ran)
        assert "no baseline" not in section(out), f"{name}\n" + section(out)


def test_repository_without_commits_selects_by_content(tmp_path):
    job = Job("/usr/bin/python3", str(tmp_path))
    try:
        # the sample's files, no commit yet (`git init`, an origin, nothing committed)
        subprocess.run(["git", "update-ref", "-d", "HEAD"], cwd=job.repo, env=job.env, check=True)
        rc, out, ran = job.full_run()
        assert rc == 0 and set(ran) == job.collected, describe(out, ran)
        rc, out, ran = job.run()
        assert ran == {} and rc == 0, describe(out, ran)
        job.git("apply", os.path.join(SAMPLE, "changes", "03-vip-discount", "patch"))
        rc, out, ran = job.run()
        assert rc == 0 and set(ran) == expected("03-vip-discount"), describe(out, ran)
    finally:
        assert job.down() == [], "processes of the job still running after `qk daemon down`"
