"""Class hooks and syntax-tree passes against what they stand beside, in the same run, through
the rig with its hook session and a collector active:

- instantiating a hooked class (a two-attribute __init__, cache warm) against the same class
  unhooked: one whose own __init__ was instrumented in place, and one that inherits that
  __init__ from another module and so carries a NewHook;
- both passes over the standard library's syntax trees against `ast.parse` of the same sources.

Prints the best times and the ratios. Run by hand, not in CI:

    PYTHONPATH=build/release/py/j4/tests/rig/cp311:py/j4/tests/rig \\
        /usr/bin/python3 bench/j4/j4_class_hooks.py [ROUNDS]
"""
import ast
import glob
import os
import sys
import sysconfig
import timeit

import _vorn_j4_rig as rig
from hooks_fixture import load

N = 200_000

BASE = """
class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y
"""


def classes():
    rig.hooks_set(detect=True, hires=False, collector=True)
    plain, *_ = load(BASE, rewrite=False)
    in_place, *_ = load(BASE)
    hooked, *_ = load(f"from {plain.__name__} import Point as Base\nclass Point(Base):\n    pass\n")
    return {"plain": plain.Point, "in_place": in_place.Point, "new_hook": hooked.Point}


def stdlib_sources():
    out = []
    for path in sorted(glob.glob(os.path.join(sysconfig.get_paths()["stdlib"], "*.py"))):
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
            ast.parse(text)
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        out.append(text)
    return out


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    cls = classes()
    for c in cls.values():
        c(1, 2)  # warm: caches filled, in-place probes switched off
    best = {}
    for _ in range(rounds):
        for label, c in cls.items():
            t = timeit.timeit("c(1, 2)", globals={"c": c}, number=N) / N * 1e9
            best[label] = min(best.get(label, t), t)
            rig.hooks_recorded()
    print(f"{sys.version.split()[0]}: best of {rounds} x {N} instantiations, ns each")
    for label in ("in_place", "new_hook"):
        print(f"  {label:<9} plain {best['plain']:7.1f}  hooked {best[label]:7.1f}  ratio {best[label] / best['plain']:5.2f}")

    sources = stdlib_sources()
    rig.hooks_set(detect=True, hires=True, collector=True)
    hashes = [rig.hooks_module(f"stdlib_{i}.py", text)[0] for i, text in enumerate(sources)]
    parse_best = pass_best = float("inf")
    for _ in range(max(1, rounds // 2)):
        t0 = timeit.default_timer()
        trees = [ast.parse(text) for text in sources]
        t1 = timeit.default_timer()
        for tree, h in zip(trees, hashes):
            rig.hooks_inject(tree, h)
        t2 = timeit.default_timer()
        parse_best, pass_best = min(parse_best, t1 - t0), min(pass_best, t2 - t1)
    print(f"  {len(sources)} stdlib modules: ast.parse {parse_best * 1e3:7.1f} ms  both passes "
          f"{pass_best * 1e3:7.1f} ms  ratio {pass_best / parse_best:5.2f}")


if __name__ == "__main__":
    main()
