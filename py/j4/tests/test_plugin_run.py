"""`pytest --vorn` for real: the installed wheel's plugin (loaded through its entry point) on a
small project, the engine's master, forked vassal and workers, and the stand-in services on a
fresh HOME (the engine starts the daemon). The same project without --vorn is plain pytest."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
# GCC's AddressSanitizer can leave its allocator lock held in a forked child.
from sanitizer import ASAN

TESTS = """
import pytest


def add(a, b):
    return a + b


@pytest.fixture(scope="session")
def base():
    return 10


def test_add(base):
    assert add(base, 1) == 11


def test_fail():
    x = add(1, 1)
    assert x == 3, "one plus one"


@pytest.mark.skip(reason="not today")
def test_skip():
    pass
"""


# Records which loader brought in the engine's own modules in each process that configures.
CONFTEST = """
import os
import sys


def pytest_configure(config):
    master = sys.modules.get("vorn.pytest.master")
    if master is not None:
        with open(os.environ["LOADERS_OUT"], "a") as f:
            f.write(type(master.__spec__.loader).__name__ + "\\n")
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def counts(stdout):
    """The closing tally of a pytest run, without its time and warnings (the workers' warnings
    stay in the workers)."""
    last = [line for line in stdout.splitlines() if line.startswith("=")][-1]
    return re.sub(r"(, [0-9]+ warnings?)? in [0-9.]+s.*", "", last).strip("= ")


@unittest.skipIf(ASAN, "forks under AddressSanitizer")
class RealRunTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        base = Path(os.path.realpath(tmp.name))
        self.home = base / "home"
        local = self.home / ".vorn" / "local.env"
        local.mkdir(parents=True)
        (local / "daemon.yaml").write_text(f"listen:\n  web_port: {free_port()}\n  kv_port: {free_port()}\n")
        self.proj = base / "proj"
        (self.proj / ".vorn").mkdir(parents=True)
        (self.proj / ".vorn" / "config.yaml").write_text("project:\n  timezone: UTC\n")
        (self.proj / "test_calc.py").write_text(textwrap.dedent(TESTS))
        (self.proj / "conftest.py").write_text(CONFTEST)
        self.loaders = base / "loaders.txt"
        env = {k: v for k, v in os.environ.items() if k not in ("VORN_URL", "VORN_ENV", "VORN_HOME", "PYTHONPATH")}
        env.update(HOME=str(self.home), NO_COLOR="1", PYTHONDONTWRITEBYTECODE="1", LOADERS_OUT=str(self.loaders),
                   PATH=f"{ROOT / 'services' / 'bin'}:{env.get('PATH', '')}")
        self.env = env
        self.addCleanup(lambda: subprocess.run([str(ROOT / "services" / "bin" / "qk"), "daemon", "down"],
                                               env=self.env, capture_output=True, timeout=60))

    def pytest(self, *args):
        return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *args], cwd=self.proj,
                              env=self.env, capture_output=True, text=True, timeout=300)

    def test_full_run_and_plain_run(self):
        plain = self.pytest()
        self.assertEqual(plain.returncode, 1, plain.stdout + plain.stderr)
        self.assertRegex(plain.stdout, r"plugins: .*vorn-")  # loaded through its entry point

        p = self.pytest("--vorn", "--vorn-workers", "2")
        out = p.stdout + p.stderr
        self.assertEqual(p.returncode, 1, out)
        self.assertEqual(counts(p.stdout), counts(plain.stdout))
        self.assertIn("E       AssertionError: one plus one", p.stdout)  # the message and pytest's rewriting
        self.assertIn("E       assert 2 == 3", p.stdout)
        self.assertIn("vorn: tests run and why", p.stdout)
        self.assertIn("ran 3 tests", p.stdout)
        # by default the tests grouped by why they ran: the first run, for having no baseline
        self.assertRegex(p.stdout, r"\n3 tests: no baseline: no stored job of project ")
        # The test module's asserts are rewritten (above), the engine's own modules are not:
        # without bytecode to reuse, that would parse and compile each in every process.
        loaders = self.loaders.read_text().split()
        self.assertTrue(loaders, out)
        self.assertNotIn("AssertionRewritingHook", loaders)

    def test_user_error_is_a_usage_error(self):
        other = self.proj.parent / "other"
        other.mkdir()
        (other / "test_other.py").write_text("def test_o():\n    pass\n")
        p = self.pytest("--vorn", "--rootdir=.", "../other")
        self.assertEqual(p.returncode, 4, p.stdout + p.stderr)
        self.assertIn("ERROR: Collection args outside the pytest root", p.stderr)
        self.assertNotIn("Traceback", p.stderr)


if __name__ == "__main__":
    unittest.main()
