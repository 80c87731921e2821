"""Runs unittest with its report on a copy of standard error taken before any test: a test
that starts the engine's console capture moves descriptor 2 under it, and a report written
there after that is lost, failures included."""
import os
import sys
import unittest

_stream = os.fdopen(os.dup(2), "w", buffering=1)


class _Runner(unittest.TextTestRunner):
    def __init__(self, **kwargs):
        super().__init__(stream=_stream, **kwargs)


unittest.main(module=None, argv=["unittest", *sys.argv[1:]], testRunner=_Runner)
