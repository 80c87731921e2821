"""Stand-in for the extension module in kit tests: the names instrumented and rewritten code
imports, from the kit module."""
from _vorn_j4_testkit import (  # noqa: F401
    PyObjectProxy, VornProxyBase, __vorn_hook_class__, _vorn_r_dict, _vorn_r_expr, get_original_code,
    isolate_path, share_path, trace_callback_callable, trace_callback_module_level,
)
