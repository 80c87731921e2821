import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_banner_in_child():
    # the test process never imports kit.banner: only the child runs it
    p = subprocess.run([sys.executable, "-c", "import kit.banner; kit.banner.main()"],
                       cwd=ROOT, capture_output=True, text=True, check=True)
    assert (p.stdout, p.stderr) == ("== kit ==\n", "")
