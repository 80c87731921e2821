"""Setting a damaged SQLite file of the home aside, so that its store starts afresh."""

import os
import time


def set_aside(path):
    """Moves path (with its -wal and -shm) to "<path>.corrupt-<time>-<pid>", kept for a look
    at it; returns that name."""
    aside = f"{path}.corrupt-{time.strftime('%Y%m%dT%H%M%S')}-{os.getpid()}"
    for suffix in ("", "-wal", "-shm"):
        try:
            os.replace(path + suffix, aside + suffix)
        except FileNotFoundError:
            pass
    return aside
