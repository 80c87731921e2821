"""What one daemon may spend on its clients: memory for request bodies in flight,
connections, and the time a client may take to finish a request it has begun.

The daemon serves every client on one machine; a client that sends half a frame, opens
hundreds of connections or announces huge bodies must not take the service from the others.
The numbers can be lowered through the environment (the tests do):

  VORNSVC_MEMORY_BUDGET     bytes of request bodies held at once (default 320 MiB)
  VORNSVC_PARTIAL_TIMEOUT   seconds a started frame, header or body may go without a byte (30)
  VORNSVC_MAX_CONNECTIONS   connections per service (default: what the descriptors allow)
"""

import asyncio
import logging
import os
import resource
import threading
import time

log = logging.getLogger("vorn.limits")

DEFAULT_MEMORY_BUDGET = 320 * 1024 * 1024  # one frame of the largest size fits
DEFAULT_PARTIAL_TIMEOUT = 30.0
BUDGET_WAIT = 30.0  # how long a request waits for memory before it is refused
RESERVED_DESCRIPTORS = 64  # databases, logs, listeners


class BudgetExceeded(Exception):
    """The request needs more memory than the whole budget, or none came free in time."""


class BodyTooLarge(Exception):
    pass


class MemoryBudget:
    """Bytes of request data the daemon holds at once. Used from the event loop and from
    the database thread."""

    def __init__(self, total):
        self.total = total
        self.used = 0
        self._lock = threading.Lock()

    def try_acquire(self, n):
        with self._lock:
            if self.used + n > self.total:
                return False
            self.used += n
            return True

    async def acquire(self, n, wait=BUDGET_WAIT):
        if n > self.total:
            raise BudgetExceeded(f"{n} bytes exceed the memory budget of {self.total} bytes")
        deadline = time.monotonic() + wait
        while not self.try_acquire(n):
            if time.monotonic() >= deadline:
                raise BudgetExceeded(f"no memory came free for {n} bytes within {wait:g}s "
                                     f"({self.used} of {self.total} bytes in use)")
            await asyncio.sleep(0.02)

    def release(self, n):
        with self._lock:
            self.used -= n


class Lease:
    """The memory one request holds; given back in one piece when the request ends."""

    def __init__(self, budget: MemoryBudget):
        self.budget = budget
        self.held = 0

    async def grow(self, n):
        await self.budget.acquire(n)
        self.held += n

    def grow_now(self, n):
        """For the database thread: takes n bytes at once or raises BudgetExceeded."""
        if n > self.budget.total or not self.budget.try_acquire(n):
            raise BudgetExceeded(f"{n} more bytes do not fit in the memory budget "
                                 f"({self.budget.used} of {self.budget.total} bytes in use)")
        self.held += n

    def release(self):
        self.budget.release(self.held)
        self.held = 0


class Limits:
    def __init__(self, memory_budget=None, partial_timeout=None, max_connections=None):
        env = os.environ
        self.budget = MemoryBudget(memory_budget or int(env.get("VORNSVC_MEMORY_BUDGET", DEFAULT_MEMORY_BUDGET)))
        self.partial_timeout = partial_timeout or float(env.get("VORNSVC_PARTIAL_TIMEOUT", DEFAULT_PARTIAL_TIMEOUT))
        if max_connections is None and env.get("VORNSVC_MAX_CONNECTIONS"):
            max_connections = int(env["VORNSVC_MAX_CONNECTIONS"])
        if max_connections is None:
            soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
            if soft == resource.RLIM_INFINITY:
                soft = 1 << 20
            # Two services share the descriptors; each keeps clear of the other's share.
            max_connections = max(8, (soft - RESERVED_DESCRIPTORS) // 2)
        self.max_connections = max_connections


def raise_descriptor_limit():
    """Soft descriptor limit up to the hard one: connections are cheap, running out is not."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError) as e:
            log.warning("cannot raise the descriptor limit from %s to %s: %s", soft, hard, e)
            return soft
    return hard


async def read_exactly(reader: asyncio.StreamReader, n, timeout):
    """n bytes from reader; raises asyncio.TimeoutError when timeout seconds pass without one."""
    parts = []
    left = n
    while left:
        chunk = await asyncio.wait_for(reader.read(min(left, 1 << 20)), timeout)
        if not chunk:
            raise asyncio.IncompleteReadError(b"".join(parts), n)
        parts.append(chunk)
        left -= len(chunk)
    return b"".join(parts)


class RateLimitFilter(logging.Filter):
    """Lets a repeated message through once per interval, then says how often it came."""

    def __init__(self, needle, interval=60.0):
        super().__init__()
        self.needle = needle
        self.interval = interval
        self.next_time = 0.0
        self.suppressed = 0

    def filter(self, record):
        if self.needle not in record.getMessage():
            return True
        now = time.monotonic()
        if now < self.next_time:
            self.suppressed += 1
            return False
        if self.suppressed:
            record.msg = f"{record.msg} ({self.suppressed} more like it suppressed)"
        self.suppressed = 0
        self.next_time = now + self.interval
        return True


def quiet_accept_errors():
    """Out of descriptors, the event loop logs each failed accept (millions per minute)."""
    logging.getLogger("asyncio").addFilter(RateLimitFilter("out of system resource"))


async def read_body(request, lease: Lease, timeout, max_size):
    """The body of an HTTP request, its memory taken from the budget first (all of it when
    the length is announced, else as it arrives). Raises BudgetExceeded, asyncio.TimeoutError
    when a started body stalls, and BodyTooLarge when it is longer than max_size."""
    announced = request.content_length
    if announced is not None:
        if announced > max_size:
            raise BodyTooLarge(f"body of {announced} bytes exceeds the limit of {max_size} bytes")
        await lease.grow(announced)
    parts, total = [], 0
    while True:
        chunk = await asyncio.wait_for(request.content.read(1 << 20), timeout)
        if not chunk:
            break
        total += len(chunk)
        if total > max_size:
            raise BodyTooLarge(f"body exceeds the limit of {max_size} bytes")
        if announced is None or total > announced:
            await lease.grow(len(chunk))
        parts.append(chunk)
    return b"".join(parts)
