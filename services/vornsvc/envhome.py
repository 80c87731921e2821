"""The local environment home and the daemon's settings file.

The engine looks for the daemon in the home of the environment id "local": the directory
"local.env" in ".vorn" under the user's home directory (HOME, else the password
database). VORN_HOME does not move it: the engine's daemon check never reads it.
"""

import errno
import ipaddress
import os
import pwd
import re
import stat

from . import daemonyaml

DEFAULT_WEB_PORT = 29111
DEFAULT_KV_PORT = 29119


class ConfigError(Exception):
    pass


def envs_root():
    home = os.environ.get("HOME")
    if not home:
        try:
            home = pwd.getpwuid(os.getuid()).pw_dir
        except KeyError:
            raise ConfigError("Cannot determine home directory: set HOME or VORN_HOME") from None
    elif not os.path.isabs(home):
        # as the engine: a relative one would put the home wherever qk happens to run
        raise ConfigError(f"HOME is not an absolute path ({home}); set HOME to your home directory's absolute path")
    return os.path.join(home, ".vorn")


def local_home():
    return os.path.join(envs_root(), "local.env")


class DaemonConfig:
    def __init__(self, web_port=DEFAULT_WEB_PORT, kv_port=DEFAULT_KV_PORT, docker_bridge_addr="172.17.0.1",
                 listen_on_docker_bridge=True, extra_listen_addrs=(), insecure=False):
        self.web_port = web_port
        self.kv_port = kv_port
        # Addresses served beside the loopback ones (daemon.listen_addresses).
        self.docker_bridge_addr = docker_bridge_addr
        self.listen_on_docker_bridge = listen_on_docker_bridge
        self.extra_listen_addrs = list(extra_listen_addrs)
        # `insecure: true` at the top of the file: plain HTTP and TCP that anyone on this
        # machine may use, no credentials made (the engine's own reading skips the key).
        self.insecure = insecure


_LISTEN_FIELDS = {
    "docker_bridge_addr": daemonyaml.read_string,
    "listen_on_docker_bridge": daemonyaml.read_bool,
    "extra_listen_addrs": daemonyaml.read_string_list,
    "web_port": daemonyaml.read_u16,
    "kv_port": daemonyaml.read_u16,
}


def parse_daemon_config(text) -> DaemonConfig:
    """The settings in the text of a "daemon.yaml", read as the engine reads them."""
    doc = daemonyaml.read_record(daemonyaml.parse(text), {
        "listen": lambda v: daemonyaml.read_record(v, _LISTEN_FIELDS), "insecure": daemonyaml.read_bool})
    if "listen" not in doc:
        raise daemonyaml.YamlError("Serialization error: missing field `listen`")
    return DaemonConfig(**doc["listen"], insecure=doc.get("insecure", False))


def read_daemon_config(home) -> DaemonConfig:
    """Reads "daemon.yaml" in home; a missing file gives the defaults."""
    path = os.path.join(home, "daemon.yaml")
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return DaemonConfig()
    except OSError as e:
        hint = "; this user may not read it (a HOME of another user?)" if e.errno in (errno.EACCES, errno.EPERM) else ""
        raise ConfigError(f"{path}: Serialization error: {e.strerror}{hint}") from None
    try:
        return parse_daemon_config(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise ConfigError(f"{path}: Serialization error: stream did not contain valid UTF-8") from None
    except daemonyaml.YamlError as e:
        raise ConfigError(f"{path}: {e}") from None


def is_loopback(addr):
    if addr == "localhost":
        return True
    try:
        return ipaddress.ip_address(addr.strip("[]")).is_loopback
    except ValueError:
        return False


def remote_addresses(cfg: DaemonConfig):
    """The addresses in `extra_listen_addrs` that are not loopback ones: other machines'."""
    return [a for a in cfg.extra_listen_addrs if not is_loopback(a)]


def listen_refusal(cfg: DaemonConfig, tls: bool):
    """Why the daemon must not start with these settings, or None: off the loopback every
    address of the network could reach the services, so there they speak TLS or not at all."""
    remote = remote_addresses(cfg)
    if remote and not tls:
        why = "`insecure: true`" if cfg.insecure else "the services have no TLS identities"
        return (f"listen.extra_listen_addrs names {', '.join(remote)}, which is not a loopback address, and {why}; "
                f"other machines are served over TLS only (remove `insecure: true`, or list loopback addresses only)")
    return None


def tls_roles(home):
    """The services of home that have a TLS identity: a subset of ("web", "kv")."""
    return tuple(r for r in ("web", "kv") if os.path.exists(os.path.join(home, r, "tls", "tls.crt")))


def env_description(cfg: DaemonConfig, tls: bool, managed: bool = False, host=None) -> dict:
    """The environment the daemon serves, in the form of the web service's description.

    Without TLS (the `insecure` opt-in) it is the local environment: plain HTTP and TCP, no
    identities needed. With TLS the services refuse plain connections and unsigned requests,
    so clients must treat them as secured (not insecure): those sign their requests and speak
    TLS to both ports. With the identities `qk` made (`managed`, the default) it is still the
    local environment, which the engine starts itself; with identities of the user's own it
    is described as a secured environment of services on this machine ("compose"), started
    with `qk daemon up --bg` by hand.

    `host` is the address another machine reached the services at: for it the services are a
    secured environment elsewhere ("compose", remote), whose addresses carry that host."""
    remote = host is not None and tls
    where = host if remote else "localhost"
    if ":" in where and not where.startswith("["):
        where = f"[{where}]"
    web = f"{'https' if tls else 'http'}://{where}:{cfg.web_port}"
    return {
        "typ": "local" if (managed or not tls) and not remote else "compose",
        "master_default_port": 40111,
        "web_addr": web,
        "kv_addr": f"{where}:{cfg.kv_port}",
        "db_addr": web + "/clickhouse",
        "use_web_tunnel": False,
        "insecure": not tls,
        "db_name": "",
        "is_remote": remote,
        "multi_tenant": False,
        "access_version": 1,
    }


def client_env_text(cfg: DaemonConfig, tls: bool, managed: bool = False) -> str:
    d = env_description(cfg, tls, managed)
    # A local environment is insecure for the engine unless the file says otherwise.
    secured = "INSECURE=false\n" if d["typ"] == "local" and tls else ""
    return (f"ENV_TYPE={d['typ']}\nWEB_ADDR={d['web_addr']}\nKV_ADDR={d['kv_addr']}\n"
            f"CLICKHOUSE_HTTPS_ADDR={d['db_addr']}\n{secured}")


def remote_client_env_text(cfg: DaemonConfig, host) -> str:
    """The env file a machine elsewhere reads: a secured environment at host."""
    d = env_description(cfg, True, host=host)
    return (f"ENV_TYPE={d['typ']}\nWEB_ADDR={d['web_addr']}\nKV_ADDR={d['kv_addr']}\n"
            f"CLICKHOUSE_HTTPS_ADDR={d['db_addr']}\nIS_REMOTE=true\n")


# What client_env_text writes, for any ports and any mode.
_OUR_ENV_FILE = re.compile(r"ENV_TYPE=(local|compose)\nWEB_ADDR=https?://localhost:\d+\nKV_ADDR=localhost:\d+\n"
                           r"CLICKHOUSE_HTTPS_ADDR=https?://localhost:\d+/clickhouse\n(INSECURE=false\n)?")


def restrict_modes(home):
    """Directories 0700 and files 0600 from the envs root down through home, whatever the
    umask was when they were made: the databases, logs and keys are the user's alone."""
    root = os.path.dirname(home)
    for d in (root, home):
        _chmod(d, 0o700)
    for dirpath, dirnames, filenames in os.walk(home):
        for name in dirnames:
            _chmod(os.path.join(dirpath, name), 0o700)
        for name in filenames:
            _chmod(os.path.join(dirpath, name), 0o600)


def _chmod(path, mode):
    try:
        st = os.lstat(path)
    except OSError:
        return
    if stat.S_ISLNK(st.st_mode) or st.st_uid != os.getuid() or stat.S_IMODE(st.st_mode) & 0o077 == 0:
        return
    try:
        os.chmod(path, stat.S_IMODE(st.st_mode) & mode)
    except OSError:
        pass


def write_client_env(home, cfg: DaemonConfig, tls=False, managed=False):
    """Writes "services-client.env" for the daemon's environment unless the file holds
    something else than this function wrote (a user's own file is kept as it is)."""
    path = os.path.join(home, "services-client.env")
    text = client_env_text(cfg, tls, managed)
    try:
        with open(path, encoding="utf-8") as f:
            current = f.read()
        if current == text or not _OUR_ENV_FILE.fullmatch(current):
            return
    except FileNotFoundError:
        pass
    except (OSError, UnicodeDecodeError):
        return
    tmp = f"{path}.{os.getpid()}.tmp"  # concurrent starts each write their own
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
