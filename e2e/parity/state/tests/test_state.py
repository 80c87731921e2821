"""Writes what a test can see of its process to $STATE_OUT: the runner's process state must be
plain pytest's, and a full collection must not copy the heap inherited from collection."""
import gc
import json
import locale
import os
import resource
import signal
import sys
import threading
import time
import warnings


def private_dirty_kb():
    with open("/proc/self/smaps_rollup") as f:
        return sum(int(line.split()[1]) for line in f if line.startswith("Private_Dirty:"))


def test_process_state():
    before = private_dirty_kb()
    gc.collect()
    copied = private_dirty_kb() - before
    state = {
        "env": sorted(os.environ),
        "cwd": os.getcwd(),
        "signals": {s.name: repr(signal.getsignal(s)) for s in signal.Signals
                    if s not in (signal.SIGKILL, signal.SIGSTOP)},
        "blocked": sorted(s.name for s in signal.pthread_sigmask(signal.SIG_BLOCK, [])),
        "itimer": signal.getitimer(signal.ITIMER_REAL),
        "tz": [time.tzname, time.timezone, time.altzone, time.daylight],
        "locale": locale.setlocale(locale.LC_ALL),
        "umask": os.umask(0o022),
        "threads": [t.name for t in threading.enumerate()],
        "nofile": resource.getrlimit(resource.RLIMIT_NOFILE),
        "argv": sys.argv[1:],
        "flags": str(sys.flags),
        "recursion": sys.getrecursionlimit(),
        "switch": sys.getswitchinterval(),
        "gc": [gc.isenabled(), gc.get_threshold()],
        "trace": [repr(sys.gettrace()), repr(sys.getprofile())],
        "warnings": [str(f) for f in warnings.filters],
        "copied_kb": copied,
    }
    with open(os.environ["STATE_OUT"], "w") as f:
        json.dump(state, f, default=str)
