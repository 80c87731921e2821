"""The bundled sample (examples/shop) through `pytest --vorn`: the engine's whole job, checked
against the ground truth of plain pytest (each change's expected_selected.txt, which
test_sample_truth.py checks).

Uses the Release build in $VORN_BUILD_DIR (default build/release): the vorn wheel around its
extension module is installed into build/venv/cp3XX. Each job has a HOME of its own whose
daemon.yaml names free ports; the engine starts the daemon, `qk daemon down` stops it, and no
process started with that HOME may outlive the job. While this build cannot run a job yet, the
tests skip with the line in which the run says so.
"""

import glob
import os
import re
import subprocess
import sys
import time
import warnings

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vorn_runs  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(ROOT, "examples", "shop")
BUILD = os.environ.get("VORN_BUILD_DIR", os.path.join(ROOT, "build", "release"))
QK = os.path.join(ROOT, "target", "release", "qk")
CHANGES = sorted(d for d in os.listdir(os.path.join(SAMPLE, "changes")))
PYENV = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
# A bound against hangs, not a performance claim; after one hang the job's later runs fail at once.
RUN_TIMEOUT = 300


def expected(change):
    with open(os.path.join(SAMPLE, "changes", change, "expected_selected.txt")) as f:
        return {line.strip() for line in f if line.strip()}


def module_of(tag):
    found = glob.glob(os.path.join(BUILD, "py", "j4", tag, "j4.cpython-*.so"))
    return found[0] if found else None


def processes_with(marker):
    """Pids of our processes whose environment holds marker (HOME=<the job's home>)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    with open(f"/proc/{entry}/stat") as s:
                        if s.read().rsplit(")", 1)[1].split()[0] != "Z":
                            pids.append(int(entry))
        except OSError:
            pass
    return pids


class Job:
    """The sample as a git repository, run by one interpreter's vorn install in a HOME of its own."""

    def __init__(self, python, work):
        self.tag = subprocess.run([python, "-c", 'import sys; print("cp%d%d" % sys.version_info[:2])'],
                                  capture_output=True, text=True, check=True).stdout.strip()
        so = module_of(self.tag)
        if so is None:
            pytest.skip(f"no extension module for {self.tag} in {BUILD}")
        r = subprocess.run(["bash", os.path.join(ROOT, "py", "j4", "tests", "install_wheel.sh"), python, so,
                            os.path.join(BUILD, "py", "j4", "wheels", self.tag)], capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        self.venv = os.path.join(ROOT, "build", "venv", self.tag)
        self.home = os.path.join(work, "home")
        self.repo = os.path.join(work, "shop")
        os.makedirs(self.home)
        vorn_runs.write_daemon_yaml(self.home)
        vorn_runs.prepare(SAMPLE, self.repo)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("VORN", "PYTEST", "COVERAGE")) and k not in ("BAGGAGE", "PYTHONPATH")}
        self.env.update(vorn_runs.GIT_ENV, HOME=self.home, PYTHONDONTWRITEBYTECODE="1",
                        PATH=os.pathsep.join([os.path.join(self.venv, "bin"), os.path.dirname(QK),
                                              self.env.get("PATH", "")]))
        self.collected = None
        self.hung = None

    def pytest(self, *args):
        if self.hung:
            pytest.fail(f"an earlier run of this job hung: {self.hung}")
        cmd = [os.path.join(self.venv, "bin", "python"), "-m", "pytest", *args, "-p", "no:cacheprovider"]
        try:
            r = subprocess.run(cmd, cwd=self.repo, env=self.env, capture_output=True, text=True, timeout=RUN_TIMEOUT,
                               stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as e:
            self.hung = f"{' '.join(args)} ran over {RUN_TIMEOUT}s"
            out = (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
            pytest.fail(f"{self.hung}\n--- output:\n{out[-6000:]}")
        return r.returncode, r.stdout + r.stderr

    def run(self):
        """(exit status, output, {test: outcome} of the tests that ran)."""
        rc, out = self.pytest("--vorn", "--vorn-skip-redundant", "-rA")
        return rc, out, vorn_runs.tests_run(out)

    def full_run(self):
        """The first run; skips while this build cannot run a job."""
        rc, out = self.pytest("--collect-only", "-q")
        assert rc == 0, out
        self.collected = {line for line in out.splitlines() if "::" in line}
        rc, out, ran = self.run()
        reason = vorn_runs.not_yet(out)
        if reason is not None:
            pytest.skip(f"this build cannot run a job yet: {reason}")
        return rc, out, ran

    def git(self, *args):
        subprocess.run(["git", *args], cwd=self.repo, env=self.env, check=True, capture_output=True)

    def down(self):
        return stop_daemon(self.env, self.home)


def stop_daemon(env, home):
    """`qk daemon down` in that HOME; returns the processes started with that HOME still alive
    after a generous wait (and kills them, so the machine keeps nothing)."""
    subprocess.run([QK, "daemon", "down"], env=env, capture_output=True, timeout=60)
    marker = b"HOME=" + home.encode()
    deadline = time.monotonic() + 30
    while processes_with(marker) and time.monotonic() < deadline:
        time.sleep(0.2)
    left = processes_with(marker)
    for pid in left:
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    return left


def describe(out, ran):
    return f"tests run: {sorted(ran)}\n--- output:\n{out[-6000:]}"


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    job = Job("/usr/bin/python3", str(tmp_path_factory.mktemp("job")))
    try:
        job.first = job.full_run()
        yield job
    finally:
        job.left = job.down()


def test_full_run_runs_every_test(job):
    rc, out, ran = job.first
    assert rc == 0, describe(out, ran)
    assert set(ran) == job.collected and set(ran.values()) == {"PASSED"}, describe(out, ran)


def test_no_change_runs_nothing(job):
    rc, out, ran = job.run()
    assert ran == {} and rc in (0, 5), describe(out, ran)


@pytest.fixture(scope="module")
def changes(job):
    """Each change applied, then reverted, in order: {change: (plain pytest's failures with the
    change, the run with it, the run after the revert)}, each run (exit, output, tests run)."""
    done = {}
    for change in CHANGES:
        job.git("apply", os.path.join(SAMPLE, "changes", change, "patch"))
        try:
            _, out = job.pytest("-q", "-rA")
            plain_failed = {t for t, outcome in vorn_runs.tests_run(out).items() if outcome != "PASSED"}
            applied = job.run()
        finally:
            job.git("checkout", "--", ".")
        done[change] = (plain_failed, applied, job.run())
    return done


def over_selected(change, label, ran):
    """Tests run beyond expected_selected.txt: safe but slower, so reported, not failed."""
    extra = sorted(set(ran) - expected(change))
    if extra:
        warnings.warn(f"{change} ({label}) ran {len(extra)} test(s) beyond the {len(expected(change))} "
                      f"it affects: {extra}", stacklevel=2)


@pytest.mark.parametrize("change", CHANGES)
def test_change_runs_the_tests_it_affects(changes, change):
    """The change, then its revert, each run every test of expected_selected.txt (skipping one
    of them is the fault that matters); more than those is reported as a warning."""
    _, (rc, out, ran), (rc2, out2, ran2) = changes[change]
    missed = sorted(expected(change) - set(ran))
    assert not missed, f"not run: {missed}\n" + describe(out, ran)
    missed = sorted(expected(change) - set(ran2))
    assert not missed, f"not run after the revert: {missed}\n" + describe(out2, ran2)
    over_selected(change, "applied", ran)
    over_selected(change, "reverted", ran2)


@pytest.mark.parametrize("change", CHANGES)
def test_change_runs_every_test_it_breaks(changes, change):
    """Whatever plain pytest fails with the change runs, and fails, under the engine too."""
    plain_failed, (rc, out, ran), _ = changes[change]
    assert {t for t, outcome in ran.items() if outcome != "PASSED"} == plain_failed, describe(out, ran)
    assert rc == (1 if plain_failed else 0), describe(out, ran)


def test_breaking_change_and_its_revert(changes):
    """The change that breaks two tests: exit 1 with pytest's assertion messages; reverted, both
    run again, for having failed in the baseline, and pass."""
    [(plain_failed, (rc, out, ran), (rc2, out2, ran2))] = [c for c in changes.values() if c[0]]
    assert len(plain_failed) == 2 and rc == 1, describe(out, ran)
    assert "assert 'total: 0.00' == 'total 0.00'" in out, describe(out, ran)
    assert rc2 == 0 and all(ran2.get(t) == "PASSED" for t in plain_failed), describe(out2, ran2)
    assert "Test failed in baseline" in out2, describe(out2, ran2)


def test_no_process_left(job):
    assert job.down() == [], "processes of the job still running after `qk daemon down`"


def other_interpreters():
    found = []
    for minor in (10, 12, 13):
        for python in sorted(glob.glob(os.path.join(PYENV, "versions", f"3.{minor}.*", "bin", "python3"))):
            found.append(pytest.param(python, id=f"3.{minor}"))
            break
    return found


SUMMARY = re.compile(r"^=+ (\d+ passed) in [\d.]+s =+$")


def test_first_run_through_a_pipe_prints_its_summary(tmp_path):
    """stdout a pipe and Python's own buffering (no PYTHONUNBUFFERED), as CI logs and `| tee`
    have it: the closing line is still in the buffer when pytest's capture stops, and must
    reach the console, not the engine's terminal that ended with the run."""
    job = Job("/usr/bin/python3", str(tmp_path))
    job.env.pop("PYTHONUNBUFFERED", None)
    try:
        rc, out, ran = job.full_run()
        summaries = [m.group(1) for m in map(SUMMARY.match, vorn_runs.ANSI.sub("", out).splitlines()) if m]
        assert rc == 0 and summaries == [f"{len(job.collected)} passed"], describe(out, ran)
        assert "Exception ignored" not in out, describe(out, ran)
    finally:
        left = job.down()
    assert left == [], "processes of the job still running after `qk daemon down`"


@pytest.mark.parametrize("python", other_interpreters())
def test_full_run_on_other_interpreters(python, tmp_path):
    job = Job(python, str(tmp_path))
    try:
        rc, out, ran = job.full_run()
        assert rc == 0 and set(ran) == job.collected, describe(out, ran)
    finally:
        left = job.down()
    assert left == [], "processes of the job still running after `qk daemon down`"


def test_sample_run_script(tmp_path):
    """The README's main command, in a HOME of its own."""
    home = str(tmp_path)
    vorn_runs.write_daemon_yaml(home)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VORN", "PYTEST")) and k != "BAGGAGE"}
    env.update(HOME=home, CCACHE_DIR=os.environ.get("CCACHE_DIR", os.path.expanduser("~/.cache/vorn-ccache")))
    try:
        r = subprocess.run(["bash", os.path.join(ROOT, "scripts", "sample_run.sh")], env=env, capture_output=True,
                           text=True, timeout=1800, stdin=subprocess.DEVNULL)
        out = r.stdout + r.stderr
        reason = vorn_runs.not_yet(out)
        if reason is not None:
            pytest.skip(f"this build cannot run a job yet: {reason}")
        assert r.returncode == 0, out[-6000:]
        runs = [(int(x), int(n)) for x, n in re.findall(r"^ran (\d+) of (\d+)$", out, re.M)]
        assert len(runs) == 2 and runs[0][0] == runs[0][1] and runs[1][0] == len(expected(CHANGES[0])), out[-6000:]
        assert "qk daemon down" in out
    finally:
        left = stop_daemon(env, home)
    assert left == [], "processes of the run still running after `qk daemon down`"
