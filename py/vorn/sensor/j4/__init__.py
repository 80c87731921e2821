"""The engine's Python face: everything the extension module registers, re-exported."""
from vorn.sensor.j4 import j4 as _j4
from vorn.sensor.j4.j4 import *  # noqa: F401,F403

__all__ = list(_j4.__all__)
