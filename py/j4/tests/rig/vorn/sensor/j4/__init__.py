"""Stand-in for the package that instrumented code imports by name: the rig's two native probe
callbacks, which count the call on the probe and switch it off, the registry helpers, which
record into the rig's stand-in session, and the class hook over the rig's hook session."""
from _vorn_j4_rig import (
    PyObjectProxy, VornProxyBase, __vorn_hook_class__, _vorn_r_dict, _vorn_r_expr, get_original_code,
    trace_callback_callable, trace_callback_module_level,
)

__all__ = ["trace_callback_callable", "trace_callback_module_level", "PyObjectProxy",
           "_vorn_r_expr", "_vorn_r_dict", "VornProxyBase", "__vorn_hook_class__", "get_original_code"]
