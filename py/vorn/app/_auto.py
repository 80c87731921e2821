"""What `vorn_app.pth` does at every interpreter start of the environment, for a caller that
imports it. The hook itself does it inline: importing `vorn` at every start would make pytest
warn that it cannot rewrite the plugin's package in every run of the environment, --vorn or not."""
import os

if "vorn.run_context" in os.environ.get("BAGGAGE", ""):
    from vorn.app import _launch

    _launch.auto_start()
