"""Setting a damaged SQLite file of the home aside, so that its store starts afresh.

Each one set aside is also listed in the home's "stores-set-aside" (a line "<path> <aside>"):
the engine's next run reads and removes it, and tells the user why every test runs."""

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
    # the store's folder is in the home: <home>/<store>/<file>
    notice = os.path.join(os.path.dirname(os.path.dirname(path)), NOTICE)
    try:
        with open(notice, "a") as f:
            f.write(f"{path} {aside}\n")
    except OSError:
        pass  # the warning in the daemon's log stays
    return aside


NOTICE = "stores-set-aside"
