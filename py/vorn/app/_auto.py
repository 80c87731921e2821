"""Imported by `vorn_app.pth` at every interpreter start of the environment. Without an
inherited run context it costs one environment lookup and imports nothing else."""
import os

if "vorn.run_context" in os.environ.get("BAGGAGE", ""):
    from vorn.app import _launch

    _launch.auto_start()
