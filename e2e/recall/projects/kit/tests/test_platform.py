import sys

import pytest


@pytest.mark.skipif(sys.platform != "win32", reason="the Windows console only")
def test_console_vt():
    from compat.win_console import enable_vt
    assert enable_vt(0) == 4
