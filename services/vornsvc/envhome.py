"""The local environment home and the daemon's settings file.

The engine looks for the daemon in the home of the environment id "local": the directory
"local.env" in ".vorn" under the user's home directory (HOME, else the password
database). VORN_HOME does not move it: the engine's daemon check never reads it.
"""

import os
import pwd

import yaml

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


class _UniqueKeyLoader(yaml.SafeLoader):
    pass


def _mapping(loader, node, deep=False):
    seen = set()
    for key_node, _ in node.value:
        key = loader.construct_object(key_node, deep=deep)
        if key in seen:
            raise ConfigError(f"duplicate field `{key}`")
        seen.add(key)
    return loader.construct_mapping(node, deep)


_UniqueKeyLoader.add_constructor(yaml.resolver.BaseResolver.DEFAULT_MAPPING_TAG, _mapping)


class DaemonConfig:
    def __init__(self, web_port=DEFAULT_WEB_PORT, kv_port=DEFAULT_KV_PORT):
        self.web_port = web_port
        self.kv_port = kv_port


def read_daemon_config(home) -> DaemonConfig:
    """Reads "daemon.yaml" in home; a missing file gives the defaults."""
    path = os.path.join(home, "daemon.yaml")
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return DaemonConfig()
    except (OSError, UnicodeDecodeError) as e:
        raise ConfigError(f"Cannot read {path}: {e}") from None
    try:
        doc = yaml.load(text, Loader=_UniqueKeyLoader)
    except yaml.YAMLError as e:
        raise ConfigError(f"{path}: {e}") from None
    except ConfigError as e:
        raise ConfigError(f"{path}: {e}") from None
    if not isinstance(doc, dict) or "listen" not in doc:
        raise ConfigError(f"{path}: missing field `listen`")
    listen = doc["listen"] or {}
    if not isinstance(listen, dict):
        raise ConfigError(f"{path}: listen: expected a mapping")
    cfg = DaemonConfig()
    for key in ("web_port", "kv_port"):
        if key in listen:
            v = listen[key]
            if not isinstance(v, int) or isinstance(v, bool) or not 1 <= v <= 65535:
                raise ConfigError(f"{path}: listen.{key}: expected a port number from 1 to 65535, got {v!r}")
            setattr(cfg, key, v)
    return cfg


def write_client_env(home, cfg: DaemonConfig, scheme="http"):
    """Writes "services-client.env" for the local environment unless one exists."""
    path = os.path.join(home, "services-client.env")
    if os.path.exists(path):
        return
    web = f"{scheme}://localhost:{cfg.web_port}"
    text = (f"ENV_TYPE=local\nWEB_ADDR={web}\nKV_ADDR=localhost:{cfg.kv_port}\n"
            f"CLICKHOUSE_HTTPS_ADDR={web}/clickhouse\n")
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
