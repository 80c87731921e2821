"""The standard-library objects the live session fetches once."""
import ast
import asyncio.tasks
import collections
import importlib.machinery
import subprocess
import sys
import textwrap
import unittest

import _j4_test as t


class SessionImportsTest(unittest.TestCase):
    def setUp(self):
        self.rows = t.session_imports()

    def test_rows(self):
        rows = self.rows
        self.assertEqual(len(rows), 44)
        self.assertIs(rows[0], ast.ClassDef)
        self.assertEqual(rows[14:30], (ast.BoolOp, ast.NamedExpr, ast.BinOp, ast.UnaryOp, ast.IfExp,
                                        ast.Compare, ast.Attribute, ast.Subscript, ast.Dict, ast.Set,
                                        ast.List, ast.Tuple, ast.DictComp, ast.ListComp, ast.SetComp,
                                        ast.GeneratorExp))
        self.assertEqual(rows[30:37], (ast.Name, ast.Call, ast.Constant, ast.Store, ast.ImportFrom,
                                        ast.Import, ast.Expr))
        self.assertEqual(len(rows[37]), 14)
        self.assertIn(ast.FunctionDef, rows[37])
        self.assertIn(ast.AsyncFunctionDef, rows[37])
        self.assertNotIn(ast.ClassDef, rows[37])
        self.assertEqual(rows[38:41], (ast.parse, ast.Load, ast.fix_missing_locations))
        self.assertIs(rows[41], collections.defaultdict)
        self.assertEqual(rows[42], (importlib.machinery.ExtensionFileLoader,))
        self.assertEqual(rows[43], (asyncio.tasks._CTask, asyncio.tasks._PyTask))

    def test_try_row_per_version(self):
        try_row = self.rows[2]
        if sys.version_info < (3, 11):
            self.assertIs(try_row, ast.Try)
            return
        self.assertEqual(try_row, (ast.Try, ast.TryStar))
        for src in ("try:\n    pass\nexcept E:\n    pass\n", "try:\n    pass\nexcept* E:\n    pass\n"):
            self.assertIsInstance(ast.parse(src).body[0], try_row)

    def test_missing_c_task_warns_once_and_leaves_the_row_empty(self):
        code = """
            import sys
            sys.modules["_asyncio"] = None  # no C accelerator: asyncio.tasks has no _CTask
            import _j4_test
            print(_j4_test.session_imports()[43])
        """
        r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.stdout.strip(), "None", r.stderr)
        warning = ("Importing the asyncio task types failed, an asyncio task step's handle gets its own "
                   "RunContext: AttributeError:")
        self.assertEqual(r.stderr.count(warning), 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
