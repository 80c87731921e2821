"""File hooks inside the interpreter: a non-main worker's sqlite3 database, opened by a
module imported after the hooks were installed, is the worker's own copy."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

# Runs in a child interpreter: the hooks stay installed for the life of a process.
WORKER = textwrap.dedent("""
    import os, sys
    import _vorn_j4_rig as rig
    d = sys.argv[1]
    assert rig.fs_installed_count() is None
    rig.isolate_path(d + "/*.db")
    rig.share_path(d + "/*.db-journal")
    assert rig.fs_installed_count() > 0
    rig.fs_set_task(3, False)
    import sqlite3  # loaded after installation
    con = sqlite3.connect(os.path.join(d, "app.db"))
    con.execute("create table t(x)")
    con.execute("insert into t values (1)")
    con.commit()
    con.close()
    print(rig.fs_take_violations())
""")


class SqliteInAWorker(unittest.TestCase):
    def test_connect_after_installation_writes_the_workers_copy(self):
        with tempfile.TemporaryDirectory() as d:
            r = subprocess.run([sys.executable, "-c", WORKER, d], capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.strip(), "[]")
            self.assertTrue(os.path.exists(os.path.join(d, "jw03_app.db")))
            self.assertFalse(os.path.exists(os.path.join(d, "app.db")))

    def test_bad_patterns_are_value_errors(self):
        import _vorn_j4_rig as rig

        cases = [
            ("data/*.db", "path policy pattern must be absolute: data/*.db"),
            ("", "path policy pattern must be absolute: "),
            ("/d/[x", 'bad path pattern "/d/[x": unclosed character class at position 3'),
        ]
        for pattern, message in cases:
            with self.subTest(pattern=pattern):
                with self.assertRaises(ValueError) as cm:
                    rig.isolate_path(pattern)
                self.assertEqual(str(cm.exception), message)
        with self.assertRaises(TypeError) as cm:
            rig.share_path(pattern=b"/x")
        self.assertIn("pattern", str(cm.exception))


if __name__ == "__main__":
    unittest.main()
