"""The standard-library objects the live session fetches once."""
import ast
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
        self.assertEqual(len(rows), 43)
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

    def test_try_row_per_version(self):
        try_row = self.rows[2]
        if sys.version_info < (3, 11):
            self.assertIs(try_row, ast.Try)
            return
        self.assertEqual(try_row, (ast.Try, ast.TryStar))
        for src in ("try:\n    pass\nexcept E:\n    pass\n", "try:\n    pass\nexcept* E:\n    pass\n"):
            self.assertIsInstance(ast.parse(src).body[0], try_row)

    def test_asyncio_task_classes_are_looked_up_when_first_asked_for(self):
        code = """
            import _j4_test
            imported, tasks = _j4_test.session_asyncio_tasks()
            import asyncio.tasks
            print(imported, tasks == (asyncio.tasks._CTask, asyncio.tasks._PyTask))
        """
        r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.stdout.strip(), "False True", r.stderr)

    def test_missing_c_task_warns_once_and_leaves_the_row_empty(self):
        code = """
            import sys
            sys.modules["_asyncio"] = None  # no C accelerator: asyncio.tasks has no _CTask
            import _j4_test
            print(_j4_test.session_asyncio_tasks()[1])
        """
        r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.stdout.strip(), "None", r.stderr)
        warning = ("Importing the asyncio task types failed, an asyncio task step's handle gets its own "
                   "RunContext: AttributeError:")
        self.assertEqual(r.stderr.count(warning), 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
