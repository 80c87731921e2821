"""Stand-in for the product package in kit tests: its own `vorn.sensor.j4` (the kit module),
everything else from the real package in py/vorn."""
import os

__path__.append(os.path.join(os.path.dirname(__file__), *[os.pardir] * 4, "vorn"))
