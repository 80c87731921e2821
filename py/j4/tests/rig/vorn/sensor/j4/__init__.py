"""Stand-in for the package the opcode table imports by name: the rig's two native probe
callbacks, which count the call on the probe and switch it off."""
from _vorn_j4_rig import trace_callback_callable, trace_callback_module_level

__all__ = ["trace_callback_callable", "trace_callback_module_level"]
