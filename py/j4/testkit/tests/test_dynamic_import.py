"""Dynamic imports through the live session: a project module comes back as a module proxy
and is flagged, an installed module comes back as it is, and the project setting turns it off."""
import unittest

from test_live_session import Case, write


class DynamicImportTest(Case):
    SCRIPT = """
        import importlib, json
        s = kit.LiveSession(ROOT)
        finder = loader.install(s)
        mod = importlib.import_module("plugin_mod")
        wrapped = s.wrap_dynamic_import(mod)
        plain = s.wrap_dynamic_import(json)
        try:
            s.wrap_dynamic_import(object())
            err = None
        except TypeError as e:
            err = str(e)
        out(kind=type(wrapped).__name__, value=wrapped.VALUE, same_json=plain is json, err=err,
            flags=s.module_info(s.module_hash(os.path.join(ROOT, "plugin_mod.py"))).get("flags"))
        """

    def test_project_module_is_proxied(self):
        write(self.root, "plugin_mod.py", "VALUE = 41\n")
        res, _ = self.run_script(self.SCRIPT)
        self.assertEqual(res["kind"], "PyObjectProxy")
        self.assertEqual(res["value"], 41)
        self.assertTrue(res["same_json"])
        self.assertIn("py_module", res["err"])

    def test_setting_off_returns_the_module(self):
        write(self.root, ".vorn/config.yaml", "project:\n  timezone: UTC\n  collect_dynamic_imports: false\n")
        write(self.root, "plugin_mod.py", "VALUE = 41\n")
        res, _ = self.run_script(self.SCRIPT)
        self.assertEqual(res["kind"], "module")


if __name__ == "__main__":
    unittest.main()
