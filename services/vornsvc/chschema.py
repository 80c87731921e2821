"""The tables of the database stand-in, from the engine's row definitions.

Each table lists its columns in order with their declared types. A table with a key
behaves as a replacing table: a read with FINAL sees only the newest (last inserted)
row of each key. A table without a key refuses FINAL.
"""

_DT = "DateTime64(9)"
_MAP = "Map(String, String)"

TABLES = {
    "job_status": (("id",), [
        ("id", "UUID"), ("external_id", "String"), ("date", "Date"), ("serial", "UInt64"),
        ("start_time", _DT), ("profile_uri", "String"), ("branch", "String"), ("user_id", "String"),
        ("git_hash", "String"), ("vorn_version", "String"), ("profile", "String"), ("trigger", "String"),
        ("version", "String"), ("time", _DT), ("master_baseline_id", "UUID"),
        ("branch_baseline_id", "UUID"), ("num_failures", "UInt64"), ("num_ok", "UInt64"),
        ("result", "UInt8"), ("error", "String"), ("report", "String"),
    ]),
    "spans": (None, [
        ("resource_id", "UUID"), ("job_id", "UUID"), ("parent_id", "UInt64"), ("type", "String"),
        ("id", "UInt64"), ("name", "String"), ("flags", "UInt64"), ("result", "UInt8"),
        ("attempt", "UInt8"), ("error", "String"), ("start_time", _DT), ("end_time", _DT),
        ("elapsed", "UInt64"), ("self_elapsed", "UInt64"), ("cpu", "UInt64"), ("self_cpu", "UInt64"),
        ("kcpu", "UInt64"), ("self_kcpu", "UInt64"), ("iops", "UInt32"), ("self_iops", "UInt32"),
        ("rss_private_delta", "Int32"), ("rss_shared_delta", "Int32"), ("rss_peak_delta", "Int32"),
        ("attribs", _MAP),
    ]),
    "sub_spans": (None, [
        ("job_id", "UUID"), ("parent_id", "UInt64"), ("type", "String"), ("type_path", "String"),
        ("count", "UInt32"), ("failed", "UInt32"), ("elapsed", "UInt64"), ("self_elapsed", "UInt64"),
        ("cpu", "UInt64"), ("self_cpu", "UInt64"), ("time", _DT),
    ]),
    "logs": (None, [
        ("job_id", "UUID"), ("span_id", "UInt64"), ("span_slug", "String"), ("resource_id", "UUID"),
        ("system_name", "String"), ("scope_name", "String"), ("thread_id", "UInt32"), ("time", _DT),
        ("kind", "UInt8"), ("level", "UInt8"), ("msg", "String"), ("attribs", _MAP),
    ]),
    "resources": (None, [
        ("id", "UUID"), ("short_id", "String"), ("cmdline", "String"), ("hostname", "String"),
        ("pid", "UInt32"), ("framework", "String"), ("app_name", "String"), ("ip_addr", "String"),
        ("create_time", _DT), ("pod_name", "String"), ("image_tag", "String"), ("kind", "String"),
        ("boot_id", "String"), ("pod_uid", "String"), ("container_id", "String"), ("attribs", _MAP),
        ("ppid", "UInt32"), ("slot", "String"), ("restart_reason", "String"),
        ("prev_total_rss_mb", "Float32"), ("prev_own_rss_mb", "Float32"),
    ]),
    "configs": (None, [
        ("type", "String"), ("name", "String"), ("data", _MAP), ("admin_id", "String"), ("time", _DT),
    ]),
    "users": (("authority", "id"), [
        ("authority", "String"), ("id", "String"), ("email", "String"), ("time", _DT),
        ("role", "UInt8"), ("attribs", _MAP),
    ]),
    "user_configs": (("authority", "id"), [
        ("authority", "String"), ("id", "String"), ("slack", "String"), ("notify", "String"),
        ("time", _DT),
    ]),
}
