#!/usr/bin/env python3
"""Ground truth of the bundled sample's test selection, taken from plain pytest runs.

    /usr/bin/python3 e2e/sample_truth.py [--sample examples/shop] [--write]

Runs the sample's tests once under coverage.py (Debian's), with a context per test and per
fixture; a process a test or fixture starts (the sample's server) is measured too, all it runs
counting for that test or fixture, as the engine links such a process to the span that started
it. Then, for each change in changes/NN-*/, lists the tests that ran a definition the change
alters in the original code:
  - a function or method whose text changed: the test ran a line of its body;
  - a module- or class-level statement binding names: the test ran a line of a function that
    reads one (the statement reading it), or the statement itself (at import, in a process it
    started);
  - an entry of a registry (a dict display of 3 or more non-literal values, one per line):
    the test read that key, or the whole registry, or ran the entry;
  - a class-level statement or registry entry inside a class with an __init__ of its own: also
    every test that constructed the class (the engine counts a constructed class's data as
    used); a method's body counts only for the tests that ran it.
A test counts what its fixtures ran, a session fixture's set-up included. The list must equal
the change's expected_selected.txt (--write rewrites the files), and must hold every test that
plain pytest fails once the change is applied.
"""

import argparse
import ast
import copy
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SAMPLE = os.path.join(ROOT, "examples", "shop")
TRUTH_DIR = os.path.join(HERE, "truth")
EXPECTED = "expected_selected.txt"

sys.path.insert(0, TRUTH_DIR)
from truth_hooks import is_registry  # noqa: E402  (the same rule at run time and here)


class TruthError(Exception):
    pass


def changes(sample):
    """The change folders, in order."""
    base = os.path.join(sample, "changes")
    return [os.path.join(base, d) for d in sorted(os.listdir(base)) if os.path.isdir(os.path.join(base, d))]


def read_expected(change):
    with open(os.path.join(change, EXPECTED)) as f:
        return [line.strip() for line in f if line.strip()]


def copy_sample(sample, dest):
    shutil.copytree(sample, dest, ignore=shutil.ignore_patterns("changes", "__pycache__", ".pytest_cache"))
    return dest


def apply_patch(root, patch):
    r = subprocess.run(["git", "apply", "--whitespace=nowarn", patch], cwd=root, capture_output=True, text=True)
    if r.returncode != 0:
        raise TruthError(f"{patch} does not apply: {r.stderr.strip()}")


def run_pytest(root, work, measure):
    """Runs the sample's tests under the truth plugin; returns its record (and the coverage
    data files when measuring)."""
    out = os.path.join(work, "truth.json")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VORN", "COVERAGE", "TRUTH")) and k != "BAGGAGE"}
    env.update(TRUTH_SOURCE=root, TRUTH_OUT=out, PYTHONDONTWRITEBYTECODE="1",
               PYTHONPATH=os.pathsep.join([TRUTH_DIR] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else [])))
    cmd = [sys.executable]
    if measure:
        env["COVERAGE_FILE"] = os.path.join(work, "cov.tests")
        env["TRUTH_CHILD_DATA"] = os.path.join(work, "cov.child")
        cmd += ["-m", "coverage", "run", f"--source={root}"]
    cmd += ["-m", "pytest", "-p", "truth_plugin", "-p", "no:cacheprovider", "-q"]
    r = subprocess.run(cmd, cwd=root, env=env, capture_output=True, text=True, timeout=600)
    if not os.path.exists(out):
        raise TruthError(f"pytest wrote no record (exit {r.returncode}):\n{r.stdout}\n{r.stderr}")
    with open(out) as f:
        record = json.load(f)
    record["exit"] = record_exit = r.returncode
    record["output"] = r.stdout + r.stderr
    if measure:
        if record_exit != 0:
            raise TruthError(f"the sample's tests fail before any change:\n{record['output']}")
        record["data_files"] = [env["COVERAGE_FILE"]] + [
            f for f in glob.glob(env["TRUTH_CHILD_DATA"] + ".*") if not f.endswith(".json")]
        for path in glob.glob(env["TRUTH_CHILD_DATA"] + ".hooks.*.json"):
            with open(path) as f:
                for kind, per_context in json.load(f).items():
                    for context, items in per_context.items():
                        record[kind].setdefault(context, []).extend(items)
    return record


def line_contexts(data_files):
    """{file: {line: set of contexts}} over every data file."""
    import coverage
    lines = {}
    for path in data_files:
        data = coverage.CoverageData(basename=path)
        data.read()
        for f in data.measured_files():
            per_file = lines.setdefault(os.path.realpath(f), {})
            for line, contexts in data.contexts_by_lineno(f).items():
                per_file.setdefault(line, set()).update(c for c in contexts if c)
    return lines


def source_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d not in ("__pycache__", ".pytest_cache", ".git"))
        for name in sorted(filenames):
            if name.endswith(".py"):
                yield os.path.relpath(os.path.join(dirpath, name), root)


def bound_names(stmt):
    targets = stmt.targets if isinstance(stmt, ast.Assign) else [stmt.target]
    return sorted({n.id for t in targets for n in ast.walk(t) if isinstance(n, ast.Name)})


def units(root, rel):
    """The definitions of one file: key -> (syntax, what the key needs to find its tests). The
    syntax tree's dump, not the text, is compared: a change of formatting alone (`10_00` for
    `1000`, spacing, comments) changes no test's outcome, and the engine ignores it too."""
    with open(os.path.join(root, rel), encoding="utf-8") as f:
        text = f.read()
    tree = ast.parse(text)
    found = {}

    def syntax(node):
        return ast.dump(node)

    def visit(body, scope):
        for stmt in body:
            if isinstance(stmt, (ast.FunctionDef, ast.AsyncFunctionDef)):
                found[("def", rel, scope + stmt.name)] = (syntax(stmt), ("lines", stmt.body[0].lineno,
                                                                            stmt.end_lineno))
            elif isinstance(stmt, ast.ClassDef):
                visit(stmt.body, scope + stmt.name + ".")
            elif isinstance(stmt, (ast.Assign, ast.AnnAssign, ast.AugAssign)):
                names = bound_names(stmt)
                if stmt.value is not None and is_registry(stmt.value) and len(names) == 1:
                    for k, v in zip(stmt.value.keys, stmt.value.values):
                        key = str(ast.literal_eval(k))
                        found[("entry", rel, names[0], key)] = (
                            syntax(k) + ": " + syntax(v), ("registry", f"{rel}:{names[0]}", key, k.lineno, v.end_lineno))
                    # the statement without its entries (each entry is a key of its own)
                    shell = copy.copy(stmt)
                    shell.value = ast.Dict(keys=[], values=[])
                    found[("names", rel, scope, tuple(names))] = (syntax(shell), ("names", names, stmt.lineno,
                                                                                      stmt.end_lineno))
                else:
                    found[("names", rel, scope, tuple(names))] = (syntax(stmt), ("names", names, stmt.lineno,
                                                                                  stmt.end_lineno))
            else:
                # Imports, docstrings, `if __name__ == "__main__"`: keyed by their syntax.
                found[("other", rel, scope, ast.dump(stmt))] = (syntax(stmt),
                                                                 ("unsupported", ast.get_source_segment(text, stmt)))

    visit(tree.body, "")
    return found


def changed_units(old_root, new_root):
    old_files, new_files = set(source_files(old_root)), set(source_files(new_root))
    changed = []
    for rel in sorted(old_files | new_files):
        old = units(old_root, rel) if rel in old_files else {}
        new = units(new_root, rel) if rel in new_files else {}
        for key in sorted(set(old) | set(new), key=repr):
            if key not in old:
                continue  # a new definition: no test of the original ran it
            if key not in new or old[key][0] != new[key][0]:
                changed.append((key, old[key][1]))
    return changed


def name_read_lines(root, rel, names):
    """Lines whose run means a read of one of the names (as a name or an attribute): inside a
    function's body, the first line of the innermost statement reading it (the line coverage.py
    reports for it: a test that did not run it did not read the value there); in a lambda, its
    body; in a function's defaults, decorators or annotations, which run where it is defined,
    and elsewhere, the lines of the statement."""
    with open(os.path.join(root, rel), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    lines = set()

    def walk(node, stmt, function):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            stmt = node
            for part in (node.args, node.returns, *node.decorator_list):
                if part is not None:
                    walk(part, stmt, function)
            for child in node.body:
                walk(child, stmt, node)
            return
        if isinstance(node, ast.Lambda):
            walk(node.args, stmt, function)
            walk(node.body, stmt, node)
            return
        if isinstance(node, ast.stmt):
            stmt = node
        hit = (isinstance(node, ast.Name) and node.id in names and isinstance(node.ctx, ast.Load)) or \
              (isinstance(node, ast.Attribute) and node.attr in names and isinstance(node.ctx, ast.Load))
        if hit and isinstance(function, ast.Lambda):
            lines.update(range(function.body.lineno, function.end_lineno + 1))
        elif hit and function is not None:
            lines.add(stmt.lineno)
        elif hit:
            lines.update(range(stmt.lineno, stmt.end_lineno + 1))
        for child in ast.iter_child_nodes(node):
            walk(child, stmt, function)

    walk(tree, None, None)
    return lines


def owner_class(key, kind):
    """The module-level class a changed definition is in, or None (units() descends only into
    classes, so a dotted scope is a class's)."""
    if kind == "lines":
        scope = key[2].rpartition(".")[0]  # "Catalog.search" -> "Catalog"
    elif kind == "names":
        scope = key[2].rstrip(".")  # "Box." -> "Box"
    else:
        return None
    return scope.split(".")[0] or None


def ground_truth(sample, work):
    """The baseline record, and {change name: (selected tests, tests failed after the change, its
    exit status and output)}."""
    base = copy_sample(sample, os.path.join(work, "base"))
    os.makedirs(os.path.join(work, "base-run"))
    record = run_pytest(base, os.path.join(work, "base-run"), measure=True)
    contexts = line_contexts(record["data_files"])
    # A context is a test's node id or a fixture's; a fixture's counts for every test that used it.
    tests_of = {}
    for test, fixtures in record["fixtures"].items():
        tests_of.setdefault(test, set()).add(test)
        for fixture in fixtures:
            tests_of.setdefault(fixture, set()).add(test)

    def tests_from(context_sets):
        return {t for cs in context_sets for c in cs for t in tests_of.get(c, ())}

    def covered(rel, lines):
        per_file = contexts.get(os.path.realpath(os.path.join(base, rel)), {})
        return tests_from(per_file.get(line, ()) for line in lines)

    results = {}
    for change in changes(sample):
        name = os.path.basename(change)
        tree = copy_sample(sample, os.path.join(work, name))
        apply_patch(tree, os.path.join(change, "patch"))
        selected = set()
        found = changed_units(base, tree)
        if not found:
            raise TruthError(f"{name}: the patch changes no definition")
        for key, (kind, *args) in found:
            rel = key[1]
            owner = owner_class(key, kind)
            if owner and kind != "lines":
                # Class-level code changed: a test that constructed the class used all of it (a
                # method's body is used by the tests that ran it).
                selected |= tests_from({c} for c, made in record["constructed"].items() if f"{rel}:{owner}" in made)
            if kind == "lines":
                selected |= covered(rel, range(args[0], args[1] + 1))
            elif kind == "names":
                names, first, last = args
                for other in source_files(base):
                    selected |= covered(other, name_read_lines(base, other, set(names)))
                # The statement itself runs at import: in a process a test or fixture started,
                # that counts for it (in the test process imports run outside any test).
                selected |= covered(rel, range(first, last + 1))
            elif kind == "registry":
                registry, entry, first, last = args
                selected |= tests_from({c} for c, reads in record["registry_reads"].items()
                                       if f"{registry}:{entry}" in reads or f"{registry}:*" in reads)
                selected |= covered(rel, range(first, last + 1))
            else:
                raise TruthError(f"{name}: no ground truth for a change of {rel}: {args[0]!r}")
        os.makedirs(os.path.join(work, name + "-run"))
        after = run_pytest(tree, os.path.join(work, name + "-run"), measure=False)
        results[name] = (sorted(selected), after["failed"], after["exit"], after["output"])
    return record, results


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sample", default=SAMPLE)
    parser.add_argument("--write", action="store_true", help=f"rewrite each change's {EXPECTED}")
    args = parser.parse_args(argv)
    sample = os.path.abspath(args.sample)
    status = 0
    with tempfile.TemporaryDirectory(prefix="sample-truth-") as work:
        record, results = ground_truth(sample, work)
        print(f"{len(record['collected'])} tests")
        for change in changes(sample):
            name = os.path.basename(change)
            selected, failed, exit_status, _ = results[name]
            print(f"{name}: {len(selected)} selected, {len(failed)} failing under plain pytest (exit {exit_status})")
            for test in selected:
                print(f"  {test}{'  (fails)' if test in failed else ''}")
            missing = [t for t in failed if t not in selected]
            if missing:
                print(f"  FAILING BUT NOT SELECTED: {missing}")
                status = 1
            if args.write:
                with open(os.path.join(change, EXPECTED), "w") as f:
                    f.write("".join(t + "\n" for t in selected))
            elif not os.path.exists(os.path.join(change, EXPECTED)) or read_expected(change) != selected:
                print(f"  {EXPECTED} differs from this list")
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
