"""Stand-in for the package that instrumented code imports by name: the rig's two native probe
callbacks, which count the call on the probe and switch it off, and the registry helpers, which
record into the rig's stand-in session."""
from _vorn_j4_rig import (
    PyObjectProxy, VornProxyBase, _vorn_r_dict, _vorn_r_expr, trace_callback_callable,
    trace_callback_module_level,
)

__all__ = ["trace_callback_callable", "trace_callback_module_level", "PyObjectProxy",
           "_vorn_r_expr", "_vorn_r_dict", "VornProxyBase"]
