"""Stand-in for the package the opcode table imports by name: its two probe callbacks
record the probes they are called with and switch them off."""

calls = []


def trace_callback_module_level(probe):
    calls.append(("module_level", probe))
    probe.set(False)


def trace_callback_callable(probe):
    calls.append(("callable", probe))
    probe.set(False)
