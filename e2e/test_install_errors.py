"""A vorn install that cannot work says so in one line: the wheel of another interpreter forced
into an environment (pip refuses it, `--force` or a copied site-packages does not) is named
with the interpreter it needs, as pytest's usage error, not as Python's "circular import"."""

import glob
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("VORN_BUILD_DIR", os.path.join(ROOT, "build", "release"))


def foreign_module():
    here = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    for so in sorted(glob.glob(os.path.join(BUILD, "py", "j4", "cp3*", "j4.cpython-*.so"))):
        if os.path.basename(os.path.dirname(so)) != here:
            return so
    return None


def test_wheel_of_another_interpreter(tmp_path):
    so = foreign_module()
    if so is None:
        pytest.skip("no extension module built for another interpreter")
    site = tmp_path / "site"
    shutil.copytree(os.path.join(ROOT, "py", "vorn"), site / "vorn")
    shutil.copy(so, site / "vorn" / "sensor" / "j4")
    (tmp_path / "test_a.py").write_text("def test_a():\n    pass\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VORN", "PYTEST"))}
    env["PYTHONPATH"] = str(site)
    r = subprocess.run([sys.executable, "-m", "pytest", "-p", "vorn.pytest.plugin", "--vorn", "-p", "no:cacheprovider"],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 4, out
    assert "was built for another interpreter" in out and f"scripts/wheel.sh {sys.executable}" in out, out
    assert "Traceback" not in out and "circular import" not in out, out
