"""A team's CI over a real network: one services host, CI machines that each have a HOME and a
checkout path of their own, and nothing but the network between them.

Each machine is a network namespace wired to one bridge (in a namespace of its own): the
services host at 10.77.0.1, the CI machines at 10.77.0.2 and up, each with its loopback and no
other route. The services are the stand-in daemon of a home on the services host, listening on
10.77.0.1 over TLS; `qk identity issue` makes the folder a CI secret would hold, and a machine
names it with VORN_HOME (no `qk` on its PATH, no daemon of its own). Every pytest run is a
CI job of GitLab's variables; a machine's host name resolves to its own address there (as a CI
runner's does), which is what a master of several nodes announces.

Needs root and `ip netns` (CI runs as root); skips with the reason otherwise.
"""

import os
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest

import vorn_runs
from test_sample import QK, ROOT, SAMPLE, Job, describe, expected

CHANGE = "01-catalog-search"
SUBNET = "10.77.0"
SERVICES_IP = f"{SUBNET}.1"
RUN_TIMEOUT = 300


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


class Network:
    """Namespaces on one bridge; all of it removed by close()."""

    def __init__(self):
        self.tag = f"vt{os.getpid() % 100000}"
        self.switch = f"{self.tag}w"
        self.hosts = {}  # name -> (namespace, address)
        self.made_etc_netns = not os.path.isdir("/etc/netns")
        _ip("netns", "add", self.switch)
        self.namespaces = [self.switch]
        _ip("-n", self.switch, "link", "add", "br0", "type", "bridge")
        _ip("-n", self.switch, "link", "set", "br0", "up")

    def add(self, name, address):
        ns = f"{self.tag}{name}"
        _ip("netns", "add", ns)
        self.namespaces.append(ns)
        inner, outer = f"{ns}h", f"{ns}w"
        _ip("link", "add", inner, "type", "veth", "peer", "name", outer)
        _ip("link", "set", inner, "netns", ns)
        _ip("link", "set", outer, "netns", self.switch)
        _ip("-n", self.switch, "link", "set", outer, "master", "br0")
        _ip("-n", self.switch, "link", "set", outer, "up")
        _ip("-n", ns, "link", "set", "lo", "up")
        _ip("-n", ns, "addr", "add", f"{address}/24", "dev", inner)
        _ip("-n", ns, "link", "set", inner, "up")
        # `ip netns exec` lays /etc/netns/NS/* over /etc: the machine's name is its address.
        etc = f"/etc/netns/{ns}"
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write(f"127.0.0.1 localhost\n::1 localhost\n{address} {os.uname().nodename}\n")
        self.hosts[name] = (ns, address)
        return ns

    def cmd(self, name, argv):
        return ["ip", "netns", "exec", self.hosts[name][0], *argv]

    def cut(self, name):
        """The machine's cable pulled (its end of the link down)."""
        ns = self.hosts[name][0]
        _ip("-n", self.switch, "link", "set", f"{ns}w", "down")

    def mend(self, name):
        ns = self.hosts[name][0]
        _ip("-n", self.switch, "link", "set", f"{ns}w", "up")

    def close(self):
        for ns in reversed(self.namespaces):
            _ip("netns", "del", ns, check=False)
            shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)
        if self.made_etc_netns:
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass


def netns_unavailable():
    if os.geteuid() != 0:
        return "needs root for `ip netns`"
    if shutil.which("ip") is None:
        return "no `ip` command"
    probe = f"vtprobe{os.getpid() % 100000}"
    r = _ip("netns", "add", probe, check=False)
    if r.returncode != 0:
        return f"`ip netns add` is not permitted here: {r.stderr.strip()}"
    _ip("netns", "del", probe, check=False)
    return None


_UNAVAILABLE = netns_unavailable()
pytestmark = pytest.mark.skipif(_UNAVAILABLE is not None, reason=str(_UNAVAILABLE))


# The README's section on a team's services host is followed as written; only its example
# address is this network's.
README_ADDRESS = "10.0.0.5"


def readme_section(title):
    """The text of the README's section (any level) of that title, up to the next heading."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read()
    m = re.search(rf"^#+ {re.escape(title)}\n(.*?)(?=^#+ )", text, re.M | re.S)
    assert m, f"README has no section {title!r}"
    return m.group(1)


def readme_blocks(title, lang):
    return re.findall(rf"^```{lang}\n(.*?)^```", readme_section(title), re.M | re.S)


def as_written(text):
    return text.replace(README_ADDRESS, SERVICES_IP)


def readme_sh(title, index):
    """The shell lines of one of the section's sh blocks, each with its comment removed."""
    block = readme_blocks(title, "sh")[index]
    return [re.sub(r"\s+# .*$", "", line) for line in block.splitlines() if line.strip()]


TEAM_HOST = "A team's services host"


class Team:
    """The services host, set up as the README says, and the shared upstream repository."""

    def __init__(self, net, work, job):
        self.net, self.work, self.job = net, work, job
        self.home = os.path.join(work, "services-home")
        env_home = os.path.join(self.home, ".vorn", "local.env")
        os.makedirs(env_home)
        [yaml] = readme_blocks(TEAM_HOST, "yaml")
        with open(os.path.join(env_home, "daemon.yaml"), "w") as f:
            f.write(as_written(yaml))
        self.env = dict(job.env, HOME=self.home)
        net.add("s", SERVICES_IP)
        # `qk daemon up --bg`, then `qk identity issue --out ci-identity`, in a shell on the host
        self.issue_output = ""
        for line in readme_sh(TEAM_HOST, 0):
            r = subprocess.run(net.cmd("s", ["bash", "-ec", line]), cwd=work, env=self.env, capture_output=True,
                               text=True, timeout=120, stdin=subprocess.DEVNULL)
            assert r.returncode == 0, f"{line}\n{r.stdout}{r.stderr}"
            self.issue_output += r.stdout + r.stderr
        self.identity = os.path.join(work, "ci-identity")
        # the CI secret, made as the README says
        [pack] = re.findall(r"`(tar czf - -C ci-identity \. \|\s*base64 -w0)`", readme_section(TEAM_HOST))
        r = subprocess.run(["bash", "-ec", re.sub(r"\s+", " ", pack)], cwd=work, capture_output=True, text=True,
                           check=True)
        self.secret = r.stdout.strip()
        self.upstream = os.path.join(work, "upstream")
        vorn_runs.prepare(SAMPLE, self.upstream)
        self.main_sha = self.git(self.upstream, "rev-parse", "HEAD")
        self.machines = 0

    def git(self, repo, *args):
        return subprocess.run(["git", *args], cwd=repo, env=self.job.env, check=True, capture_output=True,
                              text=True).stdout.strip()

    def machine(self, name, identity=True):
        """A fresh CI machine: its namespace, HOME, checkout path and (with identity) the CI secret
        (identity None: none, the job unpacks it; False: only the services' addresses)."""
        self.machines += 1
        return Machine(self, name, f"{SUBNET}.{1 + self.machines}", identity)

    def close(self):
        subprocess.run(self.net.cmd("s", [QK, "daemon", "down"]), env=self.env, capture_output=True, timeout=60)


class Machine:
    def __init__(self, team, name, address, identity):
        self.team, self.name, self.address = team, name, address
        team.net.add(name, address)
        root = os.path.join(team.work, f"machine-{name}")
        self.home = os.path.join(root, "home")
        os.makedirs(self.home)
        # Another path on each machine: nothing may depend on where the checkout lies.
        self.repo = os.path.join(root, "builds", f"runner-{name}", "shop")
        job = team.job
        path = [p for p in job.env["PATH"].split(os.pathsep) if p != os.path.dirname(QK)]
        self.env = dict(job.env, HOME=self.home, PATH=os.pathsep.join(path))
        if identity is None:
            pass  # the job's own steps unpack the secret
        elif identity:
            secret = os.path.join(root, "secret")
            shutil.copytree(team.identity, secret)
            self.env["VORN_HOME"] = secret
        else:
            self.env["VORN_HOME"] = os.path.join(root, "no-secret")
            os.makedirs(self.env["VORN_HOME"])
            shutil.copy(os.path.join(team.identity, "services-client.env"), self.env["VORN_HOME"])
        subprocess.run(["git", "clone", "-q", team.upstream, self.repo], env=job.env, check=True)
        team.git(self.repo, "remote", "set-url", "origin", vorn_runs.ORIGIN)

    def start(self, ci, *args, skip_redundant=True, passes=True):
        """passes: pytest's -rA, whose summary names every test that ran (the rows read it); it
        costs pytest time that grows with the square of the tests (1.7 s at 3,000)."""
        cmd = [os.path.join(self.team.job.venv, "bin", "python"), "-m", "pytest", "--vorn",
               *(["--vorn-skip-redundant"] if skip_redundant else []), *(["-rA"] if passes else []),
               "-p", "no:cacheprovider", *args]
        return subprocess.Popen(self.team.net.cmd(self.name, cmd), cwd=self.repo, env=dict(self.env, **ci),
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                stdin=subprocess.DEVNULL, start_new_session=True)

    def run(self, ci, *args):
        p = self.start(ci, *args)
        try:
            out, _ = p.communicate(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
            pytest.fail(f"machine {self.name}: the job ran over {RUN_TIMEOUT}s\n{out[-6000:]}")
        return p.returncode, out, vorn_runs.tests_run(out)


def gitlab(pipeline, job_id, **more):
    return {"CI_PIPELINE_ID": str(pipeline), "CI_JOB_ID": str(job_id), "CI_JOB_NAME": "pytest",
            "CI_PROJECT_PATH": "vorn/shop-sample", "CI_REPOSITORY_URL": vorn_runs.ORIGIN,
            "CI_DEFAULT_BRANCH": "main", **more}


@pytest.fixture(scope="module")
def team(tmp_path_factory):
    work = str(tmp_path_factory.mktemp("team"))
    job = Job("/usr/bin/python3", os.path.join(work, "tools"))
    net = Network()
    team = None
    try:
        team = Team(net, work, job)
        yield team
    finally:
        if team is not None:
            team.close()
        net.close()


@pytest.fixture(scope="module")
def baseline(team):
    """A main-branch job on machine A: every test runs, and its baseline is saved on the services host."""
    a = team.machine("a")
    rc, out, ran = a.run(gitlab(1, 101, CI_COMMIT_BRANCH="main", CI_COMMIT_SHA=team.main_sha))
    reason = vorn_runs.not_yet(out)
    if reason is not None:
        pytest.skip(f"this build cannot run a job yet: {reason}")
    team.collected = set(ran)
    return rc, out, ran


def baseline_tests(team):
    return team.collected


def test_identity_issue_prints_no_secret(team):
    assert "PRIVATE KEY" not in team.issue_output and "CERTIFICATE" not in team.issue_output, team.issue_output
    with open(os.path.join(team.identity, "services-client.env")) as f:
        env = f.read()
    assert f"WEB_ADDR=https://{SERVICES_IP}:29111" in env and f"KV_ADDR={SERVICES_IP}:29119" in env, env


def test_pull_request_on_a_fresh_machine_selects_against_main(team, baseline):
    """A CI machine that does what the README's job steps say, word for word: it unpacks the
    secret and names it, and its pull request's job selects against main's job from machine A."""
    rc, out, ran = baseline
    assert rc == 0 and set(ran.values()) == {"PASSED"} and len(ran) > len(expected(CHANGE)), describe(out, ran)
    b = team.machine("b", identity=None)
    team.git(b.repo, "checkout", "-q", "-b", "pr-1")
    team.git(b.repo, "apply", os.path.join(SAMPLE, "changes", CHANGE, "patch"))
    team.git(b.repo, "commit", "-q", "-am", CHANGE)
    pr = gitlab(2, 201, CI_MERGE_REQUEST_SOURCE_BRANCH_NAME="pr-1", CI_MERGE_REQUEST_TARGET_BRANCH_NAME="main",
                CI_MERGE_REQUEST_DIFF_BASE_SHA=team.main_sha, CI_COMMIT_SHA=team.git(b.repo, "rev-parse", "HEAD"))
    steps = readme_sh(TEAM_HOST, 1)
    assert steps[-1] == "python -m pytest --vorn --vorn-skip-redundant", steps
    runner_temp = os.path.join(b.home, "runner-temp")  # the runner's own, as CI systems give it
    os.makedirs(runner_temp)
    # The summary this harness reads (-rA) through pytest's own variable: the commands stay as written.
    env = dict(b.env, **pr, VORN_IDENTITY=team.secret, RUNNER_TEMP=runner_temp, PYTEST_ADDOPTS="-rA -p no:cacheprovider")
    r = subprocess.run(team.net.cmd("b", ["bash", "-ec", "\n".join(steps)]), cwd=b.repo, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=RUN_TIMEOUT,
                       stdin=subprocess.DEVNULL)
    out = r.stdout
    ran = vorn_runs.tests_run(out)
    assert r.returncode == 0 and set(ran) == expected(CHANGE), "\n".join(steps) + "\n" + describe(out, ran)
    assert "Cannot use the services" not in out, out[-6000:]
    assert not os.path.exists(os.path.join(b.home, ".vorn", "local.env", "daemon.pid")), "a daemon of its own"


@pytest.mark.parametrize("config", ["env-file", "url"])
def test_machine_without_the_identity_runs_offline(team, config):
    """No client identity: the services are not used, one line says why and what is missing,
    and every test runs (nothing read or saved)."""
    c = team.machine(f"n{config[0]}", identity=False)
    if config == "url":
        del c.env["VORN_HOME"]
        c.env["VORN_URL"] = f"https://{SERVICES_IP}:29111"
    rc, out, ran = c.run(gitlab(3, 301, CI_COMMIT_BRANCH="main", CI_COMMIT_SHA=team.main_sha))
    assert rc == 0 and len(ran) > len(expected(CHANGE)) and set(ran.values()) == {"PASSED"}, describe(out, ran)
    lines = [line for line in out.splitlines() if "Cannot use the services" in line]
    assert len(lines) == 1 and "running offline" in lines[0] and "qk identity issue" in lines[0], out[-6000:]
    assert "Traceback" not in out, out[-6000:]


def start_nodes(team, machines, pipeline, total=None, first_index=0, **more):
    """One job over `total` nodes (GitLab's `parallel:`; default: one per machine): one pipeline
    and job name, a job id and node index of each node's own. Returns the started processes."""
    n = total or len(machines)
    procs = []
    for i, m in enumerate(machines, start=first_index):
        ci = gitlab(pipeline, pipeline * 10 + i, CI_JOB_NAME=f"pytest {i + 1}/{n}", CI_NODE_TOTAL=str(n),
                    CI_NODE_INDEX=str(i + 1), CI_COMMIT_BRANCH="main", CI_COMMIT_SHA=team.main_sha, **more)
        procs.append(m.start(ci, "--vorn-no-baseline", "--vorn-workers", os.environ.get("TEAM_WORKERS", "2"), "--vorn-debug"))
    return procs


def communicate_all(procs, timeout):
    """Each process's output, read from all of them at once: a node blocked writing a full pipe
    while the job waits on it would hang the job. A process still running at the deadline is
    killed and its output ends with a line saying so."""
    outs = [None] * len(procs)
    deadline = time.monotonic() + timeout

    def read(i, p):
        try:
            outs[i] = p.communicate(timeout=max(1, deadline - time.monotonic()))[0]
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            outs[i] = p.communicate()[0] + f"\n[killed after {timeout}s]"

    readers = [threading.Thread(target=read, args=(i, p)) for i, p in enumerate(procs)]
    for r in readers:
        r.start()
    for r in readers:
        r.join()
    return outs


def finish(procs, timeout=RUN_TIMEOUT):
    return [(p.returncode, out, vorn_runs.tests_run(out)) for p, out in zip(procs, communicate_all(procs, timeout))]


def masters(results):
    return [i for i, (_, out, _) in enumerate(results) if "*** MASTER: this is node" in out]


def show(results, tail=4000):
    return "\n".join(f"--- node {i + 1}: exit {rc}, {len(ran)} tests\n{out[-tail:]}"
                     for i, (rc, out, ran) in enumerate(results))


# Each test, as it starts, notes where it runs: the machine's file of the tests it ran.
RUN_LOG_CONFTEST = """
import os

import pytest


@pytest.fixture(autouse=True)
def _note_where_it_ran(request):
    with open(os.environ["TEAM_RUN_LOG"], "a") as f:
        f.write(request.node.nodeid + "\\n")
"""


@pytest.fixture(scope="module")
def nodes(team, baseline):
    machines = [team.machine(f"p{i}") for i in range(3)]
    for m in machines:
        with open(os.path.join(m.repo, "conftest.py"), "w") as f:
            f.write(RUN_LOG_CONFTEST)
        m.env["TEAM_RUN_LOG"] = os.path.join(m.home, "ran.txt")
    return machines


def ran_on(machine):
    try:
        with open(machine.env["TEAM_RUN_LOG"]) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


CONNECTED = re.compile(r"Pytest worker #(\d+) connected, \S+ addr=([\d.]+):\d+<=>")


def test_one_job_over_three_machines(team, nodes):
    """One master elected; the other two machines' vassals join it over the network and their
    workers run tests; every test runs exactly once, somewhere, and every node exits 0."""
    results = finish(start_nodes(team, nodes, 4))
    assert [rc for rc, _, _ in results] == [0, 0, 0], show(results)
    [m] = masters(results)
    master_ip = nodes[m].address
    assert all(f"at direct:{master_ip}:" in out for i, (_, out, _) in enumerate(results) if i != m), show(results)
    rc, out, ran = results[m]
    assert set(ran) == team.collected and set(ran.values()) == {"PASSED"}, show(results)
    assert re.search(rf"^=+ {len(team.collected)} passed in ", vorn_runs.ANSI.sub("", out), re.M), show(results)
    where = {n.name: ran_on(n) for n in nodes}
    everywhere = [t for tests in where.values() for t in tests]
    assert sorted(everywhere) == sorted(team.collected), where
    # the other machines' workers connected from there, and ran tests there
    remote = {ip for _, ip in CONNECTED.findall(out)} - {master_ip}
    assert len(remote) == 2 and sum(len(where[n.name]) for i, n in enumerate(nodes) if i != m) > 0, where


# The first test to start waits until the harness has pulled the services' cable.
PAUSE_CONFTEST = """
import os
import time

import pytest


@pytest.fixture(autouse=True)
def _first_waits_for_the_cut():
    try:
        fd = os.open(os.environ["TEAM_PAUSED"], os.O_CREAT | os.O_EXCL | os.O_WRONLY)
    except FileExistsError:
        return
    os.close(fd)
    deadline = time.monotonic() + 60
    while not os.path.exists(os.environ["TEAM_GO"]) and time.monotonic() < deadline:
        time.sleep(0.05)
"""


def wait_for(path, proc, timeout=120):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if proc.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


# The engine's own console lines start with the time into the job and the process and thread
# (after pytest's progress dots when one comes mid-line).
ENGINE_LINE = re.compile(r"\d\d:\d\d:\d\d\.\d{3} \w+\.t\d+ .*")


def paused_job(team, machine, pipeline, cut):
    """A main-branch job on `machine` whose first test waits until the harness lets it go, the
    services' cable pulled just before when `cut`: (rc, output, tests, seconds from the release
    to the job's end)."""
    paused, go = (os.path.join(machine.home, f"{name}-{pipeline}") for name in ("paused", "go"))
    machine.env.update(TEAM_PAUSED=paused, TEAM_GO=go)
    p = machine.start(gitlab(pipeline, pipeline * 100 + 1, CI_COMMIT_BRANCH="main", CI_COMMIT_SHA=team.main_sha),
                      "--vorn-no-baseline", skip_redundant=False)
    try:
        started = wait_for(paused, p)
        if cut:
            team.net.cut("s")
        t0 = time.monotonic()
        open(go, "w").close()
        [(rc, out, ran)] = finish([p])
        wall = time.monotonic() - t0
    finally:
        if cut:
            team.net.mend("s")
    if os.environ.get("TEAM_DUMP"):
        with open(os.environ["TEAM_DUMP"], "a") as f:
            f.write(f"--- cut={cut} {wall:.1f}s\n{out}")
    assert started, out[-6000:]
    return rc, vorn_runs.ANSI.sub("", out), ran, wall


def test_services_lost_mid_job(team, baseline):
    """The services host's link goes down while the job runs: the tests still run and report
    with their own exit status, the engine says in one warning that the job was not stored, and
    the job ends soon after: the outage costs one client time limit, not one per request left."""
    d = team.machine("d")
    with open(os.path.join(d.repo, "conftest.py"), "w") as f:
        f.write(PAUSE_CONFTEST)
    rc, text, ran, up_wall = paused_job(team, d, 5, cut=False)
    assert rc == 0 and set(ran) == team.collected, describe(text, ran)
    assert not ENGINE_LINE.findall(text), text[-8000:]
    rc, text, ran, cut_wall = paused_job(team, d, 6, cut=True)
    assert rc == 0 and set(ran) == team.collected and set(ran.values()) == {"PASSED"}, describe(text, ran)
    engine = ENGINE_LINE.findall(text)
    assert len(engine) == 1, "\n".join(engine)
    assert re.search(rf" W .*Cannot reach the services at {re.escape(SERVICES_IP)} .*this job was not stored",
                     engine[0]), engine[0]
    # One time limit (10 s) shows the outage; every later request fails at once. Before, each
    # of the job's end requests waited out its own (some 50 s in all).
    assert cut_wall < 2 * up_wall + 15, f"link up {up_wall:.1f}s, link cut {cut_wall:.1f}s\n{text[-8000:]}"


def session_members(sid):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getsid(int(entry)) == sid:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def test_node_killed_mid_job(team, baseline):
    """A vassal machine dies while its worker holds a test: no test is lost; each is reported by
    the master, run again elsewhere or as an error."""
    machines = [team.machine(f"k{i}") for i in range(3)]
    victim = machines[2]
    with open(os.path.join(victim.repo, "conftest.py"), "w") as f:
        f.write(PAUSE_CONFTEST)
    paused = os.path.join(victim.home, "paused")
    victim.env.update(TEAM_PAUSED=paused, TEAM_GO=os.path.join(victim.home, "never"))
    first = start_nodes(team, machines[:1], 6, total=3)
    time.sleep(3)  # node 1 announces itself first: the master
    rest = start_nodes(team, machines[1:], 6, total=3, first_index=1)
    procs = first + rest
    started = wait_for(paused, procs[2])
    for pid in session_members(procs[2].pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    results = finish(procs)
    if os.environ.get("TEAM_DUMP"):
        with open(os.environ["TEAM_DUMP"], "w") as f:
            f.write(show(results, tail=10 ** 9))
    assert started, show(results)
    assert masters(results) == [0], show(results)
    rc, out, ran = results[0]
    assert set(ran) == team.collected, f"lost: {sorted(team.collected - set(ran))}\n" + show(results)
    assert set(ran.values()) <= {"PASSED", "ERROR", "FAILED"} and rc == (0 if set(ran.values()) == {"PASSED"} else 1), \
        show(results)
    assert results[1][0] == rc, show(results)
    # the victim's workers held tests when it died
    assert re.search(r"Worker #\d+ disconnected with [1-9]\d* unfinished tasks", out), show(results)
