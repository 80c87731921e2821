"""Compares the analysis with CPython's own parser and compiler over a corpus.

The corpus is the Python files of the Debian packages listed in scripts/packages/py_oracle.txt
(Debian's 3.11 standard library with its tests, and dist-packages), sorted, so that it and the
samples drawn from it with fixed seeds are the same on every machine; --corpus DIR reads
directories instead. Every file of the corpus that the interpreter compiles must be analysed,
not refused. On a sample of it (all of it with --sample 0):
- unit starts: the units the analysis cut equal those derived from `ast` (statement starts
  by block state, registry items and the unit after each registry);
- code-object trees: the preorder depths of the code-object tree equal those of `compile()`'s
  constants, for 3.11 (/usr/bin/python3) and for 3.10, 3.12 and 3.13 when pyenv has them;
- round trip: `ast.unparse` of a file hashes unit by unit like the file itself, except in
  files with implicitly concatenated strings, registries or `else: if` (which unparse rewrites);
  so does the file with a line break after every comma inside parentheses and square brackets
  (the next line at column 0, less indented than its block);
- strings: each literal hashes like `repr()` of its value;
- one-leaf mutations: changing one name or constant changes some hash.

Usage: oracle.py --dump PY_DUMP [--sample N] [--deep-sample N] [--packages LIST | --corpus DIR...] [--jobs N]
Exit status 1 when a check fails; prints a summary per check and every differing file with its
first difference.
"""

import argparse
import ast
import concurrent.futures
import difflib
import io
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import tokenize

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGES = os.path.join(HERE, "..", "..", "..", "scripts", "packages", "py_oracle.txt")
# Where the listed packages keep the modules the interpreter imports (not examples or scripts).
MODULE_DIRS = ("/usr/lib/python3/dist-packages/", "/usr/lib/python3.11/")
JOBS = 2  # py_dump processes at a time (--jobs)

# Statement kinds whose bodies keep the enclosing state.
FUNC = (ast.FunctionDef, ast.AsyncFunctionDef)
LOOP = (ast.For, ast.AsyncFor, ast.While)


def corpus_files(dirs):
    out = []
    for d in dirs:
        if os.path.isfile(d):
            out.append(d)
        for root, subdirs, files in os.walk(d):
            subdirs[:] = sorted(s for s in subdirs if s not in ("site-packages", "dist-packages", "__pycache__"))
            for f in sorted(files):
                if f.endswith(".py"):
                    out.append(os.path.join(root, f))
    return out


def package_files(listing):
    """The sorted Python files of the Debian packages named in `listing` (one a line, # comments)."""
    names = []
    with open(listing) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line.split()[0])
    out = set()
    for name in names:
        r = subprocess.run(["dpkg", "-L", name], capture_output=True, text=True)
        if r.returncode != 0:
            sys.exit(f"oracle: package {name} is not installed (scripts/setup.sh installs {listing})")
        for path in r.stdout.splitlines():
            if path.endswith(".py") and path.startswith(MODULE_DIRS) and os.path.isfile(path):
                out.add(path)
    return sorted(out)


def read_dump(dump, files, version, text=False):
    """Runs py_dump and returns {path: {"units": [...], "code": [...], "refused": str|None}}."""
    result = {}
    args = [dump, "--version", version] + (["--text"] if text else [])
    chunks = [files[i:i + 100] for i in range(0, len(files), 100)]
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        outs = list(pool.map(lambda c: subprocess.run(args + c, capture_output=True, check=True).stdout, chunks))
    for out in outs:
        cur = None
        in_text = False
        for line in out.split(b"\n"):
            if in_text:
                if line == b"ENDTEXT":
                    in_text = False
                else:
                    cur["text"].append(line)
                continue
            if line.startswith(b"FILE "):
                cur = {"units": [], "code": [], "code_lines": [], "refused": None, "text": []}
                result[line[5:].decode()] = cur
            elif line.startswith(b"UNIT "):
                _, o, ln, col, flags, h = line.split()
                cur["units"].append((int(ln), int(col), int(flags), h.decode()))
            elif line.startswith(b"CODE "):
                cur["code"].append(int(line.split()[1]))
                cur["code_lines"].append(int(line.split()[2]))
            elif line.startswith(b"REFUSED "):
                cur["refused"] = line[8:].decode()
            elif line == b"TEXT":
                in_text = True
    return result


# ---- expected unit starts -----------------------------------------------------------------

class Units:
    def __init__(self, src):
        self.src = src
        self.lines = src.split(b"\n")
        self.starts = []  # (line, col)
        self.first = True
        self.closed = False  # the current unit is a finished class's: a clause reopens it

    def stmt_start(self, node):
        line, col = node.lineno, node.col_offset
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) and node.decorator_list:
            d = node.decorator_list[0]
            line = d.lineno
            text = self.lines[line - 1]
            col = text.rfind(b"@", 0, d.col_offset)
        text = self.lines[line - 1]
        while col > 0 and text[col - 1:col] in (b" ", b"\t"):
            col -= 1
        return line, col

    def block(self, body, state, top=False):
        for stmt in body:
            self.stmt(stmt, state)
            if not top and isinstance(stmt, (ast.Return, ast.Raise, ast.Break, ast.Continue)):
                break

    def clause(self, line, state):
        """A clause header after a block that ended with a class starts a unit, at the start of
        its line (as a statement's does, indented or not)."""
        if self.closed and state not in (3, 4):
            self.starts.append((line, 0))
        self.closed = False

    def keyword_line(self, before, word):
        """The line of the clause keyword found last at or before line `before`."""
        for ln in range(before, 0, -1):
            t = self.lines[ln - 1].lstrip()
            if t.startswith(word) and t[len(word):len(word) + 1] in (b":", b" ", b"\t", b"*", b"("):
                return ln
        return before

    def stmt(self, s, state):
        if state not in (3, 4):
            if self.first:
                self.first = False
            else:
                self.starts.append(self.stmt_start(s))
            self.closed = False
        self.first = False
        self.exprs(s, state)
        if isinstance(s, FUNC):
            self.block(s.body, 3)
        elif isinstance(s, ast.ClassDef):
            self.block(s.body, state)
            if state not in (3, 4):
                self.closed = True
        elif isinstance(s, LOOP):
            inner = state if state in (3, 4, 5) else 4
            self.block(s.body, inner)
            if s.orelse:
                self.clause(self.keyword_line(s.orelse[0].lineno, b"else"), state)
            self.block(s.orelse, inner)
        elif isinstance(s, ast.If):
            cond = 2 if state == 0 else state
            if state == 3:
                body_state = 3
            elif is_main(s.test):
                body_state = state if state in (3, 4, 5) else 5
            elif is_tc(s.test):
                body_state = 6
            else:
                body_state = cond
            self.block(s.body, body_state)
            self.orelse(s.orelse, cond, state)
        elif isinstance(s, (ast.With, ast.AsyncWith)):
            self.block(s.body, state)
        elif isinstance(s, ast.Try) or type(s).__name__ == "TryStar":
            self.block(s.body, 1 if state == 0 else state)
            for h in s.handlers:
                self.clause(h.lineno, state)
                self.block(h.body, 2 if state == 0 else state)
            if s.orelse:
                self.clause(self.keyword_line(s.orelse[0].lineno, b"else"), state)
            self.block(s.orelse, 2 if state == 0 else state)
            if s.finalbody:
                self.clause(self.keyword_line(s.finalbody[0].lineno, b"finally"), state)
            self.block(s.finalbody, state)
        elif type(s).__name__ == "Match":
            for c in s.cases:
                self.clause(self.keyword_line(c.pattern.lineno, b"case"), state)
                self.block(c.body, 2 if state == 0 else state)

    def orelse(self, body, state, outer):
        # An `elif` is a clause of its `if`, not a statement of its own.
        if len(body) == 1 and isinstance(body[0], ast.If):
            e = body[0]
            if self.lines[e.lineno - 1][e.col_offset:].startswith(b"elif"):
                self.clause(e.lineno, outer)
                self.exprs(e, state)
                self.block(e.body, state)
                self.orelse(e.orelse, state, outer)
                return
        if body:
            self.clause(self.keyword_line(body[0].lineno, b"else"), outer)
        self.block(body, state)

    def exprs(self, s, state):
        """Registries in the statement's own expressions (not in nested bodies)."""
        todo = []
        for name, value in ast.iter_fields(s):
            if name in ("body", "orelse", "finalbody", "handlers", "cases"):
                continue
            todo.append(value)
        self.walk(todo, state)

    def walk(self, todo, st):
        todo = list(todo)
        while todo:
            v = todo.pop(0)
            if isinstance(v, list):
                todo[0:0] = v
                continue
            if not isinstance(v, ast.AST):
                continue
            if isinstance(v, ast.Lambda):
                continue
            if isinstance(v, (ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
                todo.insert(0, v.generators[0].iter)
                continue
            if isinstance(v, ast.Dict) and st not in (3, 4) and self.dict(v, st):
                continue
            todo[0:0] = list(ast.iter_child_nodes(v))

    def dict(self, d, st):
        """A registry's units: each item's, then the registries inside the item (units run in
        source order), then the one after the registry. False when the dict is no registry."""
        if len(d.keys) < 3:
            return False
        prev = d.lineno
        items = []
        for k, v in zip(d.keys, d.values):
            start = (k.lineno, k.col_offset) if k is not None else (v.lineno, self.lines[v.lineno - 1].rfind(b"**", 0, v.col_offset))
            if start[0] == prev:
                return False
            prev = start[0]
            if isinstance(v, ast.Constant) and not isinstance(v.value, bytes):
                return False
            items.append((start, k, v))
        for start, k, v in items:
            self.starts.append(start)
            self.walk([k, v], st)
        self.starts.append(("end", d.end_lineno, d.end_col_offset))
        return True


def is_main(e):
    if isinstance(e, ast.BoolOp):
        return any(is_main(v) for v in e.values)
    if isinstance(e, ast.Compare) and isinstance(e.ops[0], (ast.Eq, ast.Is)):
        a, b = e.left, e.comparators[0]
        name = lambda n: isinstance(n, ast.Name) and n.id == "__name__"
        main = lambda n: isinstance(n, ast.Constant) and n.value == "__main__"
        return (name(a) and main(b)) or (main(a) and name(b))
    return False


def is_tc(e):
    return (isinstance(e, ast.Name) and e.id == "TYPE_CHECKING") or (
        isinstance(e, ast.Attribute) and e.attr == "TYPE_CHECKING" and isinstance(e.value, ast.Name) and e.value.id == "typing")


def expected_starts(src):
    tree = ast.parse(src)
    u = Units(src)
    u.block(tree.body, 0, top=True)
    return [(1, 0)] + u.starts


def check_units(files, got):
    bad = []
    for path in files:
        d = got.get(path)
        if d is None or d["refused"]:
            continue
        src = open(path, "rb").read()
        try:
            exp = expected_starts(src)
        except (SyntaxError, ValueError):
            continue  # the interpreter refuses it (an unknown encoding, say); nothing to compare

        mine = [(ln, col) for ln, col, _, _ in d["units"]]
        # Registry ends are compared by line only (end offsets may differ in column by bracket
        # spelling); items and statements by line and column.
        ok = len(exp) == len(mine)
        if ok:
            for e, m in zip(exp, mine):
                if e[0] == "end":
                    if e[1] != m[0]:
                        ok = False
                elif e != m:
                    ok = False
        if not ok:
            bad.append(path)
            diff = next((i for i, (a, b) in enumerate(zip(exp, mine)) if a != b and not (a[0] == "end" and a[1] == b[0])), min(len(exp), len(mine)))
            print(f"  units differ in {path} at #{diff}: expected {exp[diff:diff + 3]} got {mine[diff:diff + 3]}")
    return bad


# ---- code-object trees --------------------------------------------------------------------

CODE_SHAPES = r"""
import json, sys, warnings
warnings.simplefilter("ignore")
def walk(co, depth, out):
    out.append(depth)
    for c in co.co_consts:
        if hasattr(c, "co_code"):
            walk(c, depth + 1, out)
res = {}
for path in open(sys.argv[1]).read().split("\n"):
    try:
        src = open(path, "rb").read()
        out = []
        walk(compile(src, path, "exec", dont_inherit=True), 0, out)
        res[path] = out
    except Exception:
        pass
print(json.dumps(res))
"""


def interpreters():
    found = [("3.11", "/usr/bin/python3")]
    root = os.path.expanduser("~/.pyenv/versions")
    for minor in ("3.10", "3.12", "3.13"):
        if os.path.isdir(root):
            for v in sorted(os.listdir(root)):
                exe = os.path.join(root, v, "bin", "python3")
                if (v == minor or v.startswith(minor + ".")) and os.access(exe, os.X_OK):
                    found.append((minor, exe))
                    break
    return found


def matches_with_merges(depths, expected):
    """Whether 3.10's or 3.12's preorder depths are the analysis's tree once some siblings are
    dropped: their compilers keep equal code objects (the same comprehension or lambda twice in
    one expression) as one constant, and the analysis keeps both. A sibling may drop only where
    an earlier sibling has the same shape (lines are not compared: 3.10 starts a comprehension
    on its opening bracket's line); whether it did depends on the bytecode (a name or constant
    that differs keeps both), so either way is taken."""
    def tree(ds, i):
        children, j = [], i + 1
        while j < len(ds) and ds[j] > ds[i]:
            child, j = tree(ds, j)
            children.append(child)
        return children, j

    def shape(node):
        return tuple(shape(c) for c in node)

    def match(got, exp):
        kids, want = got, exp
        # Positions (got child, expected child) reachable so far; a child of ours either
        # matches the next expected one or, as a copy of an earlier sibling, drops.
        seen = set()
        dup = []
        for c in kids:
            dup.append(shape(c) in seen)
            seen.add(shape(c))
        reach = {0}
        for i, c in enumerate(kids):
            nxt = set()
            for j in reach:
                if dup[i]:
                    nxt.add(j)
                if j < len(want) and match(c, want[j]):
                    nxt.add(j + 1)
            reach = nxt
            if not reach:
                return False
        return len(want) in reach

    if not depths or not expected:
        return depths == expected
    return match(tree(depths, 0)[0], tree(expected, 0)[0])


def check_code(files, dump):
    failures = {}
    found = interpreters()
    # The interpreters compile concurrently; the other versions take every second file.
    procs = []
    for version, exe in found:
        chosen = files if version == "3.11" else files[::2]
        with tempfile.NamedTemporaryFile("w", delete=False, suffix=".lst") as lst:
            lst.write("\n".join(chosen))
        procs.append((version, lst.name, subprocess.Popen([exe, "-c", CODE_SHAPES, lst.name], stdout=subprocess.PIPE)))
    results = []
    for version, lst, proc in procs:
        out, _ = proc.communicate()
        os.unlink(lst)
        if proc.returncode != 0:
            raise RuntimeError(f"compiling with {version} failed")
        results.append((version, json.loads(out)))
    for version, shapes in results:
        got = read_dump(dump, sorted(shapes), version)
        bad = []
        for path, exp in shapes.items():
            d = got.get(path)
            if d is None or d["refused"]:
                continue
            if d["code"] != exp:
                if version in ("3.10", "3.12") and matches_with_merges(d["code"], exp):
                    continue
                bad.append(path)
                i = next((k for k, (a, b) in enumerate(zip(exp, d["code"])) if a != b), min(len(exp), len(d["code"])))
                line = d["code_lines"][i] if i < len(d["code_lines"]) else "-"
                print(f"  {version}: code objects differ in {path} at #{i}, the analysis's at line {line}: "
                      f"depths expected {exp[i:i + 4]} got {d['code'][i:i + 4]} (expected {len(exp)}, got {len(d['code'])})")
        failures[version] = (bad, len(shapes))
    return failures


# ---- round trip ---------------------------------------------------------------------------

def rewritten_by_unparse(src):
    """Files whose unparse changes more than formatting for the analysis."""
    tree = ast.parse(src)
    for n in ast.walk(tree):
        if isinstance(n, ast.If) and len(n.orelse) == 1 and isinstance(n.orelse[0], ast.If):
            return True  # elif and else: if are one form in ast
        if isinstance(n, ast.Dict) and len(n.keys) >= 3:
            return True  # registries depend on line breaks
        if isinstance(n, ast.JoinedStr):
            return True  # f-strings come back with other parts
    prev = None
    for tok in tokenize.tokenize(io.BytesIO(src).readline):
        if tok.type in (tokenize.NL, tokenize.COMMENT, tokenize.NEWLINE):
            if tok.type == tokenize.NEWLINE:
                prev = None
            continue
        if tok.type == tokenize.STRING and prev == tokenize.STRING:
            return True  # implicit concatenation
        prev = tok.type
    return False


def break_after_commas(src):
    """The source with a line break after every comma inside parentheses and square brackets,
    so the next line starts at column 0, less indented than its block (inside brackets
    indentation never matters). None when nothing changes or the source does not tokenize.
    Nothing inside braces moves: a dict display's line breaks decide whether it is a registry."""
    try:
        enc, _ = tokenize.detect_encoding(io.BytesIO(src).readline)
        text = src.decode(enc)
        if "\r" in text:
            return None
        starts = [0]
        for line in text.split("\n"):
            starts.append(starts[-1] + len(line) + 1)
        cuts = []
        brackets = []
        for tok in tokenize.generate_tokens(io.StringIO(text).readline):
            if tok.type != tokenize.OP:
                continue
            if tok.string in "([{":
                brackets.append(tok.string)
            elif tok.string in ")]}":
                if brackets:
                    brackets.pop()
            elif tok.string == "," and brackets and "{" not in brackets:
                cuts.append(starts[tok.end[0] - 1] + tok.end[1])
    except (SyntaxError, UnicodeDecodeError, LookupError, tokenize.TokenError, IndentationError):
        return None
    if not cuts:
        return None
    out = []
    prev = 0
    for c in cuts:
        out.append(text[prev:c])
        out.append("\n")
        prev = c
    out.append(text[prev:])
    return "".join(out).encode(enc)


def check_comma_breaks(files, dump):
    """Line breaks after commas inside brackets keep every hash."""
    tmp = tempfile.mkdtemp(prefix="py_oracle_commas_")
    pairs = []
    for i, path in enumerate(files):
        broken = break_after_commas(open(path, "rb").read())
        if broken is None:
            continue
        out = os.path.join(tmp, f"{i}.py")
        with open(out, "wb") as f:
            f.write(broken)
        pairs.append((path, out))
    got = read_dump(dump, [p for p, _ in pairs] + [o for _, o in pairs], "3.11")
    bad = []
    for path, out in pairs:
        a, b = got.get(path), got.get(out)
        if a is None or a["refused"]:
            continue  # the refusal check reports it
        ha = [u[3] for u in a["units"]]
        hb = [u[3] for u in b["units"]] if b and not b["refused"] else None
        if ha != hb:
            bad.append(path)
            k = None if hb is None else next((k for k, (x, y) in enumerate(zip(ha, hb)) if x != y), min(len(ha), len(hb)))
            why = "refused" if hb is None else f"unit #{k} (line {a['units'][min(k, len(ha) - 1)][0]})"
            print(f"  line breaks after commas change {path}: {why}")
    for _, out in pairs:
        os.unlink(out)
    os.rmdir(tmp)
    return bad, len(pairs)


def check_round_trip(files, dump):
    tmp = tempfile.mkdtemp(prefix="py_oracle_")
    pairs = []
    for i, path in enumerate(files):
        src = open(path, "rb").read()
        try:
            if rewritten_by_unparse(src):
                continue
            text = ast.unparse(ast.parse(src))
        except Exception:
            continue
        out = os.path.join(tmp, f"{i}.py")
        with open(out, "w", encoding="utf-8") as f:
            f.write(text)
        pairs.append((path, out))
    got = read_dump(dump, [p for p, _ in pairs] + [o for _, o in pairs], "3.11")
    bad = []
    for path, out in pairs:
        a, b = got.get(path), got.get(out)
        if a is None or b is None or a["refused"] or b["refused"]:
            continue
        ha = [u[3] for u in a["units"]]
        hb = [u[3] for u in b["units"]]
        if ha != hb:
            bad.append(path)
            i = next((k for k, (x, y) in enumerate(zip(ha, hb)) if x != y), min(len(ha), len(hb)))
            print(f"  round trip differs in {path} at unit #{i} (line {a['units'][min(i, len(ha) - 1)][0]})")
    for _, out in pairs:
        os.unlink(out)
    os.rmdir(tmp)
    return bad, len(pairs)


# ---- strings decode as ast.Constant -------------------------------------------------------

def single_literals(src):
    """(source text, value) of every str/bytes constant written as one literal token."""
    tree = ast.parse(src)
    for n in ast.walk(tree):
        if isinstance(n, ast.JoinedStr):
            return []  # f-string parts are Constants too, without a token of their own
    tokens = {}
    for t in tokenize.tokenize(io.BytesIO(src).readline):
        if t.type == tokenize.STRING:
            tokens[(t.start, t.end)] = t.string
    lines = src.split(b"\n")
    char_col = lambda ln, col: len(lines[ln - 1][:col].decode("utf-8", "replace"))
    out = []
    for n in ast.walk(tree):
        if isinstance(n, ast.Constant) and isinstance(n.value, (str, bytes)) and n.end_lineno is not None:
            span = ((n.lineno, char_col(n.lineno, n.col_offset)), (n.end_lineno, char_col(n.end_lineno, n.end_col_offset)))
            if span in tokens:
                out.append((tokens[span], n.value))
    return out


def check_strings(files, dump):
    """Each literal, written as in the source and as repr() of ast's value, hashes alike."""
    tmp = tempfile.mkdtemp(prefix="py_oracle_str_")
    pairs = []
    total = 0
    for i, path in enumerate(files):
        try:
            lits = single_literals(open(path, "rb").read())
        except Exception:
            continue
        if not lits:
            continue
        a = os.path.join(tmp, f"{i}a.py")
        b = os.path.join(tmp, f"{i}b.py")
        with open(a, "w", encoding="utf-8", errors="surrogatepass") as fa, \
                open(b, "w", encoding="utf-8", errors="surrogatepass") as fb:
            for seg, value in lits:
                fa.write(f"x = {seg}\n")
                fb.write(f"x = {value!r}\n")
        total += len(lits)
        pairs.append((path, a, b))
    got = read_dump(dump, [x for _, a, b in pairs for x in (a, b)], "3.11")
    bad = []
    for path, a, b in pairs:
        ua, ub = got[a]["units"], got[b]["units"]
        if got[a]["refused"] or got[b]["refused"] or [u[3] for u in ua] != [u[3] for u in ub]:
            bad.append(path)
            i = next((k for k, (x, y) in enumerate(zip(ua, ub)) if x[3] != y[3]), 0)
            print(f"  string differs in {path}: literal #{i} {open(a, encoding='utf-8', errors='replace').read().splitlines()[i][:80]!r}")
        os.unlink(a)
        os.unlink(b)
    os.rmdir(tmp)
    return bad, total


# ---- one-leaf mutations -------------------------------------------------------------------

class Leaves(ast.NodeVisitor):
    """Leaves that the analysis writes: names, attribute names, constants (outside dead code
    and docstrings-free contexts alike)."""

    def __init__(self):
        self.found = []

    def block(self, body):
        for s in body:
            self.visit(s)
            if isinstance(s, (ast.Return, ast.Raise, ast.Break, ast.Continue)):
                break

    def generic_visit(self, node):
        for name, value in ast.iter_fields(node):
            if name == "type_params":
                continue
            if isinstance(value, list) and value and isinstance(value[0], ast.stmt):
                self.block(value)
            elif isinstance(value, list):
                for v in value:
                    if isinstance(v, ast.AST):
                        self.visit(v)
            elif isinstance(value, ast.AST):
                self.visit(value)

    def visit_Name(self, n):
        self.found.append(n)

    def visit_Constant(self, n):
        if isinstance(n.value, (int, str)) and not isinstance(n.value, bool):
            self.found.append(n)

    def visit_JoinedStr(self, n):
        pass  # f-string parts: literal pieces are Constants without positions of their own

    def visit_If(self, n):
        # Branches the compiler drops still count for the text; visit everything.
        self.generic_visit(n)


def mutate(n):
    if isinstance(n, ast.Name):
        n.id = n.id + "_m"
    elif isinstance(n.value, int):
        n.value = n.value + 1
    else:
        n.value = n.value + "m"


def check_mutations(files, dump, per_file=3):
    tmp = tempfile.mkdtemp(prefix="py_oracle_mut_")
    rnd = random.Random(27)
    cases = []
    for i, path in enumerate(files):
        try:
            src = open(path, "rb").read()
            base = ast.unparse(ast.parse(src))
        except Exception:
            continue
        leaves_visitor = Leaves()
        leaves_visitor.visit(ast.parse(src))
        n_leaves = len(leaves_visitor.found)
        if n_leaves == 0:
            continue
        b = os.path.join(tmp, f"{i}.py")
        with open(b, "w", encoding="utf-8", errors="surrogatepass") as f:
            f.write(base)
        for k in range(per_file):
            tree = ast.parse(src)
            v = Leaves()
            v.visit(tree)
            j = rnd.randrange(len(v.found))
            mutate(v.found[j])
            try:
                text = ast.unparse(tree)
            except Exception:
                continue
            if text == base:
                continue
            m = os.path.join(tmp, f"{i}_{k}.py")
            with open(m, "w", encoding="utf-8", errors="surrogatepass") as f:
                f.write(text)
            cases.append((path, b, m))
    names = sorted({x for _, b, m in cases for x in (b, m)})
    got = read_dump(dump, names, "3.11")
    bad = []
    for path, b, m in cases:
        hb = [u[3] for u in got[b]["units"]]
        hm = [u[3] for u in got[m]["units"]]
        if got[b]["refused"] or got[m]["refused"]:
            continue
        if hb == hm:
            bad.append(path)
            d = [l for l in difflib.unified_diff(open(b).read().splitlines(), open(m).read().splitlines(), lineterm="", n=0)][2:4]
            print(f"  mutation kept the hashes in {path}: {d}")
    for x in names:
        os.unlink(x)
    os.rmdir(tmp)
    return bad, len(cases)


def timed(label, fn, *args):
    t = time.monotonic()
    r = fn(*args)
    return r, f"{time.monotonic() - t:.1f}s"


def main():
    global JOBS
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--sample", type=int, default=0,
                    help="files drawn from the corpus for every check (0: all of it)")
    ap.add_argument("--deep-sample", type=int, default=0,
                    help="of those, files for the checks beyond refusals (0: all of them)")
    ap.add_argument("--corpus", action="append")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--packages", default=PACKAGES, help="the list of Debian packages whose files are the corpus")
    ap.add_argument("--verbose", action="store_true", help="(differences are always printed)")
    ap.add_argument("--allow", type=int, default=0, help="failures tolerated per check")
    args = ap.parse_args()
    JOBS = max(1, args.jobs)
    files = corpus_files(args.corpus) if args.corpus else package_files(args.packages)
    if args.sample:
        random.Random(27).shuffle(files)
        files = sorted(files[:args.sample])
    deep = files
    if args.deep_sample and args.deep_sample < len(files):
        deep = list(files)
        random.Random(72).shuffle(deep)
        deep = sorted(deep[:args.deep_sample])
    status = 0
    got, t = timed("dump", read_dump, args.dump, files, "3.11")
    refused = [p for p, d in got.items() if d["refused"]]
    print(f"refused: {len(refused)} of {len(files)} ({t})")
    for p in refused:
        print(f"  refused {p}: {got[p]['refused']}")
    # Every file the interpreter compiles must be analysed.
    compiled_refused = []
    for p in refused:
        try:
            compile(open(p, "rb").read(), p, "exec", dont_inherit=True)
            compiled_refused.append(p)
        except Exception:
            pass
    print(f"refused but compiled: {len(compiled_refused)}")
    for p in compiled_refused:
        print(f"  {p}")
    if len(compiled_refused) > args.allow:
        status = 1

    print(f"the other checks take {len(deep)} files")
    bad, t = timed("units", check_units, deep, got)
    print(f"unit starts: {len(bad)} of {len(deep)} differ ({t})")
    if len(bad) > args.allow:
        status = 1
    codes, t = timed("code", check_code, deep, args.dump)
    for version, (bad_code, n) in codes.items():
        print(f"code objects {version}: {len(bad_code)} of {n} differ ({t})")
        if len(bad_code) > args.allow:
            status = 1
    (bad_rt, n), t = timed("round trip", check_round_trip, deep, args.dump)
    print(f"round trip: {len(bad_rt)} of {n} differ ({t})")
    if len(bad_rt) > args.allow:
        status = 1
    (bad_commas, n), t = timed("commas", check_comma_breaks, deep, args.dump)
    print(f"round trip with line breaks after commas: {len(bad_commas)} of {n} differ ({t})")
    if len(bad_commas) > args.allow:
        status = 1
    (bad_str, n), t = timed("strings", check_strings, deep[::2], args.dump)
    print(f"strings: {len(bad_str)} files differ ({n} literals, {t})")
    if len(bad_str) > args.allow:
        status = 1
    # Three mutations in every eighth file keep the cost bounded.
    (bad_mut, n), t = timed("mutations", check_mutations, deep[::8], args.dump)
    print(f"one-leaf mutations: {len(bad_mut)} of {n} kept every hash ({t})")
    if len(bad_mut) > args.allow:
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
