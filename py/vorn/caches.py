"""Cache-aware tracking: a project function memoised with `functools.lru_cache` (or `cache`)
answers later calls without running its body, so a test served from an entry an earlier test
filled would record nothing of the function or of what its body read, and a change to either
would not select it. The engine's answer: the caches of project functions are emptied before
each test, so every test that calls one runs its body and records what it reaches.

`install` wraps `functools.lru_cache` before the project is imported (the wrappers it makes are
remembered weakly); `clear` empties those of project files. Library caches are left alone: no
change of a library is tracked per test.
"""
import functools
import os
import weakref

__all__ = ["install", "clear"]

_wrappers = weakref.WeakSet()
_project = None
_original = None


def _is_project_file(path):
    if not path or _project is None:
        return False
    real = os.path.realpath(path)
    if not real.startswith(_project):
        return False
    parts = real[len(_project):].split(os.sep)
    return not any(p in ("site-packages", "dist-packages") or p.startswith((".venv", "venv")) for p in parts)


def _remember(wrapper):
    fn = getattr(wrapper, "__wrapped__", None)
    code = getattr(fn, "__code__", None)
    if code is not None and _is_project_file(code.co_filename):
        try:
            _wrappers.add(wrapper)
        except TypeError:
            pass
    return wrapper


def _lru_cache(maxsize=128, typed=False):
    made = _original(maxsize, typed)
    if callable(maxsize) and not isinstance(maxsize, bool):
        return _remember(made)  # @lru_cache without arguments: made is the wrapper

    def decorating(user_function):
        return _remember(made(user_function))

    return decorating


def install(project_dir):
    """Wraps functools.lru_cache (functools.cache goes through it); once per process."""
    global _project, _original
    if _original is not None:
        return
    _project = os.path.join(os.path.realpath(project_dir), "")
    _original = functools.lru_cache
    functools.lru_cache = functools.wraps(_original)(_lru_cache)


def clear():
    """Empties the caches of project functions (before a test runs)."""
    for wrapper in list(_wrappers):
        try:
            wrapper.cache_clear()
        except Exception:  # noqa: BLE001 - a broken cache must not fail the test run
            pass
