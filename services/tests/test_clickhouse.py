"""Database subset over HTTP: the engine's statements, RowBinary both ways, parameters,
errors, compressed transfer."""

import random
import struct
import urllib.parse
import uuid

import pytest

from rowbinary import insert_body, read_result
from svc_helpers import http
from vornsvc import chcompress, chtypes, cityhash
from vornsvc.cherrors import ChError

RB = "RowBinaryWithNamesAndTypes"

EXPECTED_TABLES = {
    "job_status": "id UUID, external_id String, date Date, serial UInt64, start_time DateTime64(9), "
                  "profile_uri String, branch String, user_id String, git_hash String, vorn_version String, "
                  "profile String, trigger String, version String, time DateTime64(9), master_baseline_id UUID, "
                  "branch_baseline_id UUID, num_failures UInt64, num_ok UInt64, result UInt8, error String, "
                  "report String",
    "spans": "resource_id UUID, job_id UUID, parent_id UInt64, type String, id UInt64, name String, "
             "flags UInt64, result UInt8, attempt UInt8, error String, start_time DateTime64(9), "
             "end_time DateTime64(9), elapsed UInt64, self_elapsed UInt64, cpu UInt64, self_cpu UInt64, "
             "kcpu UInt64, self_kcpu UInt64, iops UInt32, self_iops UInt32, rss_private_delta Int32, "
             "rss_shared_delta Int32, rss_peak_delta Int32, attribs Map(String, String)",
    "sub_spans": "job_id UUID, parent_id UInt64, type String, type_path String, count UInt32, failed UInt32, "
                 "elapsed UInt64, self_elapsed UInt64, cpu UInt64, self_cpu UInt64, time DateTime64(9)",
    "logs": "job_id UUID, span_id UInt64, span_slug String, resource_id UUID, system_name String, "
            "scope_name String, thread_id UInt32, time DateTime64(9), kind UInt8, level UInt8, msg String, "
            "attribs Map(String, String)",
    "resources": "id UUID, short_id String, cmdline String, hostname String, pid UInt32, framework String, "
                 "app_name String, ip_addr String, create_time DateTime64(9), pod_name String, "
                 "image_tag String, kind String, boot_id String, pod_uid String, container_id String, "
                 "attribs Map(String, String), ppid UInt32, slot String, restart_reason String, "
                 "prev_total_rss_mb Float32, prev_own_rss_mb Float32",
    "configs": "type String, name String, data Map(String, String), admin_id String, time DateTime64(9)",
    "users": "authority String, id String, email String, time DateTime64(9), role UInt8, "
             "attribs Map(String, String)",
    "user_configs": "authority String, id String, slack String, notify String, time DateTime64(9)",
}


def columns_of(table):
    out = []
    for part in EXPECTED_TABLES[table].split(", "):
        name, _, ty = part.partition(" ")
        out.append((name, ty))
    # Map(String, String) was split at its comma; join it back.
    fixed = []
    for name, ty in out:
        if name == "String)" and fixed:
            fixed[-1] = (fixed[-1][0], fixed[-1][1] + ", String)")
        else:
            fixed.append((name, ty))
    return fixed


def ch(daemon, query=None, body=b"", method="POST", **params):
    if query is not None:
        params["query"] = query
    url = f"{daemon.web}/clickhouse?" + urllib.parse.urlencode(params)
    return http(method, url, body if method == "POST" else None)


def select(daemon, sql, **params):
    status, _, body = ch(daemon, sql + " FORMAT " + RB, **params)
    assert status == 200, body
    return read_result(body)


def insert(daemon, table, rows, columns=None):
    columns = columns or columns_of(table)
    names = ",".join(f"`{n}`" for n, _ in columns)
    status, _, body = ch(daemon, f"INSERT INTO `{table}`({names}) FORMAT {RB}", insert_body(columns, rows))
    assert status == 200, body


def lit(text):
    """A bound text as the engine's client writes it: a quoted, escaped literal."""
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def job_row(**kw):
    row = {"id": str(uuid.uuid4()), "external_id": "", "date": "2024-03-07", "serial": 0, "start_time": 0,
           "profile_uri": "P", "branch": "main", "user_id": "", "git_hash": "abc", "vorn_version": "1",
           "profile": "", "trigger": "manual", "version": "", "time": 0,
           "master_baseline_id": "00000000-0000-0000-0000-000000000000",
           "branch_baseline_id": "00000000-0000-0000-0000-000000000000", "num_failures": 0, "num_ok": 0,
           "result": 0, "error": "", "report": ""}
    row.update(kw)
    return [row[n] for n, _ in columns_of("job_status")]


def test_describe_matches_row_definitions(daemon):
    for table in EXPECTED_TABLES:
        header, rows = select(daemon, f"DESCRIBE TABLE {table}")
        assert [n for n, _ in header] == ["name", "type", "default_type", "default_expression", "comment",
                                          "codec_expression", "ttl_expression"]
        assert all(t == "String" for _, t in header)
        got = [(r["name"].decode(), r["type"].decode()) for r in rows]
        assert got == columns_of(table), table


def create_job(daemon, job_id, date, start_ns):
    """The scheduler's job creation, then its serial read-back."""
    sql = ("INSERT INTO job_status (date, serial, id, external_id, start_time, time, profile_uri, branch, "
           "user_id, git_hash, vorn_version)SELECT {d}, (SELECT max(serial) FROM job_status FINAL WHERE "
           "date = {d}) + 1, {id}, '', fromUnixTimestamp64Nano({t}), fromUnixTimestamp64Nano({t}), 'P', "
           "'main', 'u@x.org', 'abc', '1.0'SETTINGS insert_deduplicate = 0").format(
        d=lit(date), id=lit(job_id), t=start_ns)
    status, _, body = ch(daemon, body=sql.encode())
    assert status == 200, body
    status, _, body = ch(daemon, f"SELECT serial FROM job_status FINAL WHERE id = {lit(job_id)} FORMAT {RB}")
    assert status == 200, body
    return body


def test_job_creation_serials_and_status_saves(daemon):
    first = "00112233-4455-6677-8899-aabbccddeeff"
    body = create_job(daemon, first, "2030-01-05", 1_893_800_000_000_000_000)
    # One column "serial" of type UInt64, then the value 1.
    assert body == b"\x01" + b"\x06serial" + b"\x06UInt64" + struct.pack("<Q", 1)
    second = str(uuid.uuid4())
    assert read_result(create_job(daemon, second, "2030-01-05", 1))[1] == [{"serial": 2}]
    assert read_result(create_job(daemon, str(uuid.uuid4()), "2030-01-06", 1))[1] == [{"serial": 1}]

    # The UUID travels with each half reversed.
    status, _, raw = ch(daemon, f"SELECT id FROM job_status FINAL WHERE id = {lit(first)} FORMAT {RB}")
    assert raw.endswith(bytes.fromhex("7766554433221100ffeeddccbbaa9988"))

    # Columns the creation left out hold their defaults.
    _, rows = select(daemon, f"SELECT * FROM job_status FINAL WHERE id = {lit(first)}")
    (row,) = rows
    assert row["result"] == 0 and row["report"] == b"" and row["start_time"] == 1_893_800_000_000_000_000
    assert row["master_baseline_id"] == "00000000-0000-0000-0000-000000000000"

    # Status saves insert the whole row again; FINAL reads the newest one only.
    for n_ok, result in ((3, 0), (5, 1)):
        insert(daemon, "job_status", [job_row(id=first, date="2030-01-05", serial=1, num_ok=n_ok, result=result)])
    header, rows = select(daemon, f"SELECT * FROM job_status FINAL WHERE id = {lit(first)}")
    assert header == columns_of("job_status")
    assert [(r["num_ok"], r["result"]) for r in rows] == [(5, 1)]
    _, rows = select(daemon, f"SELECT * FROM job_status WHERE id = {lit(first)}")
    assert len(rows) == 3  # without FINAL every version is there

    _, rows = select(daemon, "SELECT * FROM job_status FINAL WHERE date = '2030-01-05' AND serial = 2")
    assert [r["id"] for r in rows] == [second]
    _, rows = select(daemon, "SELECT * FROM job_status FINAL WHERE date = '2030-01-05' AND serial = -4")
    assert rows == []
    _, rows = select(daemon, "SELECT * FROM job_status FINAL WHERE id = ''")
    assert rows == []


BASELINE = ("SELECT * FROM job_status FINAL WHERE {} AND branch = {} AND (result = 1 OR result = 2) "
            "ORDER BY start_time DESC LIMIT 1")


def test_baseline_lookup(daemon):
    profile = "github.com/o/r#profile=fast"
    project = "github.com/o/r"
    ok_early = str(uuid.uuid4())
    failed_late = str(uuid.uuid4())
    killed_later = str(uuid.uuid4())
    rows = [
        job_row(id=ok_early, profile_uri=profile, branch="feat", start_time=100, result=1),
        job_row(id=failed_late, profile_uri=profile, branch="feat", start_time=200, result=2),
        job_row(id=killed_later, profile_uri=profile, branch="feat", start_time=300, result=1),
        job_row(id=killed_later, profile_uri=profile, branch="feat", start_time=300, result=5),
        job_row(profile_uri=profile, branch="feat", start_time=400, result=0),
        job_row(profile_uri=profile, branch="feat", start_time=500, result=3),
        job_row(profile_uri=profile, branch="origin/feat", start_time=600, result=1),
        job_row(profile_uri="it's?", branch="q", start_time=1, result=1),
    ]
    insert(daemon, "job_status", rows)
    cases = [
        ("FAILED later beats OK earlier; newest row KILLED excluded", "profile_uri = {}", profile, "feat",
         failed_late),
        ("branch matched exactly", "profile_uri = {}", profile, "main", None),
        ("project match via splitByChar", "splitByChar('#', profile_uri)[1] = {}", project, "feat", failed_late),
        ("project URI alone does not match the profile", "profile_uri = {}", project, "feat", None),
        ("quote and question mark matched literally", "profile_uri = {}", "it's?", "q", "any"),
    ]
    for label, cond, value, branch, want in cases:
        sql = BASELINE.format(cond.format(lit(value)), lit(branch))
        _, found = select(daemon, sql)
        if want is None:
            assert found == [], label
        elif want == "any":
            assert len(found) == 1, label
        else:
            assert [r["id"] for r in found] == [want], label


def test_configs_users_and_settings(daemon):
    cfg_cols = columns_of("configs")
    insert(daemon, "configs", [
        ["admin_config", "a", {"value": '{"old": 1}'}, "", 1_000],
        ["admin_config", "b", {"value": '{"new": 1}'}, "root", 2_000],
        ["other", "c", {"value": "{}"}, "", 3_000],
    ], cfg_cols)
    _, rows = select(daemon, "SELECT * FROM configs WHERE type = 'admin_config' ORDER BY time DESC LIMIT 1")
    assert [r["data"] for r in rows] == [{b"value": b'{"new": 1}'}]

    insert(daemon, "user_configs", [["gh", "1", "", '{"notify_job_started": true}', 10],
                                    ["gh", "1", "@me", '{}', 20]])
    _, rows = select(daemon, "SELECT authority, id, slack, notify, time FROM user_configs FINAL "
                             "WHERE authority = 'gh' AND id = '1'")
    assert [(r["slack"], r["notify"]) for r in rows] == [(b"@me", b"{}")]

    insert(daemon, "users", [
        ["gh", "1", "Ann@Example.org", 10, 1, {}],
        ["gh", "1", "ann@example.org", 30, 2, {"k": "v"}],
        ["gl", "9", "ANN@EXAMPLE.ORG", 20, 3, {}],
        ["gh", "2", "bob@example.org", 40, 1, {}],
    ])
    for rhs in ("['ann@example.org']", "('ann@example.org', 'nobody@x')"):
        header, rows = select(daemon, "SELECT authority, id, email, time, role, attribs FROM users WHERE "
                                      f"lower(email) IN {rhs} ORDER BY time DESC LIMIT 1 BY authority, id")
        assert [n for n, _ in header] == ["authority", "id", "email", "time", "role", "attribs"]
        assert [(r["authority"], r["id"], r["role"]) for r in rows] == [(b"gh", b"1", 2), (b"gl", b"9", 3)]


def test_telemetry_rows_round_trip(daemon):
    job = str(uuid.uuid4())
    res = str(uuid.uuid4())
    insert(daemon, "logs", [[job, 7, "slug", res, "pytest", "scope", 42, 123, 0, 20, "hello\tworld",
                             {"b": "2", "a": "1"}]])
    insert(daemon, "spans", [[res, job, 0, "root", 5, "trace.root", 0, 1, 0, "", 10, 20, 10, 5, 1, 1, 1, 1,
                              3, 2, -100, 50, 0, {"k": "v"}]])
    insert(daemon, "sub_spans", [[job, 5, "t", "root/t", 3, 1, 10, 10, 1, 1, 99]])
    insert(daemon, "resources", [[res, "w0", "pytest -x", "host", 99, "vorn_py", "pytest", "127.0.0.1", 5, "",
                                  "", "worker", "boot", "", "", {}, 1, "0", "Exited(1)", 512.0, 256.5]])
    _, rows = select(daemon, f"SELECT msg, attribs FROM logs WHERE job_id = '{job}'")
    assert rows == [{"msg": b"hello\tworld", "attribs": {b"b": b"2", b"a": b"1"}}]
    _, rows = select(daemon, f"SELECT rss_private_delta, id FROM spans WHERE job_id = '{job}'")
    assert rows == [{"rss_private_delta": -100, "id": 5}]
    _, rows = select(daemon, f"SELECT prev_own_rss_mb, restart_reason FROM resources WHERE id = '{res}'")
    assert rows == [{"prev_own_rss_mb": 256.5, "restart_reason": b"Exited(1)"}]
    _, rows = select(daemon, f"SELECT count() FROM sub_spans WHERE job_id = '{job}'")
    assert rows == [{"count()": 1}]


def test_query_parameters_are_bound_as_values(daemon):
    job = str(uuid.uuid4())
    insert(daemon, "job_status", [job_row(id=job, profile_uri="x", branch="b")])
    cases = [
        ("uuid parameter", "id = {id:UUID}", {"param_id": job}, 1),
        ("text parameter", "profile_uri = {p:String}", {"param_p": "x"}, 1),
        ("injection text matched literally", "profile_uri = {p:String}", {"param_p": "x' OR '1'='1"}, 0),
        ("array parameter", "branch IN {b:Array(String)}", {"param_b": "['a', 'b']"}, 1),
    ]
    for label, cond, params, n in cases:
        _, rows = select(daemon, f"SELECT id FROM job_status WHERE {cond} AND id = '{job}'", **params)
        assert len(rows) == n, label


def expect_error(status, headers, body, code, http_status):
    text = body.decode()
    assert text.startswith(f"Code: {code}. DB::Exception: "), text
    assert headers["X-ClickHouse-Exception-Code"] == str(code)
    assert status == http_status, text


ERRORS = [
    ("unknown statement", dict(body=b"DROP TABLE logs"), 62, 400),
    ("syntax error", dict(query="SELECT * FROM logs WHERE"), 62, 400),
    ("trailing statement", dict(query="SELECT 1; SELECT 2"), 62, 400),
    ("empty query", dict(body=b""), 62, 400),
    ("unknown table", dict(query="SELECT * FROM nope"), 60, 404),
    ("unknown column", dict(query="SELECT nope FROM logs"), 47, 404),
    ("unknown function", dict(query="SELECT now()"), 46, 404),
    ("unknown setting", dict(query="SELECT 1", bogus_setting="1"), 115, 404),
    ("unknown database", dict(query="SELECT 1", database="other"), 81, 404),
    ("unknown format", dict(query="SELECT 1 FORMAT Parquet"), 73, 404),
    ("FINAL on a table without key", dict(query="SELECT * FROM logs FINAL"), 181, 500),
    ("insert over GET", dict(method="GET", query="INSERT INTO configs (type) VALUES ('x')"), 164, 403),
    ("missing parameter", dict(query="SELECT {x:UInt8}"), 456, 400),
    ("bad parameter value", dict(query="SELECT {x:UInt8}", param_x="300"), 457, 400),
    ("bad uuid literal", dict(query="SELECT * FROM job_status WHERE id = 'zz'"), 376, 400),
    ("header type differs from the column",
     dict(query=f"INSERT INTO configs(type) FORMAT {RB}", body=b"\x01\x04type\x06UInt64"), 117, 400),
    ("header names an unknown column",
     dict(query=f"INSERT INTO configs(type) FORMAT {RB}", body=b"\x01\x04name\x06String"), 117, 400),
    ("row ends early",
     dict(query=f"INSERT INTO configs(type) FORMAT {RB}", body=b"\x01\x04type\x06String\x05ab"), 33, 500),
    ("no such column in the insert list",
     dict(query=f"INSERT INTO configs(nope) FORMAT {RB}", body=b""), 16, 400),
]


@pytest.mark.parametrize("label,kw,code,status", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors_in_the_database_form(daemon, label, kw, code, status):
    kw = dict(kw)
    expect_error(*ch(daemon, kw.pop("query", None), kw.pop("body", b""), kw.pop("method", "POST"), **kw),
                 code, status)


def test_failed_insert_stores_nothing(daemon):
    columns = [("type", "String"), ("name", "String")]
    body = insert_body(columns, [["partial", "1"], ["partial", "2"]])[:-3]
    status, _, _ = ch(daemon, f"INSERT INTO configs(type,name) FORMAT {RB}", body)
    assert status == 500
    _, rows = select(daemon, "SELECT count() FROM configs WHERE type = 'partial'")
    assert rows == [{"count()": 0}]


def test_compressed_transfer(daemon):
    columns = [("type", "String"), ("name", "String")]
    body = insert_body(columns, [["lz4", str(i)] for i in range(1000)])
    status, _, text = ch(daemon, f"INSERT INTO configs(type,name) FORMAT {RB}", chcompress.compress(body),
                         decompress="1")
    assert status == 200, text
    status, _, raw = ch(daemon, f"SELECT name FROM configs WHERE type = 'lz4' FORMAT {RB}", compress="1")
    assert status == 200
    assert raw[16] == 0x82  # LZ4 block
    assert len(read_result(chcompress.decompress(raw))[1]) == 1000

    corrupt = bytearray(chcompress.compress(body))
    corrupt[3] ^= 1
    expect_error(*ch(daemon, f"INSERT INTO configs(type,name) FORMAT {RB}", bytes(corrupt), decompress="1"),
                 40, 500)


def _pattern(n):
    return bytes((i * 7 + 3) % 256 for i in range(n))


# Checksums the database server wrote in front of uncompressed (method 0x02) blocks of
# _pattern(n), recorded once from its own compressor tool.
NONE_BLOCK_CHECKSUMS = {
    1: "79053f37c84c53fdd1dc9aae3edaba7e",
    17: "f4625f427436c86127664593eeafaf33",
    128: "66c6209ee3f0ee0f1c0954a78f04d614",
    129: "e990995d267bedf0b24ee5225c35b9f5",
    300: "9be18e11761fffcaebeabaced513fdb1",
    1000: "96f3131dc5dcee350cb3d78474fac7be",
}

# An LZ4 block of _pattern(1000) as the database server wrote it.
SERVER_LZ4_BLOCK = bytes.fromhex(
    "53ace62de740a35ddd8b4b95bbb12c668216010000e8030000fff1030a11181f262d343b424950575e656c737a81888f"
    "969da4abb2b9c0c7ced5dce3eaf1f8ff060d141b222930373e454c535a61686f767d848b9299a0a7aeb5bcc3cad1d8df"
    "e6edf4fb020910171e252c333a41484f565d646b727980878e959ca3aab1b8bfc6cdd4dbe2e9f0f7fe050c131a21282f"
    "363d444b525960676e757c838a91989fa6adb4bbc2c9d0d7dee5ecf3fa01080f161d242b323940474e555c636a71787f"
    "868d949ba2a9b0b7bec5ccd3dae1e8eff6fd040b121920272e353c434a51585f666d747b828990979ea5acb3bac1c8cf"
    "d6dde4ebf2f900070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9e0e7eef5fc0001ffffd2"
    "50383f464d54")


@pytest.mark.parametrize("n", sorted(NONE_BLOCK_CHECKSUMS))
def test_block_checksum_matches_the_server(n):
    head = struct.pack("<BII", 0x02, 9 + n, n)
    assert cityhash.checksum(head + _pattern(n)).hex() == NONE_BLOCK_CHECKSUMS[n]


def test_reads_the_servers_lz4_block():
    assert chcompress.decompress(SERVER_LZ4_BLOCK) == _pattern(1000)
    for cut in (1, 10, 24, 25, len(SERVER_LZ4_BLOCK) - 1):
        with pytest.raises(ChError) as e:
            chcompress.decompress(SERVER_LZ4_BLOCK[:cut])
        assert e.value.code == 33, cut


def test_mangled_statements_get_database_errors_not_faults(daemon):
    """Truncated and byte-flipped statements and insert bodies are answered with a
    database error or run; none reaches an internal fault (code 1001)."""
    statements = [
        BASELINE.format("splitByChar('#', profile_uri)[1] = 'p'", "'main'") + " FORMAT " + RB,
        "SELECT authority, id, email, time, role, attribs FROM users WHERE lower(email) IN ['a@b.c'] "
        "ORDER BY time DESC LIMIT 1 BY authority, id",
        "INSERT INTO job_status (date, serial, id)SELECT '2031-01-01', (SELECT max(serial) FROM job_status "
        "FINAL WHERE date = '2031-01-01') + 1, '00112233-4455-6677-8899-aabbccddeeff'",
        "SELECT count() FROM configs WHERE type = {t:String} AND name IN {n:Array(String)}",
    ]
    rnd = random.Random(7)
    bodies = []
    for sql in statements:
        raw = sql.encode()
        bodies += [raw[:i] for i in range(0, len(raw), 3)]
        for _ in range(40):
            b = bytearray(raw)
            b[rnd.randrange(len(b))] = rnd.randrange(256)
            bodies.append(bytes(b))
    rows = insert_body(columns_of("configs"), [["t", "n", {"k": "v"}, "", 5]])
    insert_sql = f"INSERT INTO configs(type,name,data,admin_id,time) FORMAT {RB}"
    for i in range(len(rows)):
        b = bytearray(rows)
        b[i] ^= 0xFF
        bodies.append(insert_sql.encode() + b"\n" + bytes(b))
        bodies.append(insert_sql.encode() + b"\n" + rows[:i])
    for body in bodies:
        status, headers, text = ch(daemon, body=body, param_t="x", param_n="['a']")
        assert status == 200 or headers["X-ClickHouse-Exception-Code"] != "1001", (body, text)


@pytest.mark.parametrize("name,value", [
    ("Nullable(String)", None),
    ("Nullable(String)", b"x"),
    ("Array(UInt32)", [1, 2, 4294967295]),
    ("Array(Nullable(Int64))", [None, -1]),
    ("Map(String, Array(String))", [(b"k", [b"a", b""])]),
    ("DateTime64(3, 'UTC')", -1),
    ("Float32", 0.5),
    ("UUID", bytes(range(16))),
])
def test_type_names_and_row_binary(name, value):
    ty = chtypes.parse_type(name.replace(", ", ","))
    assert ty.name == name
    out = bytearray()
    ty.encode(value, out)
    assert ty.decode(chtypes.Reader(bytes(out))) == value
    for cut in range(len(out)):
        with pytest.raises(ChError) as e:
            ty.decode(chtypes.Reader(bytes(out[:cut])))
        assert e.value.code == 33


@pytest.mark.parametrize("text,code", [
    ("Nope", 50), ("Map(String)", 62), ("Nullable(Array(String))", 43), ("DateTime64(10)", 36),
    ("Array(String", 62), ("String extra", 62),
])
def test_bad_type_names(text, code):
    with pytest.raises(ChError) as e:
        chtypes.parse_type(text)
    assert e.value.code == code


def test_current_user_and_settings(daemon):
    cols, rows = select(daemon, "SELECT currentUser() AS u, getSetting('log_comment') AS c, "
                                "getSetting('insert_deduplicate') AS d SETTINGS insert_deduplicate = 0",
                        user="collector", log_comment="pid=42")
    assert cols == [("u", "String"), ("c", "String"), ("d", "String")]
    assert [{k: _text(v) for k, v in r.items()} for r in rows] == [{"u": "collector", "c": "pid=42", "d": "0"}]
    status, _, body = ch(daemon, "SELECT getSetting('no_such_thing')")
    assert status != 200 and b"Code: 115." in body


def _text(v):
    return v.decode() if isinstance(v, bytes) else v


def test_long_bound_values_fit_in_the_request_line(daemon):
    value = "x\t'?" * 50_000  # 250,000 bytes, far beyond a default 8190-byte request line
    _, rows = select(daemon, "SELECT {v:String} AS v", param_v=value)
    assert _text(rows[0]["v"]) == value.replace("\\t", "\t")
