import os
import sys

from mypkg.limits import LIMIT


def test_limit():
    assert LIMIT == 3


def test_src_once_on_sys_path():
    src = [p for p in sys.path if os.path.basename(p) == "src"]
    assert len(src) == 1, sys.path
