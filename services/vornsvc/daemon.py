"""The local daemon: the web, key-value and database services in one process.

Files in the local environment home:
  daemon.yaml           listen settings (web_port, kv_port)
  daemon.lock           held (flock) by the running daemon: at most one per home
  daemon.pid            the daemon's process id, written once its ports are bound
  web/web.log           the daemon's log
  web/notify.jsonl      notifications received, one JSON object per line
  kv/kv.sqlite3         key-value entries
  clickhouse/clickhouse.sqlite3   database tables
  web/tls/, kv/tls/     TLS identities of the two services (made by `qk daemon up`, see localid.py)
"""

import asyncio
import errno
import fcntl
import logging
import os
import signal
import sys
import time

from aiohttp import web

from . import envhome, kvproto, limits, localid, tlsid
from .chengine import ChEngine
from .chhttp import ChHttp
from .kvserver import KvService
from .kvstore import KvStore
from .web import WebService, notify_log_path

log = logging.getLogger("vorn.daemon")
MAX_REQUEST_LINE = 1 << 20

LOOPBACK = ("127.0.0.1", "::1")


# `qk daemon up` (foreground) when another daemon holds the lock of the home.
EXIT_LOCKED = 75


class AlreadyRunning(Exception):
    pass


def paths(home):
    return {
        "pid": os.path.join(home, "daemon.pid"),
        "lock": os.path.join(home, "daemon.lock"),
        "log": os.path.join(home, "web", "web.log"),
    }


def tls_roles(home, cfg):
    """The services that speak TLS: those with an identity, none under the insecure opt-in."""
    return () if cfg.insecure else envhome.tls_roles(home)


def try_lock(home):
    """Takes the daemon lock of home; returns the open file, or None when a daemon holds it."""
    os.makedirs(home, exist_ok=True)
    fd = os.open(paths(home)["lock"], os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    return fd


def setup_logging(home, to_stderr=False):
    os.makedirs(os.path.join(home, "web"), exist_ok=True)
    root = logging.getLogger()
    root.setLevel(logging.INFO)
    fmt = logging.Formatter("%(asctime)s %(levelname)s %(name)s: %(message)s")
    handlers = [logging.FileHandler(paths(home)["log"], encoding="utf-8")]
    if to_stderr:
        handlers.append(logging.StreamHandler())
    for h in handlers:
        h.setFormatter(fmt)
        root.addHandler(h)


def listen_addresses(cfg, tls):
    """(address, what it is when it may be missing on this host) for each address the services listen
    on: the loopback ones, the docker bridge's when asked for and the services speak TLS, and
    `extra_listen_addrs` (which listen_refusal has checked against `tls`)."""
    addrs = [(a, "IPv6 loopback" if a == "::1" else None) for a in LOOPBACK]
    if cfg.listen_on_docker_bridge and cfg.docker_bridge_addr:
        if envhome.is_loopback(cfg.docker_bridge_addr) or tls:
            addrs.append((cfg.docker_bridge_addr, "docker bridge"))
        else:
            log.info("not listening on the docker bridge address %s: the services have no TLS, and off the "
                     "loopback they are served over TLS only", cfg.docker_bridge_addr)
    for a in cfg.extra_listen_addrs:
        addrs.append((a.strip("[]"), None))
    seen, out = set(), []
    for a in addrs:
        if a[0] not in seen:
            seen.add(a[0])
            out.append(a)
    return out


async def _bind_all(start, port, what, addrs):
    """Binds a listener on each address; one that may be missing (IPv6 loopback, the docker
    bridge) is skipped with a log line where the host lacks it."""
    servers = []
    for host, optional in addrs:
        try:
            servers.append(await start(host, port))
        except OSError as e:
            if optional and e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
                log.info("%s: the %s address %s is not on this host (%s); not listening there", what, optional,
                         host, e.strerror)
                continue
            raise OSError(e.errno, f"{what} cannot listen on {host} port {port}: {e.strerror}") from None
    return servers


def write_pid(path, pid):
    tmp = f"{path}.{os.getpid()}.tmp"  # starters may race to restore it
    with open(tmp, "w") as f:
        f.write(f"{pid}\n")
    os.replace(tmp, path)


async def run(home, cfg, max_frame=kvproto.DEFAULT_MAX_FRAME):
    """Serves until SIGTERM or SIGINT. The caller holds the daemon lock."""
    p = paths(home)
    for sub in ("web", "kv", "clickhouse"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    try:
        os.unlink(p["pid"])
    except FileNotFoundError:
        pass
    roles = tls_roles(home, cfg)
    refusal = envhome.listen_refusal(cfg, len(roles) == 2)
    if refusal:
        raise RuntimeError(refusal)
    addrs = listen_addresses(cfg, len(roles) == 2)
    web_id = tlsid.load_optional(os.path.join(home, "web")) if "web" in roles else None
    kv_id = tlsid.load_optional(os.path.join(home, "kv")) if "kv" in roles else None
    descriptors = limits.raise_descriptor_limit()
    limits.quiet_accept_errors()
    lim = limits.Limits()
    log.info("limits: %d descriptors, %d connections per service, %d bytes of requests in flight, "
             "%gs for a started request to go on", descriptors, lim.max_connections, lim.budget.total,
             lim.partial_timeout)
    store = KvStore(os.path.join(home, "kv", "kv.sqlite3"))
    engine = ChEngine(os.path.join(home, "clickhouse", "clickhouse.sqlite3"))
    kv = KvService(store, max_frame, lim)
    ch = ChHttp(engine)
    service = WebService(web_port=cfg.web_port, kv_port=cfg.kv_port, kv=kv, ch=ch,
                         identity=web_id, notify_path=notify_log_path(home), limits=lim,
                         managed=localid.is_managed(home))
    # Bound values travel in the URL (param_…): request lines and headers up to 1 MiB.
    runner = web.AppRunner(service.app(), access_log=logging.getLogger("vorn.web.access"),
                           max_line_size=MAX_REQUEST_LINE, max_field_size=MAX_REQUEST_LINE)
    await runner.setup()
    servers = []
    watchdog = None
    try:
        web_ssl = web_id.server_context(require_client_cert=False) if web_id else None
        kv_ssl = kv_id.server_context(require_client_cert=True) if kv_id else None
        loop = asyncio.get_running_loop()
        web_protocol = service.protocol_factory(runner.server)

        async def start_web(host, port):
            return await loop.create_server(web_protocol, host, port, ssl=web_ssl, reuse_address=True)

        async def start_kv(host, port):
            return await asyncio.start_server(kv.handle_stream, host, port, ssl=kv_ssl, reuse_address=True)

        servers += await _bind_all(start_web, cfg.web_port, "web service", addrs)
        servers += await _bind_all(start_kv, cfg.kv_port, "key-value service", addrs)
        watchdog = asyncio.create_task(service.watch_idle(runner.server))
        write_pid(p["pid"], os.getpid())
        bound = sorted({s.getsockname()[0] for server in servers for s in server.sockets})
        log.info("daemon %d serving web on %s://localhost:%d, key-value on localhost:%d%s; addresses %s",
                 os.getpid(), "https" if web_id else "http", cfg.web_port, cfg.kv_port,
                 " (TLS)" if kv_id else "", ", ".join(bound))
        stop = asyncio.Event()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, stop.set)
        await stop.wait()
        log.info("daemon %d stopping", os.getpid())
    finally:
        if watchdog:
            watchdog.cancel()
        # The app's shutdown closes the relay's websockets (1001), whose handlers would
        # otherwise hold the cleanup until the daemon is killed.
        await runner.shutdown()
        for server in servers:
            server.close()
        await runner.cleanup()
        try:
            with open(p["pid"]) as f:
                ours = f.read().strip() == str(os.getpid())
            if ours:
                os.unlink(p["pid"])
        except OSError:
            pass
        ch.close()
        kv.close()
        store.close()
        engine.close()


def serve_forever(home, cfg, to_stderr=False):
    """The daemon process: takes the lock, serves, returns the exit status."""
    lock = try_lock(home)
    for _ in range(20):  # `qk daemon status` may hold the lock for an instant
        if lock is not None:
            break
        time.sleep(0.05)
        lock = try_lock(home)
    if lock is None:
        raise AlreadyRunning(f"a daemon already runs for {home}")
    # The lock file names its holder too, so a lost pid file can be restored.
    os.ftruncate(lock, 0)
    os.write(lock, f"{os.getpid()}\n".encode())
    setup_logging(home, to_stderr)
    # Tests stand in for a machine too loaded to start the daemon quickly.
    delay = os.environ.get("VORN_TEST_DAEMON_START_DELAY")
    if delay:
        time.sleep(float(delay))
    # The storage and database threads must hand the interpreter back to the event loop
    # quickly, or every step of every connection waits for them (5 ms by default).
    sys.setswitchinterval(0.0005)
    try:
        asyncio.run(run(home, cfg))
        return 0
    except Exception as e:
        log.error("daemon failed: %s", e)
        return 1
    finally:
        os.close(lock)

