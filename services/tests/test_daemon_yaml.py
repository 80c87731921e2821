"""`daemon.yaml` is read by the engine's rules: one table of cases, shared with the
engine's own tests, says which ports each text gives or that it is refused."""

import json
import os

import pytest

from vornsvc import envhome
from vornsvc.daemonyaml import YamlError

CASES_PATH = os.path.join(os.path.dirname(__file__), "..", "..", "testdata", "daemon_yaml_cases.json")
with open(CASES_PATH, encoding="utf-8") as f:
    CASES = json.load(f)


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
def test_reads_like_the_engine(case):
    try:
        cfg = envhome.parse_daemon_config(case["yaml"])
    except YamlError as e:
        assert case["error"], f"refused: {e}"
        if "message" in case:
            assert str(e) == case["message"]
        return
    assert not case["error"], f"accepted with ports {cfg.web_port}, {cfg.kv_port}"
    assert (cfg.web_port, cfg.kv_port) == (case["web_port"], case.get("kv_port", envhome.DEFAULT_KV_PORT))


def test_table_covers_the_disagreements_that_were_found():
    by_yaml = {c["yaml"]: c for c in CASES}
    for text, port in (('"29511"', 29511), ("29511.0", 29511), ("029511", 29511), ("0x7337", None),
                       ("29_511", None)):
        case = by_yaml[f"listen:\n  web_port: {text}\n"]
        assert case["web_port"] == port and case["error"] == (port is None)


def test_other_settings_are_read_too(tmp_path):
    (tmp_path / "daemon.yaml").write_text(
        "listen:\n  docker_bridge_addr: 10.0.0.1\n  listen_on_docker_bridge: no\n"
        "  extra_listen_addrs: [a, 2]\n  web_port: 30000\n")
    cfg = envhome.read_daemon_config(str(tmp_path))
    assert (cfg.docker_bridge_addr, cfg.listen_on_docker_bridge, cfg.extra_listen_addrs) == \
        ("10.0.0.1", False, ["a", "2"])


@pytest.mark.parametrize("data,error", [
    (b"listen:\n  web_port: \xff\n", "Serialization error: stream did not contain valid UTF-8"),
    (b"listen:\n  web_port: 70000\n", "Serialization error: invalid value: integer `70000`, expected u16"),
    (b"listen:\n  web_port: '-1'\n", "Invalid value: expected unsigned integer, got '-1'"),
])
def test_errors_name_the_file_as_the_engine_does(tmp_path, data, error):
    path = tmp_path / "daemon.yaml"
    path.write_bytes(data)
    with pytest.raises(envhome.ConfigError) as e:
        envhome.read_daemon_config(str(tmp_path))
    assert str(e.value) == f"{path}: {error}"


def test_a_port_of_zero_does_not_start(make_daemon):
    d = make_daemon()
    with open(os.path.join(d.home, "daemon.yaml"), "w") as f:
        f.write(f"listen:\n  web_port: ~\n  kv_port: {d.kv_port}\n")
    r = d.qk("daemon", "up", "--bg")
    assert r.returncode == 1 and "listen.web_port is 0" in r.stderr
    assert d.pid() is None
