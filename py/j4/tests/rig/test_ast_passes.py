"""The class-hook and registry syntax-tree passes: where statements and calls go, where they
are located, what is left alone, and that rewritten modules run and trace as before."""
import ast
import sys
import textwrap
import unittest

import _vorn_j4_rig as rig
from hooks_fixture import load


def traced_lines(src, rewrite, **kw):
    """Lines sys.settrace sees in the fixture module, per code object name."""
    lines = {}

    def tracer(frame, event, arg):
        if "hk_" not in frame.f_code.co_filename:
            return None

        def local(frame, event, arg):
            if event == "line":
                lines.setdefault(frame.f_code.co_name, set()).add(frame.f_lineno)
            return local
        return local
    sys.settrace(tracer)
    try:
        load(src, rewrite=rewrite, **kw)
    finally:
        sys.settrace(None)
    return lines


def class_hook_only():
    rig.hooks_set(detect=True, hires=False)


def registry_only():
    rig.hooks_set(detect=False, hires=True)


def rewritten(source, **kw):
    _, tree, h, path = load(source, run=False, **kw)
    return ast.unparse(tree), tree, h


class ClassHookPass(unittest.TestCase):
    def setUp(self):
        class_hook_only()

    def test_tree_shapes(self):
        H = "{H}"
        cases = [
            ("only classes in functions", "def f():\n    class A: pass\n", None),
            ("nested", "class A:\n    class B:\n        pass\n",
             "from vorn.sensor.j4 import __vorn_hook_class__\n\nclass A:\n\n    class B:\n        pass\n"
             "    B = __vorn_hook_class__(B, H, 2)\nA = __vorn_hook_class__(A, H, 1)"),
            ("consecutive", "class A: pass\nclass B: pass\n",
             "from vorn.sensor.j4 import __vorn_hook_class__\n\nclass A:\n    pass\n"
             "A = __vorn_hook_class__(A, H, 1)\n\nclass B:\n    pass\nB = __vorn_hook_class__(B, H, 2)"),
        ]
        for label, src, want in cases:
            with self.subTest(label):
                text, _, h = rewritten(src)
                self.assertEqual(text, ast.unparse(ast.parse(src)) if want is None else want.replace("H", str(h)))

    def test_compound_statements(self):
        src = textwrap.dedent("""\
            if x:
                pass
            else:
                class InElse: pass
            try:
                pass
            except E:
                class InHandler: pass
            finally:
                class InFinally: pass
            while x:
                pass
            else:
                class InWhileElse: pass
            match x:
                case 1:
                    class InCase: pass
            """)
        _, tree, _ = rewritten(src)
        hooked = [n.targets[0].id for n in ast.walk(tree)
                  if isinstance(n, ast.Assign) and isinstance(n.value, ast.Call)
                  and getattr(n.value.func, "id", "") == "__vorn_hook_class__"]
        self.assertEqual(sorted(hooked), ["InCase", "InElse", "InFinally", "InHandler", "InWhileElse"])

    def test_async_statements_are_not_entered(self):
        src = ("async def f():\n    pass\n"
               "class Top: pass\n")
        # AsyncWith / AsyncFor only occur in functions; put them at module level in a tree.
        tree = ast.parse(src)
        inner = ast.parse("async def g():\n    async with a:\n        class A: pass\n"
                          "    async for b in c:\n        class B: pass\n").body[0].body
        tree.body[1:1] = inner
        ast.fix_missing_locations(tree)
        _, _, h, _ = load(src, run=False)
        rig.logs_start()
        rig.hooks_inject(tree, h)
        logs = rig.logs_take()
        self.assertIn(("WARNING", "Unsupported AST node type: AsyncWith"), logs)
        self.assertIn(("WARNING", "Unsupported AST node type: AsyncFor"), logs)
        self.assertNotIn("__vorn_hook_class__(A", ast.unparse(tree))

    def test_import_insertion_index(self):
        cases = [
            ('"""doc"""\nfrom __future__ import annotations\nfrom os import path\nclass A: pass\n', 3),
            ("import os\nclass A: pass\n", 0),
        ]
        for src, index in cases:
            with self.subTest(src=src):
                _, tree, _ = rewritten(src)
                self.assertIsInstance(tree.body[index], ast.ImportFrom)
                self.assertEqual(tree.body[index].names[0].name, "__vorn_hook_class__")

    def test_hook_statement_sits_on_the_class_line(self):
        # Decorator on line 3, `class` on line 4, last line 9: the statement is on line 4, so
        # no new line runs (line 9, a method body that never runs, would be reported executed).
        src = "import functools\n\n@functools.total_ordering\nclass A:\n    x = 1\n\n" \
              "    def method(self):\n        pass\n        return 9\n"
        _, tree, _ = rewritten(src)
        stmt = tree.body[3]
        self.assertEqual(stmt.value.func.id, "__vorn_hook_class__")
        self.assertEqual((stmt.lineno, stmt.end_lineno, stmt.col_offset, stmt.end_col_offset), (4, 4, 0, 0))
        self.assertEqual(stmt.value.args[2].value, 4)
        for node in ast.walk(stmt):
            if hasattr(node, "lineno"):
                self.assertEqual((node.lineno, node.end_lineno), (4, 4))

    def test_inserted_import_adds_no_line(self):
        # Placed where the parser puts it (line 1), a module opening with a comment would run
        # a line it does not have.
        cases = {
            "comment first": "# header\n\nimport os\n\nclass A:\n    pass\n",
            "decorated first": "# header\nimport functools\n\n@functools.total_ordering\nclass A:\n"
                               "    def __lt__(self, o):\n        return True\n",
            "docstring first": '"""doc"""\n# comment\nclass A:\n    pass\n',
        }
        for label, src in cases.items():
            with self.subTest(label):
                self.assertEqual(traced_lines(src, rewrite=False), traced_lines(src, rewrite=True))

    def test_line_events_match_unrewritten(self):
        src = textwrap.dedent("""\
            import functools

            @functools.total_ordering
            class A:
                x = 1

                def __eq__(self, o):
                    return True

                def __lt__(self, o):
                    return False

                def never(self):
                    return 9

            class B(A):
                pass

            A() == B()
            """)
        traces = []
        for rewrite in (False, True):
            lines = {}

            def tracer(frame, event, arg):
                if event == "line" and frame.f_code.co_filename.endswith(".py") and "hk_" in frame.f_code.co_filename:
                    lines.setdefault(frame.f_code.co_name, set()).add(frame.f_lineno)
                return tracer
            sys.settrace(tracer)
            try:
                load(src, rewrite=rewrite)
            finally:
                sys.settrace(None)
            traces.append(lines)
        self.assertEqual(traces[0], traces[1])
        self.assertNotIn("never", traces[1])


REGISTRY = """\
'''Doc.'''
import os
from os import path


def handler_a():
    pass


def handler_b():
    pass


def handler_c():
    pass


REGISTRY = {
    "a": handler_a,
    "b": handler_b,
    "c": handler_c,
}
X = wrap({
    "a": handler_a,
    "b": handler_b,
    "c": handler_c,
})
"""


class RegistryPass(unittest.TestCase):
    def setUp(self):
        registry_only()

    def test_module_level_registry(self):
        text, tree, h = rewritten(REGISTRY)
        self.assertEqual(ast.unparse(tree.body[3]), "from vorn.sensor.j4 import _vorn_r_dict, _vorn_r_expr")
        lines = text.splitlines()
        want_reg = (f"REGISTRY = _vorn_r_dict({{'a': _vorn_r_expr(handler_a, {h}, 0), "
                    f"'b': _vorn_r_expr(handler_b, {h}, 1), 'c': _vorn_r_expr(handler_c, {h}, 2)}})")
        self.assertIn(want_reg, lines)
        want_x = (f"X = _vorn_r_dict(wrap(_vorn_r_dict({{'a': _vorn_r_expr(handler_a, {h}, 3), "
                  f"'b': _vorn_r_expr(handler_b, {h}, 4), 'c': _vorn_r_expr(handler_c, {h}, 5)}})))")
        self.assertIn(want_x, lines)

    def test_locations_of_inserted_nodes(self):
        _, tree, _ = rewritten(REGISTRY)
        call = tree.body[-2].value.args[0].values[0]  # _vorn_r_expr(handler_a, H, 0)
        value = call.args[0]
        self.assertEqual((call.lineno, call.col_offset, call.end_lineno, call.end_col_offset),
                         (value.lineno, value.col_offset, value.end_lineno, value.end_col_offset))
        self.assertEqual((call.func.lineno, call.func.end_lineno, call.func.col_offset, call.func.end_col_offset),
                         (value.lineno, value.lineno, value.col_offset, value.col_offset))
        for arg in call.args[1:]:
            self.assertEqual((arg.lineno, arg.end_lineno, arg.col_offset, arg.end_col_offset),
                             (value.end_lineno, value.end_lineno, value.end_col_offset, value.end_col_offset))

    def test_dicts_that_are_not_registries(self):
        cases = {
            "two values": "D = {\n    'a': f,\n    'b': g,\n}\nR = {\n    1: f,\n    2: g,\n    3: h,\n}\n",
            "first on the brace line": "D = {'a': f,\n    'b': g,\n    'c': h,\n}\nR = {\n    1: f,\n    2: g,\n    3: h,\n}\n",
            "a string value": "D = {\n    'a': f,\n    'b': 'text',\n    'c': h,\n}\nR = {\n    1: f,\n    2: g,\n    3: h,\n}\n",
        }
        for label, src in cases.items():
            with self.subTest(label):
                text, _, _ = rewritten(src)
                self.assertIn(ast.unparse(ast.parse(src.split("R =")[0])), text)
                self.assertIn("R = _vorn_r_dict(", text)

    def test_registries_not_visited_are_reported(self):
        # The pass does not enter a subscript's slice nor a conditional's test.
        src = ("R = table[{\n    1: f,\n    2: f,\n    3: f,\n}]\n"
               "S = a if {\n    1: f,\n    2: f,\n    3: f,\n} else b\n")
        _, _, h, path = load(src, run=False)
        self.assertEqual(len(rig.hooks_registry(h)), 6)
        tree = ast.parse(src)
        rig.logs_start()
        rig.hooks_inject(tree, h)
        logs = rig.logs_take()
        self.assertEqual(ast.unparse(tree), ast.unparse(ast.parse(src)))
        self.assertTrue(any(level == "WARNING" and path in text and "(6/6)" in text for level, text in logs), logs)

    def test_registry_shape_without_known_elements(self):
        # Inside a function analysis finds no registry; a module-level one keeps the pass on.
        src = ("R = {\n    1: f,\n    2: f,\n    3: f,\n}\n"
               "def g():\n    return {\n        1: f,\n        2: f,\n        3: f,\n    }\n"
               "T = [{\n    1: f,\n    2: f,\n    3: f,\n}]\n")
        _, _, h, path = load(src, run=False)
        tree = ast.parse(src)
        # Move the function's dict to module level, where analysis did not see it.
        tree.body[2].value.elts[0] = tree.body[1].body[0].value
        rig.logs_start()
        rig.hooks_inject(tree, h)
        logs = rig.logs_take()
        self.assertTrue(ast.unparse(tree.body[-1]).startswith("T = _vorn_r_dict([_vorn_r_dict({1: f, 2: f, 3: f})])"),
                        ast.unparse(tree.body[-1]))
        self.assertEqual(sum("no matching expression" in text for _, text in logs), 3, logs)

    def test_first_statement_fstring_or_bytes(self):
        for first in ("f'{x}'", "b'doc'"):
            with self.subTest(first=first):
                src = first + "\nR = {\n    1: f,\n    2: g,\n    3: h,\n}\n"
                _, tree, _ = rewritten(src)
                self.assertIsInstance(tree.body[0], ast.ImportFrom)

    def test_inserted_import_adds_no_line(self):
        src = "# header\n\ndef f():\n    pass\n\n\nR = {\n    1: f,\n    2: f,\n    3: f,\n}\n"
        self.assertIn("_vorn_r_expr", rewritten(src)[0])
        self.assertEqual(traced_lines(src, rewrite=False), traced_lines(src, rewrite=True))

    def test_rewritten_registry_runs(self):
        m, *_ = load(REGISTRY.replace("X = wrap(", "X = dict("))
        rig.fake_events()
        self.assertIsInstance(m.REGISTRY, rig.VornProxyBase)
        self.assertEqual(m.REGISTRY["a"], m.handler_a)
        self.assertEqual(len(rig.fake_events()), 1)  # the read of element 0
        self.assertEqual(sorted(m.X), ["a", "b", "c"])


if __name__ == "__main__":
    unittest.main()
