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
"""
import ast
import importlib.machinery
import sys

__all__ = ["SessionFinder", "SessionLoader", "install", "uninstall"]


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
            if self._rewriter is not None:
                tree = ast.parse(source, self.path)
                if session.wants_ast_hooks(module_hash):
                    session.inject_ast_hooks(tree, module_hash)
                self._rewriter.rewrite(tree, source, self.path)
                code = compile(tree, self.path, "exec", dont_inherit=True)
            elif session.wants_ast_hooks(module_hash):
                tree = ast.parse(source, self.path)
                session.inject_ast_hooks(tree, module_hash)
                code = compile(tree, self.path, "exec", dont_inherit=True)
            else:
                code = compile(source, self.path, "exec", dont_inherit=True)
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
