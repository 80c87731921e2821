"""`pytest --vorn` says what plain pytest says: on the fixture project in e2e/parity/project
(every outcome, module and class fixtures across modules, doctests, a TestCase, warnings), per
test case the same final outcome in the JUnit file, the same counts in the summary line and the
same exit status; with one worker and with three, and with -k, -x, --maxfail, --lf, a test's
KeyboardInterrupt. What plain pytest cannot survive (abort, segfault, os._exit, a hang past the
engine's time-out) runs only under the engine, which must fail those tests with the reason and
go on.

Uses the Release build in $VORN_BUILD_DIR as e2e/test_sample.py does: the wheel installed into
build/venv/cp3XX, a HOME of its own with free ports, `qk daemon down` at the end.
"""

import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vorn_runs  # noqa: E402
from test_sample import BUILD, QK, ROOT, module_of, other_interpreters, stop_daemon  # noqa: E402

PROJECT = os.path.join(ROOT, "e2e", "parity", "project")
ORIGIN = "https://example.com/vorn/parity.git"
RUN_TIMEOUT = 180
# counts of the summary line that differ by design: the engine's reruns
NOT_COMPARED = {"rerun"}
SUMMARY = re.compile(r"^=+ (.+?) in [\d.]+s(?: \([^)]*\))? =+$", re.M)


class Project:
    """The fixture project as a git repository, run by one interpreter's vorn install in a HOME
    of its own."""

    def __init__(self, python, work, source=PROJECT):
        self.tag = subprocess.run([python, "-c", 'import sys; print("cp%d%d" % sys.version_info[:2])'],
                                  capture_output=True, text=True, check=True).stdout.strip()
        so = module_of(self.tag)
        if so is None:
            pytest.skip(f"no extension module for {self.tag} in {BUILD}")
        r = subprocess.run(["bash", os.path.join(ROOT, "py", "j4", "tests", "install_wheel.sh"), python, so,
                            os.path.join(BUILD, "py", "j4", "wheels", self.tag)], capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        self.python = os.path.join(ROOT, "build", "venv", self.tag, "bin", "python")
        self.work = work
        self.home = os.path.join(work, "home")
        self.repo = os.path.join(work, "project")
        os.makedirs(self.home)
        vorn_runs.write_daemon_yaml(self.home)
        shutil.copytree(source, self.repo, ignore=shutil.ignore_patterns("__pycache__", ".pytest_cache"))
        vorn_runs.git(self.repo, "init", "-q", "-b", "main")
        vorn_runs.git(self.repo, "remote", "add", "origin", ORIGIN)
        vorn_runs.git(self.repo, "add", "-A")
        vorn_runs.git(self.repo, "commit", "-q", "-m", "parity")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("VORN", "PYTEST", "COVERAGE")) and k not in ("BAGGAGE", "PYTHONPATH")}
        self.env.update(vorn_runs.GIT_ENV, HOME=self.home, PYTHONDONTWRITEBYTECODE="1",
                        PATH=os.pathsep.join([os.path.dirname(self.python), os.path.dirname(QK),
                                              self.env.get("PATH", "")]))
        self.runs = 0

    def pytest(self, *args, cache=False, cwd=None, env=None, raw=None):
        """(exit status, output) of one run (in the project's root, or in cwd under it), with
        `env` added to the project's; `raw`, a list, gets (stdout, stderr) as written."""
        cmd = [self.python, "-m", "pytest", *args]
        if not cache:
            cmd += ["-p", "no:cacheprovider"]
        try:
            r = subprocess.run(cmd, cwd=os.path.join(self.repo, cwd or ""), env={**self.env, **(env or {})},
                               capture_output=True, text=True, timeout=RUN_TIMEOUT, stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired as e:
            out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
            pytest.fail(f"{' '.join(args)} ran over {RUN_TIMEOUT}s\n--- output:\n{out[-6000:]}")
        if raw is not None:
            raw[:] = [r.stdout, r.stderr]
        out = vorn_runs.ANSI.sub("", r.stdout + r.stderr)
        reason = vorn_runs.not_yet(out)
        if reason is not None:
            pytest.skip(f"this build cannot run a job yet: {reason}")
        return r.returncode, out

    def run(self, *args, cache=False, cwd=None, env=None):
        """(exit status, summary counts, JUnit cases, output) of a run with a JUnit file."""
        self.runs += 1
        xml = os.path.join(self.work, f"junit{self.runs}.xml")
        rc, out = self.pytest("-rA", f"--junitxml={xml}", *args, cache=cache, cwd=cwd, env=env)
        return rc, counts(out), junit_cases(xml), out

    def down(self):
        return stop_daemon(self.env, self.home)


def counts(out):
    """{kind: n} of the run's summary line, without the kinds not compared."""
    found = SUMMARY.findall(out)
    if not found:
        return {}
    result = {}
    for part in found[-1].split(", "):
        m = re.fullmatch(r"(\d+) (\w+)", part.strip())
        if m and m.group(2) not in NOT_COMPARED:
            result[m.group(2)] = int(m.group(1))
    return result


def junit_cases(path):
    """{classname::name: the kinds of the case's results} of a JUnit file ("passed" when none)."""
    if not os.path.exists(path):
        return None
    cases = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        key = f"{case.get('classname')}::{case.get('name')}"
        kinds = sorted(child.tag for child in case if child.tag in ("failure", "error", "skipped"))
        assert key not in cases, f"{key} twice in {path}"
        cases[key] = tuple(kinds) or ("passed",)
    return cases


def describe(*runs):
    return "\n".join(f"--- output:\n{out[-5000:]}" for *_, out in runs)


def difference(plain, vorn):
    a, b = plain[2] or {}, vorn[2] or {}
    return {k: (a.get(k), b.get(k)) for k in sorted(set(a) | set(b)) if a.get(k) != b.get(k)}


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    p = Project("/usr/bin/python3", str(tmp_path_factory.mktemp("parity")))
    try:
        yield p
    finally:
        left = p.down()
        assert left == [], "processes of the job still running after `qk daemon down`"


@pytest.fixture(scope="module")
def plain_full(project):
    return project.run()


def assert_same(plain, vorn, ignore=()):
    assert vorn[2] == plain[2], f"per case (plain, vorn): {difference(plain, vorn)}\n" + describe(vorn)
    counts = [{k: v for k, v in run[1].items() if k not in ignore} for run in (vorn, plain)]
    assert counts[0] == counts[1], f"summary {vorn[1]} != plain {plain[1]}\n" + describe(vorn)
    assert vorn[0] == plain[0], describe(vorn)


@pytest.mark.parametrize("workers", [1, 3])
def test_full_run_as_plain_pytest(project, plain_full, workers):
    assert plain_full[0] == 1 and plain_full[2], describe(plain_full)
    assert_same(plain_full, project.run("--vorn", f"--vorn-workers={workers}"))


def test_property_tests_with_a_deadline(project):
    """Hypothesis tests under a 400 ms deadline among the suite's other tests, 4 workers: what
    plain pytest gives. Each example's call is timed against the deadline, a worker's first one
    too (a slow first call fails the test as Flaky)."""
    pytest.importorskip("hypothesis")
    plain = project.run("prop", "tests")
    assert plain[2].get("prop.test_prop::test_double_is_sum") == ("passed",), describe(plain)
    assert_same(plain, project.run("--vorn", "--vorn-workers=4", "prop", "tests"))


@pytest.mark.parametrize("args", [["-k", "param or many_b or Case"], ["-m", "not slow", "--deselect",
                                                                       "tests/test_many_b.py::test_b3"]],
                         ids=["k", "deselect"])
def test_selection_as_plain_pytest(project, args):
    assert_same(project.run(*args), project.run("--vorn", "--vorn-workers=3", *args))


@pytest.mark.parametrize("args,failures", [(["-x"], 1), (["--maxfail=2"], 2)], ids=["x", "maxfail"])
def test_stops_as_plain_pytest(project, args, failures):
    """Which tests ran before the stop depends on the order; the exit status and the number of
    failures reported do not."""
    plain = project.run(*args, "tests")
    vorn = project.run("--vorn", "--vorn-workers=3", *args, "tests")
    bad = lambda c: c.get("failed", 0) + c.get("errors", 0) + c.get("error", 0)  # noqa: E731
    assert bad(plain[1]) == failures, describe(plain)
    assert bad(vorn[1]) == failures and vorn[0] == plain[0], describe(vorn)


@pytest.mark.parametrize("args", [["-x"], ["--maxfail=1"]], ids=["x", "maxfail"])
def test_a_stop_ends_the_queued_tests(project, args):
    """As plain pytest, whose -x runs nothing after the failure, the engine drops what is queued:
    only tests already running on the other worker may still finish."""
    marks = []
    for kind in ("plain", "vorn"):
        folder = os.path.join(project.work, f"marks-{kind}-{project.runs}")
        os.makedirs(folder)
        extra = ("--vorn", "--vorn-workers=2") if kind == "vorn" else ()
        run = project.run(*extra, *args, "stop", env={"STOP_MARKS": folder})
        assert run[0] == 1 and run[1].get("failed") == 1, describe(run)
        marks.append(len(os.listdir(folder)))
    assert marks[0] == 0 and marks[1] <= 3, f"{marks[1]} of 12 tests ran after the stop"


def test_a_tests_keyboard_interrupt_as_plain_pytest(project):
    """A test raising KeyboardInterrupt ends the run: exit status 2, pytest's banner naming the
    test's line, what finished before it in the summary and the JUnit file."""
    plain = project.run("interrupt")
    vorn = project.run("--vorn", "--vorn-workers=1", "interrupt")
    assert plain[0] == 2, describe(plain)
    assert_same(plain, vorn)
    banner = [re.findall(r"^(?:!+ KeyboardInterrupt !+|.*test_interrupt\.py:\d+: KeyboardInterrupt)$", out, re.M)
              for *_, out in (plain, vorn)]
    assert len(banner[0]) == 2 and banner[1] == banner[0], describe(vorn)


def test_last_failed_as_plain_pytest(project):
    """--lf after a full run of the same kind, each with a cache of its own."""
    plain_cache, vorn_cache = (os.path.join(project.work, f"cache-{k}") for k in ("plain", "vorn"))
    project.run("-o", f"cache_dir={plain_cache}", cache=True)
    project.run("--vorn", "-o", f"cache_dir={vorn_cache}", cache=True)
    plain = project.run("--lf", "-o", f"cache_dir={plain_cache}", cache=True)
    vorn = project.run("--vorn", "--lf", "-o", f"cache_dir={vorn_cache}", cache=True)
    assert plain[2] and all(k != ("passed",) for k in plain[2].values() if k), describe(plain)
    assert_same(plain, vorn)


def test_from_a_subdirectory_as_plain_pytest(project):
    """Off the rootdir the ini's testpaths do not apply: the current directory is collected."""
    plain = project.run(cwd="tests")
    assert "pkg" not in str(plain[2]), describe(plain)
    assert_same(plain, project.run("--vorn", "--vorn-workers=3", cwd="tests"))


@pytest.mark.parametrize("args", [["-k", "no_such_test"], ["-m", "no_such_marker"]], ids=["k", "m"])
def test_nothing_to_run_as_plain_pytest(project, args):
    """A run that holds no test ends as plain pytest's: "no tests ran", exit status 5 (a run whose
    selection skips every unchanged test is another matter: it passes)."""
    plain = project.run(*args)
    assert plain[0] == 5, describe(plain)
    assert_same(plain, project.run("--vorn", *args))


def test_collection_error_as_plain_pytest(project):
    plain = project.run("broken")
    vorn = project.run("--vorn", "broken")
    assert plain[0] == 2 and vorn[0] == 2, describe(plain, vorn)
    assert vorn[1] == plain[1], describe(vorn)
    interrupted = [re.findall(r"Interrupted: \d+ errors? during collection", out) for *_, out in (plain, vorn)]
    assert interrupted[0] and interrupted[1] == interrupted[0], describe(vorn)


# A folder with a passing module, one that fails to import and one skipped at import: the
# errors and the skip are in the summary, the JUnit file and the exit status as plain pytest's.
COLLECT_REPORTS = [
    ("go-on", ["--continue-on-collection-errors", "broken"], None),
    ("go-on-k", ["--continue-on-collection-errors", "-k", "fine or never", "broken"], None),
    ("go-on-x", ["--continue-on-collection-errors", "-x", "broken"], None),
    ("go-on-maxfail", ["--continue-on-collection-errors", "--maxfail=2", "broken"], None),
    ("go-on-subfolder", ["--continue-on-collection-errors"], "broken"),
    ("x", ["-x", "broken"], None),
]


@pytest.mark.parametrize("args,cwd", [c[1:] for c in COLLECT_REPORTS], ids=[c[0] for c in COLLECT_REPORTS])
def test_collect_reports_as_plain_pytest(project, args, cwd):
    plain = project.run(*args, cwd=cwd)
    assert plain[2] and any("error" in k for k in plain[2].values()), describe(plain)
    vorn = project.run("--vorn", *args, cwd=cwd)
    assert_same(plain, vorn)
    for line in ("ERROR broken/test_broken.py", "SKIPPED [1] broken/test_optional.py"):
        if line in plain[3]:
            assert line in vorn[3], describe(vorn)


def test_crashes_fail_their_test_and_the_run_goes_on(project):
    """Plain pytest cannot run these; the engine reports each one failed, with its reason, once."""
    start = time.monotonic()
    rc, c, cases, out = project.run("--vorn", "--vorn-workers=3", "crash")
    assert rc == 1, describe((rc, c, cases, out))
    prefix = "crash.test_crash::"
    assert cases == {prefix + "test_before": ("passed",), prefix + "test_after": ("passed",),
                     **{prefix + t: ("failure",) for t in ("test_abort", "test_segfault", "test_os_exit",
                                                            "test_hang")}}, describe((0, 0, 0, out))
    assert c.get("failed") == 4 and c.get("passed") == 2, describe((0, 0, 0, out))
    for test, why in [("test_hang", "timeout"), ("test_abort", "worker"), ("test_os_exit", "worker"),
                      ("test_segfault", "worker")]:
        assert re.search(rf"FAILED crash/test_crash.py::{test} - .*{why}", out), (test, out[-5000:])
    assert time.monotonic() - start < 120


# A progress line's first passed test: "slow/test_slow.py ." (plain pytest), "." (the engine,
# whose tests finish out of file order: dots only, as pytest-xdist shows them)
FIRST_PASS = re.compile(r"^(?:\S+\.py )?[.sxXFER]*\.$")


def interrupted_run(project, sig, *args, delay=0.5):
    """(exit status as a shell sees it, seconds from the signal to the end, output, JUnit
    cases) of a run of the slow tests sent `sig` `delay` s after a test has passed (a fixed
    wait saw none pass on a loaded 2-core machine)."""
    project.runs += 1
    xml = os.path.join(project.work, f"junit{project.runs}.xml")
    cmd = [project.python, "-m", "pytest", "-p", "no:cacheprovider", f"--junitxml={xml}", *args, "slow"]
    # a shell's background job starts with SIGINT ignored, which Python then keeps: the run
    # must see Ctrl-C as a terminal's foreground job does
    p = subprocess.Popen(cmd, cwd=project.repo, env=project.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, text=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    chunks, passed = [], threading.Event()

    def read():
        line = ""
        for c in iter(lambda: p.stdout.read(1), ""):
            chunks.append(c)
            line = "" if c == "\n" else line + c
            if c == "." and FIRST_PASS.match(vorn_runs.ANSI.sub("", line)):
                passed.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    if not passed.wait(60):
        p.kill()
        reader.join()
        pytest.fail(f"{' '.join(args)}: no test passed within 60 s\n{''.join(chunks)[-5000:]}")
    # by default a moment after it, once the master has shown it and JUnit holds it
    time.sleep(delay)
    sent = time.monotonic()
    p.send_signal(sig)
    try:
        p.wait(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        reader.join()
        pytest.fail(f"{' '.join(args)}: still running 60 s after the signal\n{''.join(chunks)[-5000:]}")
    took = time.monotonic() - sent
    reader.join()
    rc = 128 - p.returncode if p.returncode < 0 else p.returncode
    return rc, took, vorn_runs.ANSI.sub("", "".join(chunks)), junit_cases(xml)


def test_ctrl_c_while_a_result_is_shown(project):
    """Ctrl-C as the master shows a passed test (inside its call into pytest's hooks): still
    pytest's interrupted run. It was lost there, and the run ended as "N passed", status 1."""
    rc, took, out, _ = interrupted_run(project, signal.SIGINT, "--vorn", "--vorn-workers=2", delay=0)
    assert rc == 2, out[-5000:]
    assert "KeyboardInterrupt" in out, out[-3000:]
    assert took < 2.0, f"{took:.1f} s from the signal to the end\n{out[-3000:]}"


# the engine's own console lines ("00:00:08.079 master.t30486 ... W vorn::master ...")
ENGINE_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} \S+", re.M)


def busy_loops(n):
    """n processes spinning on the CPU: a loaded CI machine."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]


@pytest.mark.parametrize("loaded", [False, True], ids=["quiet", "loaded"])
@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 2), (signal.SIGTERM, 128 + signal.SIGTERM)],
                         ids=["SIGINT", "SIGTERM"])
def test_interrupted_as_plain_pytest(project, sig, status, loaded):
    """Ctrl-C: pytest's KeyboardInterrupt banner, status 2, JUnit of what finished; SIGTERM:
    the status of a process it killed, one line saying so and nothing more, every test in the
    JUnit file. No engine lines, no thread backtraces; on a loaded machine (4 busy loops a
    core) within 1 s of plain pytest's time from the signal to the end (medians of alternating
    runs), on a quiet one within 2 s."""
    # the cores this run may use (a CI run pinned to 2 of 8 must not load them with 32)
    loops = busy_loops(4 * len(os.sched_getaffinity(0))) if loaded else []
    try:
        pairs = [(interrupted_run(project, sig), interrupted_run(project, sig, "--vorn", "--vorn-workers=2"))
                 for _ in range(3 if loaded else 1)]
    finally:
        for p in loops:
            p.kill()
            p.wait()
    for plain, (rc, took, out, cases) in pairs:
        assert plain[0] == status, plain[2][-3000:]
        assert rc == status, out[-5000:]
        assert "Logging backtraces" not in out and "Python tracebacks" not in out, out[-5000:]
        # from the collection on (an earlier row's job may leave a start-up warning before it)
        assert not ENGINE_LINE.search(out, out.find("collected")), out[-5000:]
        if sig == signal.SIGINT:
            assert "KeyboardInterrupt" in out, out[-3000:]
            assert cases and all(k == ("passed",) for k in cases.values()), out[-3000:]
        else:
            # plain pytest dies with nothing more; the engine says why, once, and shows no summary
            assert out.count("terminated") == 1 and "FAILURES" not in out and not SUMMARY.search(out), out[-5000:]
            # as when the vassal is lost: what did not finish is an error naming why
            assert cases is not None and len(cases) == 24, (cases, out[-5000:])
    plain_took = statistics.median(p[1] for p, _ in pairs)
    took = statistics.median(v[1] for _, v in pairs)
    if loaded:
        assert took - plain_took < 1.0, f"{took:.1f} s from the signal to the end, plain pytest {plain_took:.1f} s"
    else:
        assert took < 2.0, f"{took:.1f} s from the signal to the end\n{pairs[0][1][2][-3000:]}"


def test_a_lost_vassal_reports_every_test(project):
    """The vassal killed mid-run: every test that did not finish is an error naming why, so
    the summary and the JUnit file count all 24 tests."""
    project.runs += 1
    xml = os.path.join(project.work, f"junit{project.runs}.xml")
    cmd = [project.python, "-m", "pytest", "-p", "no:cacheprovider", "-rA", f"--junitxml={xml}", "--vorn",
           "--vorn-workers=2", "slow"]
    p = subprocess.Popen(cmd, cwd=project.repo, env=project.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, text=True)
    time.sleep(5)
    with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
        children = [int(c) for c in f.read().split()]
    assert children, "no vassal under the master"
    os.kill(children[0], signal.SIGKILL)
    out, _ = p.communicate(timeout=120)
    out = vorn_runs.ANSI.sub("", out)
    assert p.returncode == 1, out[-5000:]
    c, cases = counts(out), junit_cases(xml)
    assert sum(c.values()) == 24 and c.get("error", 0) + c.get("failed", 0) > 0, (c, out[-20000:])
    assert len(cases) == 24, (cases, out[-5000:])
    assert "not run to its end" in out, out[-5000:]


def test_a_killed_workers_hanging_test_fails_and_the_run_goes_on(project):
    """SIGKILL from outside to the worker of a hanging test: the test is sent again as a
    crash's is, but under a time-out (the test's own, 10 s; 60 s at most), so it fails naming the signal rather than hanging
    the next worker for good; the tests queued behind it run and the run ends. It waited for
    ever, and JUnit lacked both."""
    marks = os.path.join(project.work, f"hang-marks-{project.runs}")
    os.makedirs(marks)
    project.runs += 1
    xml = os.path.join(project.work, f"junit{project.runs}.xml")
    cmd = [project.python, "-m", "pytest", "-p", "no:cacheprovider", "-rA", f"--junitxml={xml}", "--vorn",
           "--vorn-workers=2", "killed"]
    p = subprocess.Popen(cmd, cwd=project.repo, env={**project.env, "HANG_MARKS": marks}, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
    try:
        deadline = time.monotonic() + 60
        while not os.listdir(marks) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert os.listdir(marks), "test_hang never started"
        os.kill(int(os.listdir(marks)[0].split("-")[1]), signal.SIGKILL)
        out, _ = p.communicate(timeout=180)
    finally:
        if p.poll() is None:
            p.kill()
            p.communicate()
    out = vorn_runs.ANSI.sub("", out)
    assert len(os.listdir(marks)) <= 2, f"test_hang started {len(os.listdir(marks))} times\n{out[-5000:]}"
    prefix = "killed.test_killed::"
    want = {prefix + "test_before": ("passed",), prefix + "test_hang": ("failure",),
            **{prefix + f"test_after[{n}]": ("passed",) for n in range(4)}}
    assert junit_cases(xml) == want, out[-5000:]
    assert re.search(r"FAILED killed/test_killed.py::test_hang - .*timeout", out), out[-5000:]
    assert "worker was killed by SIGKILL from outside" in out, out[-5000:]
    assert p.returncode == 1, out[-5000:]


# (arguments, the line of the usage error); each exits with 4 before anything starts
USAGE = [
    (["-n", "2"], "-n/--dist (pytest-xdist) cannot be used with --vorn"),
    (["--collect-only"], "--collect-only cannot be used with --vorn"),
    (["--vorn-cov-format=json"], "invalid choice: 'json'"),
    (["--vorn-cov-file=cov.xml"], "--vorn-cov-file and --vorn-cov-format must be given together"),
    (["--vorn-workers=0"], "must be at least 1"),
    (["--vorn-baseline=yesterday"], "not a job id: 'yesterday'"),
    (["tests/no_such_test.py"], "file or directory not found: tests/no_such_test.py"),
]


@pytest.mark.parametrize("args,line", USAGE, ids=[u[0][0] for u in USAGE])
def test_usage_errors(project, args, line):
    has_xdist = subprocess.run([project.python, "-c", "import xdist"], capture_output=True).returncode == 0
    if args[0] == "-n" and not has_xdist:
        # pytest-xdist's options, as the plugin declares them, without the plugin
        shutil.copy(os.path.join(ROOT, "e2e", "parity", "fake_xdist.py"), os.path.join(project.repo, "fake_xdist.py"))
        args = ["-p", "fake_xdist", *args]
    rc, out = project.pytest("--vorn", *args)
    assert rc == 4 and line in out, out[-3000:]
    assert "Traceback" not in out, out[-3000:]


@pytest.mark.parametrize("args", [["--vorn-skip-redundant"], ["--vorn-no-capture"], ["--vorn-workers=2"],
                                  ["--vorn-cov-file=c.xml", "--vorn-cov-format=xml"]], ids=lambda a: a[0])
def test_engine_options_need_vorn(project, args):
    """Without --vorn an engine option would do nothing (every test runs, as if selection had
    found everything): pytest's usage error names it."""
    rc, out = project.pytest(*args)
    assert rc == 4 and f"{args[0].split('=')[0]} needs --vorn" in out, out[-3000:]
    assert "Traceback" not in out, out[-3000:]


def test_help_offers_only_options_that_work(project):
    rc, out = project.pytest("--help")
    assert rc == 0, out[-3000:]
    group = out[out.index("vorn test selection and acceleration"):]
    assert "needs --vorn" in group.splitlines()[0] or "need --vorn" in group.splitlines()[0], group[:400]
    assert "--vorn-skip-redundant" in group and "--vorn-cov-file=PATH" in group, group[:4000]
    assert "threaded" not in group, group[:4000]  # refused, so not offered


def test_an_existing_export_after_the_option_is_refused(project):
    """`--vorn-cov-file PATH` with PATH left by an earlier job: pytest looks for the rootdir
    before it knows the option and would take PATH for a path to test (here a folder outside
    the project, so no ini file): a usage error says so, where the run would see another
    project. Inside the project, or written `--vorn-cov-file=PATH`, it runs."""
    outside = os.path.join(project.work, "cov.xml")
    with open(outside, "w") as f:
        f.write("<coverage/>")
    rc, out = project.pytest("--vorn", "--vorn-cov-format=xml", "--vorn-cov-file", outside)
    assert rc == 4 and f"write --vorn-cov-file={outside}" in out, out[-3000:]
    assert "Traceback" not in out, out[-3000:]
    rc, out = project.pytest("--vorn", "--vorn-cov-format=xml", f"--vorn-cov-file={outside}")
    assert rc == 1 and os.path.getsize(outside) > 100, out[-3000:]  # the project's failing tests
    inside = os.path.join(project.repo, "cov.xml")
    shutil.copy(outside, inside)
    rc, out = project.pytest("--vorn", "--vorn-cov-format=xml", "--vorn-cov-file", "cov.xml")
    assert rc == 1 and os.path.getsize(inside) > 100, out[-3000:]
    os.unlink(inside)


@pytest.mark.parametrize("python", other_interpreters())
def test_full_run_on_other_interpreters(python, tmp_path):
    p = Project(python, str(tmp_path))
    try:
        plain = p.run()
        # From 3.12 on pytest's own deprecation warnings at collection swell plain pytest's count;
        # warnings raised at collection are a known difference (README)
        assert_same(plain, p.run("--vorn", "--vorn-workers=3"), ignore=("warnings",))
    finally:
        left = p.down()
    assert left == [], "processes of the job still running after `qk daemon down`"


# What a worker's test sees that plain pytest's does not, by design: the run's context for the
# processes a test starts, the console the engine writes to, and its own option.
STATE_ENV_OF_ENGINE = {"BAGGAGE", "VORN_CONSOLE_FD", "VORN_RUN_SECRET"}


def test_a_test_sees_the_process_state_of_plain_pytest(tmp_path):
    """Environment, directory, signal handlers and mask, time zone, locale, limits, threads and
    interpreter settings as plain pytest gives them; and the heap a worker inherits from
    collection is not copied by the worker's first full garbage collection (its pages stay
    shared: a copy costs seconds on a large project and made a deadline-bound test flaky)."""
    p = Project("/usr/bin/python3", str(tmp_path), source=os.path.join(ROOT, "e2e", "parity", "state"))
    try:
        states = {}
        for name, args in (("plain", ()), ("vorn", ("--vorn", "--vorn-workers=2"))):
            out_file = os.path.join(p.work, f"{name}.json")
            p.env["STATE_OUT"] = out_file
            rc, out = p.pytest(*args)
            assert rc == 0, out[-3000:]
            with open(out_file) as f:
                states[name] = json.load(f)
    finally:
        p.down()
    plain, vorn = states["plain"], states["vorn"]
    assert set(vorn.pop("env")) - set(plain.pop("env")) <= STATE_ENV_OF_ENGINE
    assert [a for a in vorn.pop("argv") if not a.startswith("--vorn")] == plain.pop("argv")
    copied_kb = vorn.pop("copied_kb")
    plain.pop("copied_kb")
    assert vorn == plain
    # the heap is ~100 MB; a copy of it shows as that much private memory
    assert copied_kb < 20_000, f"a full collection copied {copied_kb} kB of the inherited heap"


def test_collection_warnings_as_plain_pytest(tmp_path):
    """A warning a module raises at import is in the warnings summary and its count, as one a
    test raises is."""
    p = Project("/usr/bin/python3", str(tmp_path), source=os.path.join(ROOT, "e2e", "parity", "warned"))
    try:
        plain = p.run()
        vorn = p.run("--vorn", "--vorn-workers=2")
    finally:
        p.down()
    assert plain[1].get("warnings") == 2, describe(plain)
    assert_same(plain, vorn)
    for line in ("UserWarning: built at import", "DeprecationWarning: raised by a test"):
        assert line in vorn[3], describe(vorn)


def test_a_conftest_that_fails_to_import_as_plain_pytest(tmp_path):
    """pytest's message (the conftest, the traceback through a helper it imports) on the console
    as plain pytest prints it, not as lines of the engine's log, and exit status 4."""
    p = Project("/usr/bin/python3", str(tmp_path), source=os.path.join(ROOT, "e2e", "parity", "badconftest"))
    try:
        plain = p.pytest()
        vorn = p.pytest("--vorn")
    finally:
        p.down()
    lines = plain[1].strip().splitlines()
    assert plain[0] == 4 and lines[0].startswith("ImportError while loading conftest"), plain[1]
    assert "no_such_client_library" in lines[-1], plain[1]
    assert vorn[0] == 4, vorn[1][-3000:]
    # every line of it, whole and in order (the forked vassal's log may come in between)
    got = iter(vorn[1].splitlines())
    missing = [line for line in lines if not any(g == line for g in got)]
    assert not missing, f"not on the console as plain pytest prints them: {missing}\n{vorn[1][-3000:]}"
    # nor frames of the engine's loader, which imported both modules
    assert "vorn/sensor/loader.py" not in vorn[1], vorn[1][-3000:]


# The conftest's object takes this long to tear down: a run that waits for the interpreter's
# teardown takes at least that long after its summary line.
TEARDOWN_S = 60


def test_the_process_ends_once_the_run_is_written(tmp_path):
    """The master's process ends once the run is reported and written (JUnit, pytest's cache),
    after the exit handlers plain pytest runs (a conftest's own, printing on the console), and
    without the interpreter's teardown (the conftest keeps an object that takes a minute to
    free). A session end that raised is pytest's to report, as under plain pytest."""
    p = Project("/usr/bin/python3", str(tmp_path), source=os.path.join(ROOT, "e2e", "parity", "ending"))
    try:
        plain = p.run(cache=True)
        xml, cache = (os.path.join(p.work, name) for name in ("junit-vorn.xml", "cache-vorn"))
        start = time.monotonic()
        rc, out = p.pytest("-rA", f"--junitxml={xml}", "-o", f"cache_dir={cache}", "--vorn", cache=True,
                           env={"TEARDOWN_S": str(TEARDOWN_S)})
        took = time.monotonic() - start
        failed = [p.pytest(*args, env={"FAIL_AT_FINISH": "1"}) for args in ((), ("--vorn",))]
    finally:
        p.down()
    vorn = (rc, counts(out), junit_cases(xml), out)
    assert_same(plain, vorn)
    assert took < TEARDOWN_S / 2, f"the run took {took:.1f}s: its process waited for the interpreter's teardown"
    for run in (plain, vorn):
        assert run[3].count("conftest: at exit") == 1, describe(run)
        assert run[3].index("conftest: at exit") > SUMMARY.search(run[3]).start(), describe(run)
    with open(os.path.join(cache, "v", "cache", "lastfailed")) as f:
        assert list(json.load(f)) == ["tests/test_end.py::test_fails"]
    for _, text in failed:
        assert "RuntimeError: conftest: failed at the session's end" in text, text[-3000:]
    assert failed[1][0] == failed[0][0] != 0, failed[1][1][-3000:]


def test_pythonpath_of_the_ini_links_the_project(tmp_path):
    """`pythonpath = src`: the engine resolves `from mypkg.limits import LIMIT` as plain pytest
    imports it, so a changed constant that no test executes still selects its reader."""
    p = Project("/usr/bin/python3", str(tmp_path), source=os.path.join(ROOT, "e2e", "parity", "srclayout"))
    try:
        plain = p.run()
        assert plain[0] == 0, describe(plain)
        first = p.run("--vorn")
        assert_same(plain, first)
        assert "Module not found" not in first[3], describe(first)
        limits = os.path.join(p.repo, "src", "mypkg", "limits.py")
        with open(limits, "w") as f:
            f.write("LIMIT = 4\n")
        plain = p.run()
        assert plain[0] == 1, describe(plain)
        vorn = p.run("--vorn", "--vorn-skip-redundant")
        assert vorn[0] == 1 and vorn[2].get("tests.test_limits::test_limit") == ("failure",), describe(vorn)
    finally:
        p.down()


# The engine's section of the terminal summary, and what differs from run to run: durations,
# the order tests finish in (several workers), the engine's reruns (R, RERUN, "N rerun").
ENGINE_SECTION = re.compile(r"^=+ vorn: tests run and why =+\n(?:(?!=+ ).*\n)*", re.M)
TIMINGS = [(re.compile(r" in [\d.]+s(?: \([^)]*\))?( =*)?$", re.M), r" in Ns\1"), (re.compile(r", \d+ rerun"), ""),
           (re.compile(r"^\S+ RERUN .*\n", re.M), ""), (re.compile(r"\[ *\d+%\]$", re.M), "[N%]")]


def console_lines(out):
    """The output's lines without the engine's section, timings made equal; a list in order for
    the lines pytest prints once per run (headers, the summary), and the rest as a sorted list."""
    out = ENGINE_SECTION.sub("", out)
    for pattern, to in TIMINGS:
        out = pattern.sub(to, out)
    lines = out.splitlines()
    # -q: the progress characters, in the order the tests finished
    lines = ["".join(sorted(line[:-5].rstrip().replace("R", ""))) + " [N%]"
             if line.endswith("[N%]") and " " not in line[:-5].rstrip() else line for line in lines]
    fixed = [line for line in lines if line.startswith("=") or line.startswith("collected ")]
    return fixed, sorted(lines)


@pytest.mark.parametrize("verbosity", ["-q", "-v"])
def test_console_as_plain_pytest(project, verbosity):
    """pytest's lines as plain pytest prints them (progress characters, -v lines, failures,
    doctests, warnings, the short summary), with no line of the engine's log: the engine's
    report is one section of the summary. To a pipe, no colours."""
    plain = project.pytest(verbosity, "-rA")
    raw = []
    vorn = project.pytest("--vorn", "--vorn-workers=3", verbosity, "-rA", raw=raw)
    assert vorn[0] == plain[0] == 1, vorn[1][-3000:]
    assert "\x1b[" not in raw[0] + raw[1], vorn[1][-3000:]
    assert "=== vorn: tests run and why ===" in vorn[1], vorn[1][-3000:]
    want, got = console_lines(plain[1]), console_lines(vorn[1])
    assert got[0] == want[0], "\n".join(got[0])
    missing, extra = [x for x in want[1] if x not in got[1]], [x for x in got[1] if x not in want[1]]
    assert got[1] == want[1], f"missing {missing}\nextra {extra}\n--- output:\n{vorn[1][-5000:]}"


# (arguments, environment) of a run to a pipe: pytest's colours as plain pytest's (NO_COLOR wins
# over FORCE_COLOR), and none in the engine's lines on standard error
COLOURS = [(["--color=yes"], {}), ([], {"FORCE_COLOR": "1", "NO_COLOR": "1"})]


@pytest.mark.parametrize("args,env", COLOURS, ids=["color-yes", "no-color"])
def test_colours_as_plain_pytest(project, args, env):
    runs = []
    for extra in ([], ["--vorn"]):
        raw = []
        project.pytest(*extra, *args, "tests/test_outcomes.py", env=env, raw=raw)
        runs.append(raw)
    (plain_out, _), (vorn_out, vorn_err) = runs
    coloured = "\x1b[" in plain_out
    assert coloured == bool(args or env.get("FORCE_COLOR") and not env.get("NO_COLOR"))
    assert ("\x1b[" in vorn_out) == coloured, vorn_out[-3000:]
    assert "\x1b[" not in vorn_err, vorn_err[-3000:]


def test_deselection_holds_after_workers_restart(tmp_path):
    """`addopts = -m "not stress"` in the ini; two tests kill their worker the first time they
    run under the engine, so workers are replaced mid-run: the new workers run what is left,
    no stress test ever runs, and the counts are plain pytest's."""
    p = Project("/usr/bin/python3", str(tmp_path), source=os.path.join(ROOT, "e2e", "parity", "stress"))
    try:
        plain = p.run()
        assert plain[1] == {"passed": 14, "deselected": 5}, describe(plain)
        p.env["KILL_MARK"] = os.path.join(p.work, "killed-")
        vorn = p.run("--vorn", "--vorn-workers=2")
        killed = [f for f in os.listdir(p.work) if f.startswith("killed-")]
        assert len(killed) == 2, describe(vorn)
        assert_same(plain, vorn)
        assert "stress" not in str(vorn[2]), describe(vorn)
        # a changed module: the next run collects only what its baseline selects, still without them
        work = os.path.join(p.repo, "tests", "test_load.py")
        with open(work) as f:
            text = f.read()
        with open(work, "w") as f:
            f.write(text.replace("def test_light():\n    pass", "def test_light():\n    assert True"))
        again = p.run("--vorn", "--vorn-workers=2", "--vorn-skip-redundant")
        assert again[0] == 0 and again[1].get("passed", 0) >= 1, describe(again)
        assert "stress" not in str(again[2]) and "failed" not in again[1], describe(again)
    finally:
        p.down()


CAPTURED = re.compile(r"^-+ (Captured \w+ \w+) -+$")
TEST_HEADER = re.compile(r"^_{3,} (\S+) _{3,}$")
MARKER = re.compile(r"\b(?:out|err)-of-[\w-]+")


def captured_by_test(out):
    """{test: {section: [markers printed in it, in order]}} of the failures section."""
    found, test, section = {}, None, None
    m = re.search(r"^=+ FAILURES =+$", out, re.M)
    for line in out[m.end():].splitlines() if m else []:
        if line.startswith("=") and line.endswith("="):
            break
        if TEST_HEADER.match(line):
            test, section = TEST_HEADER.match(line).group(1), None
            found[test] = {}
        elif CAPTURED.match(line) and test is not None:
            section = CAPTURED.match(line).group(1)
            found[test].setdefault(section, [])
        elif section is not None:
            found[test][section] += MARKER.findall(line)
    return found


# (id, arguments, directory under the project, environment)
OUTPUT_RUNS = [("q", ["-q"], None, {}), ("r-a", ["-r", "a"], None, {}), ("cd", [], "output", {}),
               ("env", [], None, {"OUTPUT_RUN": "1"})]


@pytest.mark.parametrize("args,cwd,env", [r[1:] for r in OUTPUT_RUNS], ids=[r[0] for r in OUTPUT_RUNS])
def test_captured_output_stays_with_its_test(project, args, cwd, env):
    """Each failed test shows its own output of each phase, once, as plain pytest does: the
    workers' capture files were shared (a test's print landed on another test running at the
    same time, or was lost), and a test the engine ran twice in one worker showed both runs'."""
    where = "." if cwd else "output"
    plain = project.pytest(*args, where, cwd=cwd, env=env)
    want = captured_by_test(plain[1])
    assert len(want) == 4 and want["test_print_fail"], plain[1][-3000:]
    for _ in range(3):
        rc, out = project.pytest("--vorn", "--vorn-workers=3", *args, where, cwd=cwd, env=env)
        assert rc == plain[0], out[-3000:]
        assert captured_by_test(out) == want, out[-6000:]


def test_skipped_and_uncovered_tests_rerun_only_when_their_code_changes(tmp_path):
    """Tests that record no coverage (skips of every kind, a doctest of a class): a rerun with
    nothing changed runs none of them; a change to the code of a skip's condition runs the
    tests it skips again. They ran on every rerun as having no coverage in the baseline."""
    p = Project("/usr/bin/python3", str(tmp_path), source=os.path.join(ROOT, "e2e", "parity", "skips"))
    try:
        plain = p.run()
        first = p.run("--vorn")
        assert_same(plain, first)
        assert plain[1] == {"passed": 3, "skipped": 7}, describe(plain)
        again = p.run("--vorn", "--vorn-skip-redundant")
        assert again[0] == 0 and "\nran 0 tests" in again[3], describe(again)
        flags = os.path.join(p.repo, "pkg", "platform_flags.py")
        with open(flags, "w") as f:
            f.write('import sys\n\nIS_WIN = sys.platform.startswith("win")\n')
        changed = p.run("--vorn", "--vorn-skip-redundant", "-v")  # -v: the section lists each test
        ran = set(re.findall(r"^(tests/\S+|pkg/\S+)$", ENGINE_SECTION.search(changed[3]).group(0), re.M))
        assert {"tests/test_s.py::WindowsOnly::test_registry", "tests/test_s.py::test_skipif"} <= ran, describe(changed)
        assert changed[0] == 0, describe(changed)
    finally:
        p.down()
