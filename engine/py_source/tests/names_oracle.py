"""Compares the names the analysis binds, and its import edges, with what CPython's `ast`
gives under the same binding rules, over copies of Debian's stdlib and dist-packages.

The corpus directories are copied into a temporary project (with a ".vorn/config.yaml") and
the chosen modules are loaded through py_names_dump, which also loads what they import. For
every module the session analysed:
- names: the names bound in the module scope and in class scopes outside functions equal
  those this script derives: targets of assignments, augmented and annotated assignments,
  `for`, `with`, `del`, walrus (also inside comprehensions), imports (`from` imports also in
  TYPE_CHECKING blocks, plain imports not), definitions, `except ... as`, match captures
  (not star or rest names), `type` aliases, `global` names of functions; nothing in
  TYPE_CHECKING blocks but from-imports, nothing after a block's return, raise, break or
  continue. Names the session binds on its own are listed by reason: the module's own
  dunders, child modules bound into their package, names bound broken because they could
  not be resolved, attribute targets, star imports. A name the script expects that the
  session lacks is a failure.
- imports: the analysed modules an `import` statement names (outside TYPE_CHECKING blocks
  and dead code) equal the session's import edges to analysed modules.

Usage: names_oracle.py --dump PY_NAMES_DUMP [--sample N] [--only PACKAGE]... [--corpus DIR]... [--verbose]
"""

import argparse
import ast
import builtins
import collections
import os
import random
import shutil
import subprocess
import sys
import tempfile

FUNC = (ast.FunctionDef, ast.AsyncFunctionDef)
SKIP_DIRS = {"__pycache__", "site-packages", "dist-packages", "test", "tests", "idle_test", "lib2to3"}
DEFAULT_CORPUS = ["/usr/lib/python3.11", "/usr/lib/python3/dist-packages"]


def corpus_modules(root):
    """{dotted name: path} for every .py file under root whose dotted name is importable."""
    out = {}
    for d, subdirs, files in os.walk(root):
        subdirs[:] = sorted(s for s in subdirs if s not in SKIP_DIRS and s.isidentifier())
        rel = os.path.relpath(d, root)
        parts = [] if rel == "." else rel.split(os.sep)
        for f in sorted(files):
            if not f.endswith(".py"):
                continue
            stem = f[:-3]
            if stem == "__init__":
                if parts:
                    out[".".join(parts)] = os.path.join(d, f)
            elif stem.isidentifier():
                out[".".join(parts + [stem])] = os.path.join(d, f)
    return out


def is_type_checking(test):
    if isinstance(test, ast.Name):
        return test.id == "TYPE_CHECKING"
    return (isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING" and isinstance(test.value, ast.Name)
            and test.value.id == "typing")


def target_names(t, out):
    stack = [t]
    while stack:
        e = stack.pop()
        if isinstance(e, ast.Name):
            out.append(e.id)
        elif isinstance(e, ast.Starred):
            stack.append(e.value)
        elif isinstance(e, (ast.Tuple, ast.List)):
            stack.extend(reversed(e.elts))


def walrus_names(node, out):
    """Walrus targets of an expression outside lambdas and annotations."""
    stack = [node]
    while stack:
        e = stack.pop()
        if isinstance(e, ast.NamedExpr):
            out.append(e.target.id)
        if isinstance(e, ast.Lambda):
            stack.extend(e.args.defaults + [d for d in e.args.kw_defaults if d is not None])
            continue
        for field, value in ast.iter_fields(e):
            if field in ("annotation", "returns"):
                continue
            if isinstance(value, ast.AST):
                stack.append(value)
            elif isinstance(value, list):
                stack.extend(v for v in value if isinstance(v, ast.AST))


def pattern_names(p, out):
    stack = [p]
    while stack:
        q = stack.pop()
        if isinstance(q, ast.MatchAs):
            if q.name is not None:
                out.append(q.name)
            if q.pattern is not None:
                stack.append(q.pattern)
        elif isinstance(q, ast.MatchOr):
            stack.extend(q.patterns)
        elif isinstance(q, ast.MatchSequence):
            stack.extend(q.patterns)
        elif isinstance(q, ast.MatchMapping):
            stack.extend(q.patterns)
        elif isinstance(q, ast.MatchClass):
            stack.extend(q.patterns + q.kwd_patterns)


class Scopes:
    """Expected names: {scope path: set}; "-" is the module scope."""

    def __init__(self):
        self.names = collections.defaultdict(set)
        self.imports = set()  # dotted names of `import` statements
        self.stars = False
        self.attr_targets = set()
        self.calls_globals = False  # any name may be bound at run time

    def function_body(self, body, tc):
        # Only `global` names leave a function; its imports still record edges. Inside a
        # function a TYPE_CHECKING test is an ordinary condition; a function in a
        # TYPE_CHECKING block binds and imports nothing.
        if tc:
            return
        stack = [body]
        while stack:
            for s in live_stmts(stack.pop()):
                if isinstance(s, ast.Global):
                    self.names["-"].update(s.names)
                elif isinstance(s, ast.Import):
                    self.imports.update(a.name for a in s.names)
                stack.extend(child_blocks(s))

    def block(self, stmts, path, tc):
        for s in live_stmts(stmts):
            self.stmt(s, path, tc)

    def stmt(self, s, path, tc):
        names = self.names[path]
        bound = []
        if isinstance(s, ast.ImportFrom):
            for a in s.names:
                if a.name == "*":
                    self.stars = True
                else:
                    bound.append(a.asname or a.name)
        elif tc:
            if isinstance(s, ast.If) and not is_type_checking(s.test):
                self.block(s.body, path, tc)
                self.block(s.orelse, path, tc)
                return
            for sub in child_blocks(s):
                if not isinstance(s, FUNC + (ast.ClassDef,)):
                    self.block(sub, path, tc)
            if isinstance(s, ast.ClassDef):
                self.block(s.body, path + "." + s.name if path != "-" else s.name, tc)
            elif isinstance(s, FUNC):
                self.function_body(s.body, True)
            return
        elif isinstance(s, ast.Import):
            for a in s.names:
                self.imports.add(a.name)
                bound.append(a.asname or a.name.split(".")[0])
        elif isinstance(s, FUNC):
            bound.append(s.name)
            for d in s.decorator_list + s.args.defaults + [k for k in s.args.kw_defaults if k is not None]:
                walrus_names(d, bound)
            self.function_body(s.body, False)
        elif isinstance(s, ast.ClassDef):
            bound.append(s.name)
            for e in s.decorator_list + s.bases + [k.value for k in s.keywords]:
                walrus_names(e, bound)
            class_tc = any(
                (isinstance(d, ast.Name) and d.id == "type_check_only")
                or (isinstance(d, ast.Attribute) and d.attr == "type_check_only" and isinstance(d.value, ast.Name)
                    and d.value.id == "typing") for d in s.decorator_list)
            inner = s.name if path == "-" else path + "." + s.name
            self.names[inner]  # an empty class still has a scope
            self.block(s.body, inner, class_tc)
        elif isinstance(s, ast.Global):
            bound.extend(s.names)
        elif isinstance(s, (ast.Assign, ast.AugAssign, ast.AnnAssign)):
            targets = s.targets if isinstance(s, ast.Assign) else [s.target]
            for t in targets:
                target_names(t, bound)
                self.note_attrs(t)
            if s.value is not None:
                walrus_names(s.value, bound)
        elif isinstance(s, ast.Delete):
            for t in s.targets:
                target_names(t, bound)
                self.note_attrs(t)
        elif isinstance(s, (ast.For, ast.AsyncFor)):
            target_names(s.target, bound)
            self.note_attrs(s.target)
            walrus_names(s.iter, bound)
        elif isinstance(s, (ast.With, ast.AsyncWith)):
            for item in s.items:
                walrus_names(item.context_expr, bound)
                if item.optional_vars is not None:
                    target_names(item.optional_vars, bound)
                    self.note_attrs(item.optional_vars)
        elif isinstance(s, (ast.Try, ast.TryStar)):
            for h in s.handlers:
                if h.type is not None:
                    walrus_names(h.type, bound)
                if h.name:
                    bound.append(h.name)
        elif isinstance(s, ast.Match):
            walrus_names(s.subject, bound)
            for c in s.cases:
                pattern_names(c.pattern, bound)
                if c.guard is not None:
                    walrus_names(c.guard, bound)
        elif isinstance(s, ast.If):
            walrus_names(s.test, bound)
            if is_type_checking(s.test):
                names.update(bound)
                self.block(s.body, path, True)
                self.block(s.orelse, path, tc)
                return
        elif isinstance(s, ast.While):
            walrus_names(s.test, bound)
        elif sys.version_info >= (3, 12) and isinstance(s, ast.TypeAlias):
            bound.append(s.name.id)
        elif isinstance(s, (ast.Expr, ast.Return, ast.Assert, ast.Raise)):
            walrus_names(s, bound)
        names.update(bound)
        if not isinstance(s, FUNC + (ast.ClassDef,)):
            for sub in child_blocks(s):
                self.block(sub, path, tc)

    def note_attrs(self, t):
        for e in ast.walk(t):
            if isinstance(e, ast.Attribute):
                self.attr_targets.add(e.attr)


def live_stmts(stmts):
    """A block's statements up to and including the first return, raise, break or continue."""
    for s in stmts:
        yield s
        if isinstance(s, (ast.Return, ast.Raise, ast.Break, ast.Continue)):
            return


def child_blocks(s):
    for field in ("body", "orelse", "finalbody"):
        b = getattr(s, field, None)
        if isinstance(b, list) and b and isinstance(b[0], ast.stmt):
            yield b
    for h in getattr(s, "handlers", []):
        yield h.body
    for c in getattr(s, "cases", []):
        yield c.body


def expected(path):
    with open(path, "rb") as f:
        src = f.read()
    try:
        tree = ast.parse(src)
    except (SyntaxError, ValueError):
        return None
    sc = Scopes()
    sc.names["-"]
    sc.block(tree.body, "-", False)
    # Functions: attribute targets anywhere count for the reasons too.
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id == "globals":
            sc.calls_globals = True
        if isinstance(node, (ast.Assign, ast.AugAssign, ast.AnnAssign, ast.Delete)):
            for t in node.targets if isinstance(node, (ast.Assign, ast.Delete)) else [node.target]:
                sc.note_attrs(t)
    return sc


def read_dump(out):
    mods = {}
    cur = None
    for line in out.decode("utf-8", "replace").split("\n"):
        if line.startswith("MOD "):
            cur = {"names": collections.defaultdict(dict), "imports": set(), "refused": False}
            mods[line[4:]] = cur
        elif line.startswith("N "):
            _, path, name, tag = line.split(" ")
            cur["names"][path][name] = int(tag)
        elif line == "REFUSED":
            cur["refused"] = True
        elif line.startswith("I "):
            cur["imports"].add(line[2:])
    return mods


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--sample", type=int, default=0, help="load this many modules (0: all)")
    ap.add_argument("--corpus", action="append")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--only", action="append", help="load only modules of these top-level packages")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    corpus = args.corpus or [d for d in DEFAULT_CORPUS if os.path.isdir(d)]

    failures = 0
    reasons = collections.Counter()
    with tempfile.TemporaryDirectory(prefix="vorn-names-") as tmp:
        proj = os.path.join(tmp, "proj")
        os.makedirs(os.path.join(proj, ".vorn"))
        with open(os.path.join(proj, ".vorn", "config.yaml"), "w") as f:
            f.write("project:\n  timezone: UTC\n")
        modules = {}
        for d in corpus:
            for name, path in corpus_modules(d).items():
                if name in modules:
                    continue
                dst = os.path.join(proj, os.path.relpath(path, d))
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copyfile(path, dst)
                modules[name] = dst
        with open(os.path.join(tmp, "builtins.txt"), "w") as f:
            f.write("\n".join(dir(builtins)) + "\n")
        names = sorted(modules)
        if args.only:
            names = [n for n in names if n.split(".")[0] in args.only]
        if args.sample:
            names = sorted(random.Random(args.seed).sample(names, min(args.sample, len(names))))
        run = subprocess.run([args.dump, proj, os.path.join(tmp, "builtins.txt")] + names, capture_output=True)
        if run.returncode != 0:
            print("py_names_dump failed:", run.returncode, run.stderr.decode(errors="replace")[-2000:])
            return 1
        got = read_dump(run.stdout)

        attr_targets = set()
        exp = {}
        for mod in got:
            if mod in modules:
                exp[mod] = expected(modules[mod])
                if exp[mod] is not None:
                    attr_targets |= exp[mod].attr_targets

        checked = 0
        refused = []
        for mod, g in sorted(got.items()):
            e = exp.get(mod)
            if e is None:
                continue
            if g["refused"]:
                # The parser's limits (its grammar's gaps, nesting): such a module is hashed whole.
                refused.append(mod)
                continue
            checked += 1
            for path in sorted(set(e.names) | set(g["names"])):
                want = e.names.get(path, set())
                have = g["names"].get(path, {})
                for n in sorted(want - set(have)):
                    failures += 1
                    print(f"MISSING {mod} {path} {n}")
                for n in sorted(set(have) - want):
                    tag = have[n]
                    if path == "-" and n in ("__file__", "__dict__", "__name__", "__doc__", "__package__", "__loader__",
                                          "__spec__", "__cached__", "__builtins__", "__path__"):
                        reason = "module dunder"
                    elif tag == 3:
                        reason = "child module"
                    elif tag == 7:
                        reason = "unresolved name bound broken"
                    elif n in attr_targets:
                        reason = "attribute target"
                    elif e.stars and path == "-":
                        reason = "star import"
                    elif e.calls_globals and path == "-":
                        reason = "bound through globals()"
                    else:
                        reason = None
                    if reason is None:
                        failures += 1
                        print(f"EXTRA {mod} {path} {n} tag={tag}")
                    else:
                        reasons[reason] += 1
                        if args.verbose:
                            print(f"extra {mod} {path} {n}: {reason}")
            want_imports = set()
            for imp in e.imports:
                # `import a.b.c` records its edge to a.b.c only; a module importing itself none.
                if imp in got and imp != mod:
                    want_imports.add(imp)
            if want_imports != g["imports"]:
                failures += 1
                print(f"IMPORTS {mod}: missing {sorted(want_imports - g['imports'])} "
                      f"extra {sorted(g['imports'] - want_imports)}")
        print(f"names oracle: {checked} modules analysed ({len(names)} loaded by name), {failures} failures")
        if refused:
            print(f"  modules the parser refused (not compared): {len(refused)}: {' '.join(refused)}")
        for r, n in sorted(reasons.items()):
            print(f"  extra names, {r}: {n}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
