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


from test_sample import SAMPLE, Job, describe, expected, job  # noqa: F401 (job: the module's fixture)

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


# The engine's own log lines: "00:00:00.698 master.t1   span   W target text"; at the default
# verbosity none below ERROR may reach the console.
ENGINE_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d+\s.*\s(?P<level>[TDIWEC])\s\S")
GROUP = re.compile(r"^(?P<n>\d+) tests?: (?P<cause>.+)$")


def groups(out):
    """{cause: number of tests} of the section at the default verbosity."""
    found = {}
    for line in section(out).splitlines():
        m = GROUP.match(line)
        if m:
            found[m.group("cause")] = int(m.group("n"))
    return found


def quiet_engine(out):
    return [line for line in vorn_text(out).splitlines()
            if (m := ENGINE_LINE.search(line)) and m.group("level") not in "EC"]


def test_first_run_says_why_every_test_runs(job):
    rc, out, ran = job.first
    assert rc == 0 and set(ran) == job.collected, describe(out, ran)
    # one cause for all of them: no baseline yet, said once, not once per test
    assert list(groups(out).items()) == [(f"no baseline: no stored job of project `{vorn_text_origin()}` yet",
                                          len(job.collected))], section(out)
    assert quiet_engine(out) == [], out[-3000:]
    # -v: every test listed, each with its reason
    rc, out = job.pytest("--vorn", "--vorn-no-baseline", "-v")
    assert rc == 0, out[-3000:]
    listed = [line for line in section(out).splitlines() if "::" in line and not line.startswith(" ")]
    assert set(listed) == job.collected, section(out)


def test_a_new_test_says_it_is_new(job):
    job.first
    path = os.path.join(job.repo, "tests", "test_new_one.py")
    with open(path, "w") as f:
        f.write("def test_new_one():\n    assert True\n")
    try:
        rc, out, ran = job.run()
        assert rc == 0 and set(ran) == {"tests/test_new_one.py::test_new_one"}, describe(out, ran)
        assert groups(out) == {"new test: no record in the baseline": 1}, section(out)
        assert quiet_engine(out) == [], out[-3000:]
    finally:
        os.unlink(path)
        job.run()


CHILDREN = """import os
import subprocess
import sys


def test_python_child():
    assert subprocess.run([sys.executable, "-c", "print(1)"], capture_output=True, text=True).stdout == "1\\n"


def test_uname_child():
    assert subprocess.run(["uname"], capture_output=True, text=True).returncode == 0


def test_shell_pipeline():
    assert os.system("printf x | cat >/dev/null") == 0
"""


def test_a_test_starting_a_python_child_says_why_it_runs(job):
    # A child interpreter the engine does not follow may run any code: its test runs on every
    # change and the section says so; `uname` and a shell pipeline of other programs run no
    # Python, so their tests run only when their own code changes.
    job.first
    path = os.path.join(job.repo, "tests", "test_children.py")
    with open(path, "w") as f:
        f.write(CHILDREN)
    try:
        job.run()  # their baseline
        job.git("apply", os.path.join(SAMPLE, "changes", "05-quote-handler", "patch"))
        rc, out, ran = job.run()
        assert rc == 0, describe(out, ran)
        assert set(ran) == expected("05-quote-handler") | {"tests/test_children.py::test_python_child"}, \
            describe(out, ran)
        started = "started a Python process whose code the engine does not follow (any change may affect it)"
        assert groups(out).get(started) == 1, section(out)
    finally:
        job.git("checkout", "-q", ".")
        os.unlink(path)
        job.run()


def vorn_text_origin():
    from vorn_runs import ORIGIN

    return ORIGIN.split("://", 1)[1].removesuffix(".git")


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
        assert not any(c.startswith("no baseline") for c in groups(out)), f"{name}\n" + section(out)
        assert quiet_engine(out) == [], f"{name}\n" + out[-3000:]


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
