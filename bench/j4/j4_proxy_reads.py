"""Reads through the registry proxy and the module proxy against the plain reads they stand
for, in the same run, through the rig with its stand-in session and a collector active: a
proxied subscription against a dict subscription, a proxy attribute read against a module
attribute read. Prints the best time per read of each and the ratios. Run by hand, not in CI:

    PYTHONPATH=build/release/py/j4/tests/rig/cp311:py/j4/tests/rig \\
        /usr/bin/python3 bench/j4/j4_proxy_reads.py [ROUNDS]
"""
import sys
import timeit
import types

import _vorn_j4_rig as rig
from vorn.sensor.j4 import _vorn_r_dict, _vorn_r_expr

H = 0x5EED
N = 200_000


def setup():
    rig.fake_reset(elements=[(H, 64)])
    handlers = [types.SimpleNamespace(i=i) for i in range(64)]
    plain = {f"k{i}": h for i, h in enumerate(handlers)}
    proxied = _vorn_r_dict({f"k{i}": _vorn_r_expr(h, H, i) for i, h in enumerate(handlers)})
    module = types.ModuleType("bench_mod")
    exec("def handler(): pass\nclass Widget: pass\n", module.__dict__)
    proxy = rig.module_proxy(module, {"handler": "value", "Widget": "value"})
    return plain, proxied, module, proxy


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    plain, proxied, module, proxy = setup()
    assert type(proxied) is not dict
    env = {"plain": plain, "proxied": proxied, "module": module, "proxy": proxy}
    pairs = [
        ("subscription", "plain['k7']", "proxied['k7']"),
        ("get", "plain.get('k7')", "proxied.get('k7')"),
        ("in", "'k7' in plain", "'k7' in proxied"),
        ("attribute", "module.handler", "proxy.handler"),
    ]
    best = {}
    for _ in range(rounds):  # interleaved, so that drift hits both sides alike
        for label, base, other in pairs:
            for side, stmt in (("plain", base), ("proxied", other)):
                t = timeit.timeit(stmt, globals=env, number=N) / N * 1e9
                key = (label, side)
                best[key] = min(best.get(key, t), t)
        rig.fake_events()
        rig.fake_symbols()
    print(f"{sys.version.split()[0]}: best of {rounds} x {N} reads, ns per read")
    for label, _, _ in pairs:
        p, q = best[(label, "plain")], best[(label, "proxied")]
        print(f"  {label:<13} plain {p:7.1f}  proxied {q:7.1f}  ratio {q / p:5.2f}")


if __name__ == "__main__":
    main()
