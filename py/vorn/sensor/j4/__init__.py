"""The engine's Python face: everything the extension module registers, re-exported."""
try:
    from vorn.sensor.j4 import j4 as _j4
except ImportError as e:
    # A wheel built for another interpreter holds a module this one cannot load: Python then
    # says "partially initialized module … circular import", which names the wrong cause.
    import glob as _glob
    import os as _os
    import sys as _sys
    import sysconfig as _sysconfig

    _here = _os.path.dirname(_os.path.abspath(__file__))
    _built = sorted(_os.path.basename(p) for p in _glob.glob(_os.path.join(_here, "j4.*.so")))
    _wanted = "j4" + (_sysconfig.get_config_var("EXT_SUFFIX") or ".so")
    if _built and _wanted not in _built:
        raise ImportError(
            f"the vorn engine in {_here} was built for another interpreter ({', '.join(_built)}); this is "
            f"Python {_sys.version_info[0]}.{_sys.version_info[1]}, which needs {_wanted}: install the wheel "
            f"built for it (scripts/wheel.sh {_sys.executable})") from e
    raise
from vorn.sensor.j4.j4 import *  # noqa: F401,F403

__all__ = list(_j4.__all__)
