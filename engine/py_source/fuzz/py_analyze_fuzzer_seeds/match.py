match p:
    case [1, *r] | {"k": v, **kw} if g: pass
    case C(x=0) as q: pass
try:
    class A(B, metaclass=M):
        def f[T](self, a: Dict[str, int] = lambda: 1, /, *b, c, **d) -> R:
            return {k: v for k, v in (yield from z) if k}
except* E as e:
    pass
else:
    type X[T] = list[T]
finally:
    f"{x!r:>{w}} {y=}" rb'\\' '\N{DEGREE SIGN}'
