"""The alias oracle: every `from X import name` binding CPython makes must be a link of the
program graph, or a change to X's `name` reaches none of the importer's readers.

The Python files of the Debian packages listed in scripts/packages/alias_oracle.txt (`dpkg -L`,
test folders left out) are copied into a temporary project, beside the fixture package
`tests/data/alias_twin` (which is also "installed": an older copy with its egg-info, and an
editable install's path file and dist-info, in site directories of their own). Debian's
dist-packages stay on the import path, so every copied package is also installed, as a
project's own package often is.

py_alias_dump loads every module through a session over that import path and dumps the names
of module and class scopes with their alias links. Debian's interpreter imports the copies
(project first on sys.path) and, for each `from X import name [as alias]` statement that runs
at import (module level and class bodies outside functions, also under if/try/with/for/while),
keeps the bindings where `getattr(importer, alias) is getattr(X, name)`. Each such binding,
when both modules were analysed, must appear in the graph: the importer's symbol reaches X's
`name` through alias links (or both reach the same symbol), or, when the value is a module,
the importer's name is bound to that module. A binding missing is printed with its module and
line; names left to run time (`globals()`, `__getattr__`, values bound by a module's own
`setattr`) are listed in KNOWN with the reason.

Usage: alias_oracle.py --dump PY_ALIAS_DUMP [--packages FILE] [--only TOP]... [--verbose]
"""

import argparse
import ast
import builtins
import collections
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
DIST = "/usr/lib/python3/dist-packages"
PACKAGES = os.path.join(ROOT, "scripts", "packages", "alias_oracle.txt")
TWIN = os.path.join(HERE, "data", "alias_twin")
SKIP_DIRS = {"__pycache__", "test", "tests"}

# Bindings the graph cannot hold from the source alone: "<importer>:<alias>" -> reason.
KNOWN = {
    # pygments.lexers puts a module subclass in its place in sys.modules whose __getattr__
    # imports a lexer's module named by the LEXERS table of pygments.lexers._mapping.
    "pygments.lexers.cplint:PrologLexer": "a name served by a module object's __getattr__",
}

# Run by Debian's interpreter over the copies: the from-import bindings each module keeps.
PROBE = r'''
import ast, importlib, importlib.util, json, sys, types
proj, names = sys.argv[1], sys.argv[2:]
sys.path.insert(0, proj)
out = []

def stmts(body, path):
    for s in body:
        if isinstance(s, ast.ImportFrom):
            yield s, path
        elif isinstance(s, ast.ClassDef):
            yield from stmts(s.body, path + [s.name])
        elif isinstance(s, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        else:
            for field in ("body", "orelse", "finalbody"):
                b = getattr(s, field, None)
                if isinstance(b, list) and b and isinstance(b[0], ast.stmt):
                    yield from stmts(b, path)
            for h in getattr(s, "handlers", []):
                yield from stmts(h.body, path)

for name in names:
    try:
        mod = importlib.import_module(name)
    except BaseException as e:
        out.append({"failed": name, "error": f"{type(e).__name__}: {e}"[:200]})
        continue
    path = getattr(mod, "__file__", None)
    if not path or not path.endswith(".py"):
        continue
    with open(path, "rb") as f:
        tree = ast.parse(f.read())
    pkg = mod.__name__ if hasattr(mod, "__path__") else mod.__name__.rpartition(".")[0]
    for s, scope in stmts(tree.body, []):
        try:
            source = importlib.util.resolve_name("." * s.level + (s.module or ""), pkg) if s.level else s.module
        except (ImportError, ValueError):
            continue
        x = sys.modules.get(source)
        owner = mod
        try:
            for c in scope:
                owner = getattr(owner, c)
        except AttributeError:
            continue
        if x is None or isinstance(owner, types.ModuleType) and scope:
            continue
        for a in s.names:
            if a.name == "*":
                continue
            alias = a.asname or a.name
            try:
                have, want = getattr(owner, alias), getattr(x, a.name)
            except Exception:
                continue
            if have is not want:
                continue
            out.append({"importer": name, "line": s.lineno, "scope": ".".join(scope) or "-", "alias": alias,
                        "source": source, "name": a.name,
                        "module": want.__name__ if isinstance(want, types.ModuleType) else None})
print(json.dumps(out))
'''


def debian_tops(packages):
    """{top-level entry under dist-packages: Debian package} for the listed packages."""
    tops = {}
    for pkg in packages:
        r = subprocess.run(["dpkg", "-L", pkg], capture_output=True, text=True)
        if r.returncode != 0:
            continue
        for line in r.stdout.splitlines():
            if not line.startswith(DIST + "/"):
                continue
            top = line[len(DIST) + 1:].split("/")[0]
            if top.endswith((".egg-info", ".dist-info", ".pth")):
                continue
            if top.endswith(".py") or os.path.isdir(os.path.join(DIST, top)):
                tops.setdefault(top, pkg)
    return tops


def corpus_modules(root, top):
    """{dotted name: relative path} of the Python files under one top-level entry."""
    if top.endswith(".py"):
        return {top[:-3]: top}
    out = {}
    for d, subdirs, files in os.walk(os.path.join(root, top)):
        subdirs[:] = sorted(s for s in subdirs if s not in SKIP_DIRS and s.isidentifier())
        rel = os.path.relpath(d, root)
        parts = rel.split(os.sep)
        if not all(p.isidentifier() for p in parts):
            continue
        for f in sorted(files):
            if not f.endswith(".py") or not f[:-3].isidentifier():
                continue
            name = ".".join(parts if f == "__init__.py" else parts + [f[:-3]])
            out[name] = os.path.join(rel, f)
    return out


def read_dump(text):
    """{module: {"refused": bool, "syms": {(scope, name): (tag, [targets], module or None)}}}."""
    mods = {}
    cur = None
    for line in text.split("\n"):
        if line.startswith("MOD "):
            cur = {"refused": False, "syms": {}}
            mods[line[4:]] = cur
        elif line == "REFUSED":
            cur["refused"] = True
        elif line.startswith("S "):
            parts = line.split(" ")
            targets, module = [], None
            i = 4
            while i < len(parts):
                if parts[i] == "T":
                    targets.append((parts[i + 1], parts[i + 2], parts[i + 3]))
                    i += 4
                else:
                    module = parts[i + 1]
                    i += 2
            cur["syms"][(parts[1], parts[2])] = (int(parts[3]), targets, module)
    return mods


def closure(mods, start):
    """Every symbol `start` reaches through alias links, itself included."""
    seen = {start}
    stack = [start]
    while stack:
        m, scope, name = stack.pop()
        sym = mods.get(m, {}).get("syms", {}).get((scope, name))
        for t in sym[1] if sym else ():
            if t not in seen:
                seen.add(t)
                stack.append(t)
    return seen


def module_of(mods, sym):
    """The module a dumped symbol is bound to, if any."""
    m, scope, name = sym
    found = mods.get(m, {}).get("syms", {}).get((scope, name))
    return found[2] if found else None


def install_twin(tmp):
    """Site directories where the fixture package is installed as well; its copy is in the project."""
    egg = os.path.join(tmp, "site-egg")
    shutil.copytree(os.path.join(TWIN, "twin"), os.path.join(egg, "twin"))
    os.makedirs(os.path.join(egg, "twin-0.1.egg-info"))
    with open(os.path.join(egg, "twin-0.1.egg-info", "PKG-INFO"), "w") as f:
        f.write("Metadata-Version: 1.2\nName: twin\nVersion: 0.1\n")
    editable = os.path.join(tmp, "site-editable")
    os.makedirs(os.path.join(editable, "twin-0.2.dist-info"))
    with open(os.path.join(editable, "twin-0.2.dist-info", "METADATA"), "w") as f:
        f.write("Metadata-Version: 2.1\nName: twin\nVersion: 0.2\n")
    with open(os.path.join(editable, "__editable__.twin-0.2.pth"), "w") as f:
        f.write(os.path.join(tmp, "proj") + "\n")
    return [egg, editable]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--packages", default=PACKAGES)
    ap.add_argument("--only", action="append", help="only these top-level entries (and the fixture)")
    ap.add_argument("--python", default="/usr/bin/python3")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    with open(args.packages) as f:
        packages = [ln.split("#")[0].strip() for ln in f if ln.split("#")[0].strip()]
    tops = debian_tops(packages)
    missing_pkgs = sorted(set(packages) - set(tops.values()))
    if args.only:
        tops = {t: p for t, p in tops.items() if t in args.only or t[:-3] in args.only}

    with tempfile.TemporaryDirectory(prefix="vorn-alias-") as tmp:
        proj = os.path.join(tmp, "proj")
        os.makedirs(os.path.join(proj, ".vorn"))
        with open(os.path.join(proj, ".vorn", "config.yaml"), "w") as f:
            f.write("project:\n  timezone: UTC\n")
        modules = {}  # dotted name -> top-level entry
        for src, top in [(DIST, t) for t in sorted(tops)] + [(TWIN, "twin")]:
            # Whole trees: modules read their data files, and import their test helpers.
            if top.endswith(".py"):
                shutil.copyfile(os.path.join(src, top), os.path.join(proj, top))
            else:
                shutil.copytree(os.path.join(src, top), os.path.join(proj, top),
                                ignore=shutil.ignore_patterns("__pycache__"))
            for name in corpus_modules(src, top):
                if name.rpartition(".")[2] != "__main__":
                    modules[name] = top
        sites = [DIST] + install_twin(tmp)
        with open(os.path.join(tmp, "builtins.txt"), "w") as f:
            f.write("\n".join(dir(builtins)) + "\n")
        names = sorted(modules)
        cmd = [args.dump, proj, os.path.join(tmp, "builtins.txt")]
        for s in sites:
            cmd += ["--site", s]
        run = subprocess.run(cmd + names, capture_output=True)
        if run.returncode != 0:
            print("py_alias_dump failed:", run.returncode, run.stderr.decode(errors="replace")[-2000:])
            return 1
        got = read_dump(run.stdout.decode("utf-8", "replace"))

        # One interpreter per top-level entry: an import that hangs or kills its process
        # costs that entry only.
        by_top = collections.defaultdict(list)
        for n in names:
            by_top[modules[n]].append(n)
        bindings, failed_imports = [], []
        for top, group in sorted(by_top.items()):
            try:
                r = subprocess.run([args.python, "-c", PROBE, proj] + group, capture_output=True, text=True,
                                   timeout=120, cwd=tmp, stdin=subprocess.DEVNULL,
                                   env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
            except subprocess.TimeoutExpired:
                print(f"  {top}: the interpreter timed out importing its modules")
                continue
            try:
                rows = json.loads(r.stdout.strip().splitlines()[-1])
            except (ValueError, IndexError):
                print(f"  {top}: the interpreter gave no result (exit {r.returncode}): {r.stderr[-500:]}")
                continue
            for row in rows:
                (failed_imports if "failed" in row else bindings).append(row)

    failures = 0
    checked = 0
    skipped = collections.Counter()
    for b in bindings:
        imp, src = b["importer"], b["source"]
        where = f"{imp}:{b['line']}"
        stmt = f"from {src} import {b['name']}" + (f" as {b['alias']}" if b["alias"] != b["name"] else "")
        if imp not in got or src not in got:
            if src in modules and imp in modules:
                failures += 1
                print(f"NOT ANALYSED {where}: {stmt}: {imp if imp not in got else src} is no source module")
            else:
                skipped["a module outside the analysed set"] += 1
            continue
        if got[imp]["refused"] or got[src]["refused"]:
            skipped["a module the parser refused"] += 1
            continue
        checked += 1
        key = (b["scope"], b["alias"])
        sym = got[imp]["syms"].get(key)
        if b["module"] is not None and b["module"] not in modules:
            skipped["a module outside the analysed set"] += 1
            continue
        if b["module"] is not None:
            # bound to the module itself, or through links to a name bound to it
            if sym is not None and any(module_of(got, s) == b["module"] for s in closure(got, (imp, *key))):
                continue
        elif sym is not None:
            mine = closure(got, (imp, *key))
            theirs = closure(got, (src, "-", b["name"]))
            if (src, "-", b["name"]) in mine or (mine - {(imp, *key)}) & theirs:
                continue
        known = KNOWN.get(f"{imp}:{b['alias']}")
        if known:
            skipped[f"known: {known}"] += 1
            continue
        failures += 1
        have = "no symbol" if sym is None else f"binding tag {sym[0]}, links {sym[1] or 'none'}" + (
            f", module {sym[2]}" if sym[2] else "")
        print(f"MISSING {where}: {stmt} ({'module ' + b['module'] if b['module'] else 'value'}): {have}")
    print(f"alias oracle: {checked} from-import bindings checked over {len(got)} analysed modules "
          f"({len(tops)} packages, {len(names)} modules), {failures} failures")
    for reason, n in sorted(skipped.items()):
        print(f"  not compared, {reason}: {n}")
    if failed_imports:
        print(f"  modules the interpreter could not import (not compared): {len(failed_imports)}")
        if args.verbose:
            for f in failed_imports:
                print(f"    {f['failed']}: {f['error']}")
    if missing_pkgs:
        print(f"  packages not installed (not compared): {' '.join(missing_pkgs)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
