import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_motd_in_a_child_elsewhere(tmp_path):
    # the child runs outside the project, so the engine does not follow it, and the test
    # process never imports tools.motd
    env = dict(os.environ, PYTHONPATH=ROOT)
    p = subprocess.run([sys.executable, "-c", "import tools.motd; print(tools.motd.line('kit'))"],
                       cwd=tmp_path, env=env, capture_output=True, text=True, check=True)
    assert (p.stdout, p.stderr) == ("hello, kit!\n", "")
