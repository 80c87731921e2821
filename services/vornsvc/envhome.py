"""The local environment home and the daemon's settings file.

The engine looks for the daemon in the home of the environment id "local": the directory
"local.env" in ".vorn" under the user's home directory (HOME, else the password
database). VORN_HOME does not move it: the engine's daemon check never reads it.
"""

import os
import pwd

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
    return os.path.join(home, ".vorn")


def local_home():
    return os.path.join(envs_root(), "local.env")


class DaemonConfig:
    def __init__(self, web_port=DEFAULT_WEB_PORT, kv_port=DEFAULT_KV_PORT, docker_bridge_addr="172.17.0.1",
                 listen_on_docker_bridge=True, extra_listen_addrs=()):
        self.web_port = web_port
        self.kv_port = kv_port
        # Part of the file's format; the stand-in listens on the loopback addresses only.
        self.docker_bridge_addr = docker_bridge_addr
        self.listen_on_docker_bridge = listen_on_docker_bridge
        self.extra_listen_addrs = list(extra_listen_addrs)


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
        "listen": lambda v: daemonyaml.read_record(v, _LISTEN_FIELDS)})
    if "listen" not in doc:
        raise daemonyaml.YamlError("Serialization error: missing field `listen`")
    return DaemonConfig(**doc["listen"])


def read_daemon_config(home) -> DaemonConfig:
    """Reads "daemon.yaml" in home; a missing file gives the defaults."""
    path = os.path.join(home, "daemon.yaml")
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return DaemonConfig()
    except OSError as e:
        raise ConfigError(f"{path}: Serialization error: {e.strerror}") from None
    try:
        return parse_daemon_config(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise ConfigError(f"{path}: Serialization error: stream did not contain valid UTF-8") from None
    except daemonyaml.YamlError as e:
        raise ConfigError(f"{path}: {e}") from None


def write_client_env(home, cfg: DaemonConfig, scheme="http"):
    """Writes "services-client.env" for the local environment unless one exists."""
    path = os.path.join(home, "services-client.env")
    if os.path.exists(path):
        return
    web = f"{scheme}://localhost:{cfg.web_port}"
    text = (f"ENV_TYPE=local\nWEB_ADDR={web}\nKV_ADDR=localhost:{cfg.kv_port}\n"
            f"CLICKHOUSE_HTTPS_ADDR={web}/clickhouse\n")
    tmp = f"{path}.{os.getpid()}.tmp"  # concurrent starts each write their own
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
