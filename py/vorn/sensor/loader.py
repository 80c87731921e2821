"""The import path of project modules: a meta-path finder that hands the modules the session
instruments to a loader which rewrites, instruments and records them.

The loader's order is fixed by the session: the module's content hash comes only from
`start_module_load`, so the source is read first, then the load is started, and only then is
the tree parsed, rewritten (`inject_ast_hooks`), compiled, instrumented
(`instrument_module_code`) and run. A failure anywhere after the start finishes the load
without a namespace (the module is recorded as failed) and is raised again. When no tree pass
applies to the module (`wants_ast_hooks`), the source is compiled directly: a parsed tree costs
as much again as compiling.

Test modules and conftests get pytest's assertion rewriting too (a `rewriter` given to
`install`): the one tree is rewritten by the session's passes, then by pytest's, and compiled
once; the finder sits ahead of pytest's own assertion hook, so pytest does not load them again.

Compiled code objects are kept between runs (`CodeCache`, under the user's cache directory)
when no session pass rewrites the module's tree: keyed by the content hash of the load, the
path, the interpreter, the engine module and the rewriter's own key. Instrumentation is never
cached: it runs on the code object each time.
"""
import ast
import hashlib
import importlib.machinery
import marshal
import os
import sys

__all__ = ["SessionFinder", "SessionLoader", "install", "uninstall"]


class CodeCache:
    """Code objects compiled in earlier runs, outside the project (a file the project's tests
    open would be one of their inputs): under the user's cache directory, one file per source
    path holding the key it was compiled under. Nothing is written when the interpreter writes
    no bytecode; a failure to read or write is a miss (the module is compiled as without it)."""

    MAGIC = b"vorn-code-1\n"

    def __init__(self, root):
        self.root = root
        self.stamp = self._engine_stamp()

    @staticmethod
    def default_root():
        base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        return os.path.join(base, "vorn", "code", sys.implementation.cache_tag or "python")

    @staticmethod
    def _engine_stamp():
        # The session's passes and the loader come with the engine module: a new build is a new key.
        mod = sys.modules.get("vorn.sensor.j4.j4")
        path = getattr(mod, "__file__", None)
        try:
            st = os.stat(path) if path else None
        except OSError:
            st = None
        return f"{path}:{st.st_size}:{st.st_mtime_ns}" if st else "none"

    def file_for(self, path):
        name = hashlib.sha256(path.encode("utf-8", "surrogateescape")).hexdigest()
        return os.path.join(self.root, name[:2], name[2:] + ".pyc")

    def key(self, module_hash, path, rewriter_key):
        text = "\0".join([self.stamp, repr(module_hash), path, rewriter_key, str(sys.flags.optimize), sys.version])
        return hashlib.sha256(text.encode("utf-8", "surrogateescape")).hexdigest().encode()

    def get(self, path, key):
        try:
            with open(self.file_for(path), "rb") as f:
                head = f.read(len(self.MAGIC) + len(key) + 1)
                if head != self.MAGIC + key + b"\n":
                    return None
                code = marshal.load(f)
        except (OSError, EOFError, ValueError, TypeError):
            return None
        return code if isinstance(code, _CodeType) else None

    def put(self, path, key, code):
        target = self.file_for(path)
        tmp = f"{target}.{os.getpid()}"
        try:
            os.makedirs(os.path.dirname(target), mode=0o700, exist_ok=True)
            with open(tmp, "wb") as f:
                f.write(self.MAGIC + key + b"\n")
                marshal.dump(code, f)
            os.replace(tmp, target)
        except (OSError, ValueError):
            try:
                os.unlink(tmp)
            except OSError:
                pass


_CodeType = type(compile("", "", "exec"))
_code_cache = None


def code_cache():
    """The process's code cache; none with VORN_CODE_CACHE=0."""
    global _code_cache
    if os.environ.get("VORN_CODE_CACHE", "1") == "0":
        return None
    if _code_cache is None:
        _code_cache = CodeCache(CodeCache.default_root())
    return _code_cache


def _rewriter_key(rewriter):
    """What rewritten code depends on besides the source: pytest's version and its assertion
    pass hook switch; None (not cached) for a rewriter of another kind."""
    if rewriter is None:
        return "plain"
    config = getattr(rewriter, "config", None)
    if config is None:
        return None
    try:
        import _pytest

        pass_hook = bool(config.getini("enable_assertion_pass_hook"))
    except (ImportError, ValueError, KeyError, AttributeError):
        return None
    return f"pytest {getattr(_pytest, '__version__', '?')} pass_hook={pass_hook}"


class SessionLoader(importlib.machinery.SourceFileLoader):
    """Loads one project source file through the session."""

    def __init__(self, session, fullname, path, rewriter=None):
        super().__init__(fullname, path)
        self._session = session
        self._rewriter = rewriter

    def exec_module(self, module):
        session = self._session
        spec = module.__spec__
        source = self.get_data(self.path)
        span, module_hash = session.start_module_load(spec)
        try:
            hooks = session.wants_ast_hooks(module_hash)
            cache, key, code = None, None, None
            # A session pass may depend on more than the content: only other trees are kept.
            if not hooks:
                rewriter_key = _rewriter_key(self._rewriter)
                cache = code_cache() if rewriter_key is not None else None
                if cache is not None:
                    key = cache.key(module_hash, self.path, rewriter_key)
                    code = cache.get(self.path, key)
            if code is None:
                if self._rewriter is not None:
                    tree = ast.parse(source, self.path)
                    if hooks:
                        session.inject_ast_hooks(tree, module_hash)
                    self._rewriter.rewrite(tree, source, self.path)
                    code = compile(tree, self.path, "exec", dont_inherit=True)
                elif hooks:
                    tree = ast.parse(source, self.path)
                    session.inject_ast_hooks(tree, module_hash)
                    code = compile(tree, self.path, "exec", dont_inherit=True)
                else:
                    code = compile(source, self.path, "exec", dont_inherit=True)
                if cache is not None:
                    cache.put(self.path, key, code)
            code = session.instrument_module_code(code, module_hash)
            exec(code, module.__dict__)
        except BaseException:
            session.finish_module_load(span, None, module_hash)
            raise
        session.finish_module_load(span, module.__dict__, module_hash)


class SessionFinder:
    """Finds modules as the path finder does and keeps those the session instruments.
    `rewriter` (optional): `wants(name, path)` picks the modules whose tree it rewrites with
    `rewrite(tree, source, path)`."""

    def __init__(self, session, rewriter=None):
        self._session = session
        self._rewriter = rewriter

    def find_spec(self, fullname, path=None, target=None):
        spec = importlib.machinery.PathFinder.find_spec(fullname, path, target)
        if spec is None or not isinstance(spec.loader, importlib.machinery.SourceFileLoader):
            return None
        if not self._session.should_instrument(spec):
            return None
        rewriter = self._rewriter
        if rewriter is not None and not rewriter.wants(spec.name, spec.origin):
            rewriter = None
        spec.loader = SessionLoader(self._session, spec.name, spec.origin, rewriter)
        return spec

    def invalidate_caches(self):
        importlib.machinery.PathFinder.invalidate_caches()


def install(session, rewriter=None):
    """Puts a finder for `session` first on the meta path and returns it."""
    finder = SessionFinder(session, rewriter)
    sys.meta_path.insert(0, finder)
    return finder


def uninstall(finder):
    try:
        sys.meta_path.remove(finder)
    except ValueError:
        pass
