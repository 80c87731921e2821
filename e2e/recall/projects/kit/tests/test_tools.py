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


def test_processor_name_from_uname():
    # platform asks `uname -p` in a child: no Python runs there, so no change of ours reaches it
    import platform
    assert isinstance(platform.processor(), str)


def test_text_through_a_pager_command(tmp_path):
    # a shell pipeline of programs that are no Python interpreter, as a pager or an editor is
    out = tmp_path / "out.txt"
    rc = os.system(f"printf 'a\\nb\\n' | cat > {out} 2>/dev/null")
    assert rc == 0 and out.read_text() == "a\nb\n"
