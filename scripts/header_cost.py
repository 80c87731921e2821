#!/usr/bin/env python3
"""What the build spends its time on.

  header_cost.py headers [--tree DIR] [-j N] [--top N]
      For every header under engine/*/src and py/j4/src: the CPU time GCC takes to parse it
      alone (`-fsyntax-only` on a file that includes only it), with the flags of a source of
      its own folder from the tree's compile_commands.json. Sorted, most expensive first.

  header_cost.py build [--tree DIR] [-j N] [--top N] [-- cmake args...]
      Configures DIR afresh (Release by default), builds it with the compiler cache off and
      prints the CPU time of the whole build (user + system of ninja and everything it ran),
      then the slowest objects from the ninja log (wall seconds each).

The CPU figures are what to compare between trees: a busy machine stretches wall time far
more than CPU time.
"""
import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HEADER_DIRS = sorted(ROOT.glob("engine/*/src")) + [ROOT / "py/j4/src"]
GENERATED = ["kv_generated"]
LIMIT = 1.5  # seconds: the most any engine header may cost alone


def run_cpu(cmd, cwd=None, env=None, stdin=None, stdout=subprocess.DEVNULL):
    """Runs cmd and returns (exit status, CPU seconds of it and its waited-for children)."""
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.PIPE if stdin is not None else None,
                            stdout=stdout, stderr=subprocess.PIPE)
    if stdin is not None:
        proc.stdin.write(stdin.encode())
        proc.stdin.close()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime, err.decode(errors="replace")


def compile_flags(tree):
    """Per source folder, the compile flags of one of its sources (Debian's interpreter preferred)."""
    db = json.loads((tree / "compile_commands.json").read_text())
    by_dir = {}
    for entry in db:
        src = Path(entry["file"])
        args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        if not src.suffix == ".cpp":
            continue
        folder = next((d for d in HEADER_DIRS if d in src.parents), None)
        if folder is None:
            continue
        keep, skip = [], False
        for a in args[1:]:
            if skip:
                skip = False
                continue
            if a in ("-o", "-MF", "-MT", "-c"):
                skip = a != "-c"
                continue
            if a in ("-MD", "-MMD") or a == entry["file"] or a.endswith(src.name):
                continue
            keep.append(a)
        compiler = args[0]
        if "ccache" in compiler:
            compiler = args[1]
            keep = keep[1:]
        # Debian's interpreter's headers first, then a source that needs none, then another's.
        pyinc = next((a for a in keep if a.startswith("-I") and "python3" in a), "")
        rank = 2 if "/usr/include/python3" in pyinc else 0 if pyinc else 1
        if folder not in by_dir or rank > by_dir[folder][2]:
            by_dir[folder] = (compiler, keep, rank)
    return {d: (c, k) for d, (c, k, _) in by_dir.items()}


def headers_cmd(args):
    tree = Path(args.tree).resolve()
    # Headers generated at build time that engine headers include.
    subprocess.run(["ninja", "-C", str(tree), *GENERATED], check=True, stdout=subprocess.DEVNULL)
    flags = compile_flags(tree)
    generic = next(iter(flags.values()))
    jobs = []
    for d in HEADER_DIRS:
        for h in sorted(d.rglob("*.h")):
            jobs.append((h, flags.get(d, generic)))

    def one(job):
        h, (compiler, keep) = job
        cmd = [compiler, *keep, "-fsyntax-only", "-x", "c++", "-"]
        rc, cpu, err = run_cpu(cmd, cwd=tree, stdin=f'#include "{h}"\n')
        return h, cpu, rc, err

    with ThreadPoolExecutor(args.jobs) as pool:
        results = list(pool.map(one, jobs))
    results.sort(key=lambda r: -r[1])
    failed = [r for r in results if r[2] != 0]
    total = sum(r[1] for r in results)
    over = [r for r in results if r[1] > LIMIT]
    print(f"{len(results)} headers, {total:.0f} s of CPU in all; {len(over)} above {LIMIT} s alone")
    print("| CPU s | header |")
    print("|---:|---|")
    for h, cpu, rc, _ in results[: args.top or len(results)]:
        mark = "" if rc == 0 else " (does not compile alone)"
        print(f"| {cpu:.2f} | `{h.relative_to(ROOT)}`{mark} |")
    for h, _, _, err in failed:
        print(f"\n{h.relative_to(ROOT)} does not compile alone:\n{err[:2000]}", file=sys.stderr)
    return 1 if failed else 0


def build_cmd(args):
    tree = Path(args.tree).resolve()
    if tree.exists():
        shutil.rmtree(tree)
    cmake_args = args.cmake or ["-DCMAKE_BUILD_TYPE=Release"]
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), "-G", "Ninja", *cmake_args],
                   check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ, CCACHE_DISABLE="1")
    t0 = time.monotonic()
    target = [args.target] if args.target else []
    rc, cpu, err = run_cpu(["ninja", "-C", str(tree), "-j", str(args.jobs), *target], env=env,
                           stdout=None)
    wall = time.monotonic() - t0
    if rc != 0:
        print(err[-4000:], file=sys.stderr)
        return rc
    print(f"cold build of {tree.name} ({' '.join(cmake_args)}), {args.jobs} jobs: "
          f"{cpu / 60:.1f} CPU-minutes, {wall / 60:.1f} minutes wall")
    rows = []
    for line in (tree / ".ninja_log").read_text().splitlines()[1:]:
        start, end, _, out, _ = line.split("\t")
        if out.endswith(".o"):
            rows.append(((int(end) - int(start)) / 1000, out))
    rows.sort(reverse=True)
    print(f"{len(rows)} objects, {sum(r[0] for r in rows) / 60:.1f} minutes of compile wall in all; slowest:")
    for secs, out in rows[: args.top or 20]:
        print(f"  {secs:7.1f} s  {out}")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    h = sub.add_parser("headers")
    h.add_argument("--tree", default=str(ROOT / "build/release"))
    h.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    h.add_argument("--top", type=int, default=0)
    b = sub.add_parser("build")
    b.add_argument("--tree", default=str(ROOT / "build/cost"))
    b.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    b.add_argument("--top", type=int, default=20)
    b.add_argument("--target", default="")
    b.add_argument("cmake", nargs="*")
    args = ap.parse_args()
    return headers_cmd(args) if args.what == "headers" else build_cmd(args)


if __name__ == "__main__":
    sys.exit(main())
