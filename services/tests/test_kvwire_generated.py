"""vornsvc/kvwire/ is what flatc makes of vornsvc/kv.fbs: the engine compiles the same
schema at build time, so a hand edit on either side would split the two."""

import filecmp
import pathlib
import subprocess

HERE = pathlib.Path(__file__).resolve().parent
SVC = HERE.parent / "vornsvc"


def test_committed_code_is_flatc_output(tmp_path):
    subprocess.run(["flatc", "--python", "-o", str(tmp_path), str(SVC / "kv.fbs")], check=True)
    fresh = tmp_path / "vornsvc" / "kvwire"
    committed = SVC / "kvwire"
    names = sorted(p.name for p in fresh.iterdir())
    assert names == sorted(p.name for p in committed.iterdir() if p.name != "__pycache__")
    different = [n for n in names if not filecmp.cmp(fresh / n, committed / n, shallow=False)]
    assert different == [], f"regenerate with vornsvc/gen_kvwire.sh: {different}"
