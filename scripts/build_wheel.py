#!/usr/bin/env python3
"""Builds the `vorn` wheel around one built extension module (standard library only).

    build_wheel.py --module build/release/py/j4/cp311/j4.cpython-311-x86_64-linux-gnu.so --out DIR

The wheel holds the pure-Python package py/vorn, the module as vorn/sensor/j4/<file> and the
start-up hook vorn_app.pth at the top (the application launcher's, see vorn.app); its tag comes
from the module's file name. Prints the wheel's path.
"""
import argparse
import base64
import hashlib
import pathlib
import re
import sys
import zipfile

NAME = "vorn"
VERSION = "0.1.0"
ROOT = pathlib.Path(__file__).resolve().parent.parent

METADATA = f"""Metadata-Version: 2.1
Name: {NAME}
Version: {VERSION}
Summary: Test selection and acceleration for pytest runs
Requires-Python: >=3.10
"""

ENTRY_POINTS = """[pytest11]
vorn = vorn.pytest.plugin
"""


def wheel_tag(module_name):
    m = re.fullmatch(r"j4\.cpython-(\d)(\d+)-x86_64-linux-gnu\.so", module_name)
    if not m:
        raise SystemExit(f"not an x86-64 CPython module name: {module_name}")
    py = f"cp{m.group(1)}{m.group(2)}"
    return f"{py}-{py}-linux_x86_64"


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def build(module, out_dir):
    tag = wheel_tag(module.name)
    dist_info = f"{NAME}-{VERSION}.dist-info"
    files = []
    for path in sorted((ROOT / "py" / "vorn").rglob("*.py")):
        files.append((path.relative_to(ROOT / "py").as_posix(), path.read_bytes()))
    files.append((f"vorn/sensor/j4/{module.name}", module.read_bytes()))
    files.append(("vorn_app.pth", (ROOT / "py" / "vorn_app.pth").read_bytes()))
    wheel_meta = f"Wheel-Version: 1.0\nGenerator: vorn-build-wheel\nRoot-Is-Purelib: false\nTag: {tag}\n"
    files.append((f"{dist_info}/METADATA", METADATA.encode()))
    files.append((f"{dist_info}/WHEEL", wheel_meta.encode()))
    files.append((f"{dist_info}/entry_points.txt", ENTRY_POINTS.encode()))
    files.append((f"{dist_info}/top_level.txt", b"vorn\n"))
    record = [record_line(n, d) for n, d in files] + [f"{dist_info}/RECORD,,"]
    files.append((f"{dist_info}/RECORD", ("\n".join(record) + "\n").encode()))

    out_dir.mkdir(parents=True, exist_ok=True)
    wheel = out_dir / f"{NAME}-{VERSION}-{tag}.whl"
    tmp = wheel.with_suffix(".tmp")
    # Fixed timestamps: the same inputs give the same bytes.
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = (0o755 if name.endswith(".so") else 0o644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, data)
    tmp.replace(wheel)
    return wheel


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--module", type=pathlib.Path, required=True)
    p.add_argument("--out", type=pathlib.Path, required=True)
    args = p.parse_args(argv)
    print(build(args.module, args.out))


if __name__ == "__main__":
    main(sys.argv[1:])
