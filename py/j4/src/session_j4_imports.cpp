// The live session's import hook and the imports it records (the statement's module, the
// submodules it names, imports of project modules from outside), and the resolution of
// module objects and specs to the session's modules.
#include "j4/session_j4.h"
#include "j4/session_j4_internal.h"

#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "j4/bind/entry.h"
#include "j4/bind/args.h"
#include "j4/bind/gil.h"
#include "j4/bind/internal_error.h"
#include "j4/coverage_session.h"
#include "j4/j4_loader.h"
#include "j4/py_err.h"
#include "live/session_config.h"
#include "pgraph/coverage_hooks.h"
#include "pgraph/deps_collector.h"
#include "pgraph/span_flags.h"
#include "py_source/py_session.h"
#include "run/global_coverage.h"
#include "run/run_context.h"

namespace vorn::j4 {
namespace {

namespace fs = std::filesystem;
using session_detail::hex_of;
using session_detail::kSessionJ4Log;

// The text of a str object; a Python error otherwise.
std::string repr_of(PyObject* obj) {
  // repr() runs the object's own Python code and can fail. The error is cleared and a fixed text
  // returned, so a log call that uses this leaves no Python error pending behind it.
  OwnedRef r = OwnedRef::steal(PyObject_Repr(obj));
  if (!r) {
    PyErr_Clear();
    return "<unrepresentable object>";
  }
  return str_value(r.get()).value_or("<unrepresentable object>");
}

// Resolution by name and by spec both put this result into ModuleInit, so the two paths agree on
// the flags for one name. An empty name gives kModNoImportName, "__main__" gives kModMain and a
// name such as "pkg.mod" gives 0.
uint8_t name_flags(std::string_view name) {
  if (name.empty()) return pgraph::kModNoImportName;
  if (name == "__main__") return pgraph::kModMain;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- import hook and resolution

void SessionJ4::install_hooks(PyObject* import_hook) {
  OwnedRef builtins = OwnedRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) throw InternalError("Cannot import builtins: " + take_py_err_text());
  OwnedRef original = OwnedRef::steal(PyObject_GetAttrString(builtins.get(), "__import__"));
  if (!original) throw InternalError("Cannot read builtins.__import__: " + take_py_err_text());
  // A second install would read the hook itself back as the original, and import_hook would then
  // call itself without end. The field has to be filled before the hook goes into builtins,
  // because import_hook throws while it is empty.
  if (original_import_) throw InternalError("Failed to set original_import");
  original_import_ = std::move(original);
  if (PyObject_SetAttrString(builtins.get(), "__import__", import_hook) != 0)
    throw InternalError("Cannot set builtins.__import__: " + take_py_err_text());
}

// Puts the saved function back but leaves original_import_ set. Code that took a reference to the
// hook earlier can therefore still call it and reach the real import.
void SessionJ4::uninstall_hooks() {
  OwnedRef builtins = OwnedRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) throw InternalError("Cannot import builtins: " + take_py_err_text());
  if (!original_import_) throw InternalError("original_import not set");
  if (PyObject_SetAttrString(builtins.get(), "__import__", original_import_.get()) != 0)
    throw InternalError("Cannot set builtins.__import__: " + take_py_err_text());
}

// The real import runs first, and its failure leaves through check_py before anything is recorded.
// Both recording calls are noexcept and clear their own Python errors, so trouble in tracking does
// not change what the import statement sees.
OwnedRef SessionJ4::import_hook(PyObject* args, PyObject* kwargs) {
  if (!original_import_) throw InternalError("original_import not set");
  OwnedRef result = OwnedRef::steal(check_py(PyObject_Call(original_import_.get(), args, kwargs)));
  // Named submodules only where the statement's own import was one to record.
  if (record_import(result.get())) record_named_submodules(args, kwargs, result.get());
  return result;
}

namespace {

// An argument of `__import__(name, globals, locals, fromlist, level)`, by position or keyword.
PyObject* import_arg(PyObject* args, PyObject* kwargs, Py_ssize_t pos, const char* key) {
  // The position is tried first, then the keyword. For `__import__("a.b", fromlist=["c"])` the
  // tuple has one item, so position 3 is past its end and the list comes from kwargs. The result
  // is a borrowed reference, or null when the argument was not passed.
  if (args != nullptr && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > pos) return PyTuple_GET_ITEM(args, pos);
  if (kwargs != nullptr && PyDict_Check(kwargs)) return PyDict_GetItemString(kwargs, key);
  return nullptr;
}

// sys.modules[name] when it is a module; borrowed.
PyObject* loaded_module(PyObject* name) {
  // This looks in sys.modules and imports nothing. For `from pkg import func` there is normally no
  // entry "pkg.func", so a plain function gives null and is not mistaken for a submodule. A None
  // entry, which Python uses to block an import, fails the module check too.
  PyObject* m = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
  if (m == nullptr) PyErr_Clear();
  return m != nullptr && PyModule_Check(m) ? m : nullptr;
}

}  // namespace

// `__import__` hands back the top-level package for `import a.b.c` and the package for `from
// pkg import sub`: the statement ran the submodule's import too, and a change breaking that
// import breaks the importer's. An already loaded submodule gets no import of its own to record.
// Called only where `record_import` recorded the statement itself.
void SessionJ4::record_named_submodules(PyObject* args, PyObject* kwargs, PyObject* result) noexcept {
  try {
    if (result == nullptr || !PyModule_Check(result)) return;
    PyObject* fromlist = import_arg(args, kwargs, 3, "fromlist");
    // None and an empty tuple both count as no fromlist. PyObject_IsTrue returns -1 on an error,
    // hence the comparison with 1; the error it may have set is cleared on the next line.
    const bool has_fromlist = fromlist != nullptr && fromlist != Py_None && PyObject_IsTrue(fromlist) == 1;
    PyErr_Clear();
    if (!has_fromlist) {
      PyObject* name = import_arg(args, kwargs, 0, "name");
      PyObject* level = import_arg(args, kwargs, 4, "level");
      // A missing level means 0, the default of `__import__`. The name of a relative import is no
      // key of sys.modules, so it is left out. A name without a dot is left out as well: its
      // module is the result, which the hook has already recorded. `import a.b.c` goes on to look
      // up "a.b.c".
      const bool absolute = level == nullptr || (PyLong_Check(level) && PyLong_AsLong(level) == 0);
      PyErr_Clear();
      if (name == nullptr || !absolute || !PyUnicode_Check(name) || PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), 1) < 0)
        return;
      if (PyObject* m = loaded_module(name)) record_import(m);
      return;
    }
    // The package's own name is used, not the statement's: for `from . import sub` inside pkg the
    // name argument is empty, while the result is pkg, and the key must become "pkg.sub".
    OwnedRef pkg_name = OwnedRef::steal(PyObject_GetAttrString(result, "__name__"));
    if (!pkg_name || !PyUnicode_Check(pkg_name.get())) {
      PyErr_Clear();
      return;
    }
    OwnedRef names = OwnedRef::steal(PySequence_Fast(fromlist, "fromlist"));
    if (!names) {
      PyErr_Clear();
      return;
    }
    // The %U format takes str objects only, so the child is checked here and the package name
    // above. A child that fails is skipped and its error cleared, which lets the names after it
    // still be recorded.
    auto record_child = [&](PyObject* child) {
      if (!PyUnicode_Check(child)) return;
      OwnedRef full = OwnedRef::steal(PyUnicode_FromFormat("%U.%U", pkg_name.get(), child));
      if (!full) {
        PyErr_Clear();
        return;
      }
      if (PyObject* m = loaded_module(full.get())) record_import(m);
    };
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names.get()); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(names.get(), i);
      if (PyUnicode_Check(item) && PyUnicode_CompareWithASCIIString(item, "*") == 0) {
        // A star import of a package imports the submodules its `__all__` names.
        OwnedRef all = OwnedRef::steal(PyObject_GetAttrString(result, "__all__"));
        // A package without a usable `__all__` adds nothing for the star, and the loop moves on to
        // the next name in the fromlist.
        OwnedRef seq = all ? OwnedRef::steal(PySequence_Fast(all.get(), "__all__")) : OwnedRef();
        if (!seq) {
          PyErr_Clear();
          continue;
        }
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(seq.get()); ++j)
          record_child(PySequence_Fast_GET_ITEM(seq.get(), j));
      } else {
        record_child(item);
      }
    }
  } catch (...) {
    PyErr_Clear();
  }
}

// Records up to two edges for one import: one from an outside module whose body is running, and
// one from the module of the running initializer. The result tells whether the import was one to
// record, not whether an edge was added, so it stays true when resolution fails and the hook still
// looks at the named submodules.
bool SessionJ4::record_import(PyObject* module) noexcept {
  bool recording = false;
  try {
    std::shared_ptr<run::RunContext> rc = run::RunContext::current();
    pgraph::CodeUnit* initer = rc->initer_unit();
    // An import inside a function, with no initializer running, ends here: no module's load
    // depends on it.
    if (initer == nullptr && !in_module_body()) return false;
    recording = true;
    py_source::PyModuleRef target = resolve_module_from_py(module);
    if (target.is_source()) {
      // This has its own try block so that a failure to record the outside edge does not skip the
      // initializer's edge below.
      try {
        record_outside_import(target);
      } catch (...) {
        PyErr_Clear();
      }
    }
    if (initer == nullptr) return true;
    // The lock is taken after resolution, which takes it for itself and reads Python attributes
    // without it.
    py_source::PySessionLock::Guard g = lock();
    py_source::PySession* owner = target.is_source() ? target.as_source()->session : target.as_binary()->session;
    pgraph::SourceModuleCore* from = initer->module;
    if (owner == nullptr || from == nullptr || from->inner == nullptr) return true;
    owner->live->pgraph.add_import(*from->inner, target.core());
  } catch (...) {
    PyErr_Clear();
  }
  return recording;
}

// The importing code is a module body ("<module>"): the frame of the import statement, since
// the hook is a C function and pushes no frame of its own.
bool SessionJ4::in_module_body() {
  PyFrameObject* frame = PyEval_GetFrame();
  if (frame == nullptr) return false;
  // PyFrame_GetCode returns a new reference, released below, while the frame is borrowed. A
  // function's code carries the function's name and a class body's the class name, so an import
  // inside `class A:` does not count as the module body.
  PyCodeObject* code = PyFrame_GetCode(frame);
  const bool body = PyUnicode_CompareWithASCIIString(code->co_name, "<module>") == 0;
  Py_DECREF(code);
  return body;
}

// A module outside the project whose body imports a project module (a test helper running
// `import pkg`) reads it with code no probe sees: the edge from that module lets a change of
// the project module reach whatever imports the helper.
void SessionJ4::record_outside_import(const py_source::PyModuleRef& target) {
  // Checked again because record_import also comes here when an initializer is running, and the
  // import may then sit in a function that the initializer called.
  if (!in_module_body()) return;
  PyObject* globals = PyEval_GetGlobals();
  if (globals == nullptr || !PyDict_Check(globals)) return;
  PyObject* name = PyDict_GetItemString(globals, "__name__");
  if (name == nullptr) return;
  PyObject* importer = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
  if (importer == nullptr) return;
  // Resolving the importer reads its attributes, which can run Python code that removes it from
  // sys.modules. The borrowed reference is made an owned one so the object survives that.
  OwnedRef keep = OwnedRef::borrow(importer);
  py_source::PyModuleRef from = resolve_module_from_py(importer);
  // A source importer gets no edge here; record_import adds one from the initializer's module when
  // there is one.
  if (from.is_source()) return;
  log::debug(kSessionJ4Log, "Project module {} imported by the body of {}, outside the project", target.core().name,
             from.core().name);
  py_source::PySessionLock::Guard g = lock();
  py_source::PySession* owner = target.as_source()->session;
  if (owner == nullptr || &from.core() == &target.core()) return;
  owner->live->pgraph.add_import(from.core(), target.core());
}

void SessionJ4::mark_preloaded(const std::vector<u128>& module_hashes) {
  py_source::PySessionLock::Guard g = lock();
  std::vector<pgraph::SourceModuleCore*> modules;
  std::vector<std::string_view> names;
  for (u128 h : module_hashes) {
    py_source::PySourceModule* m = g->get_source_module_by_hash(module_hash_of(h));
    // Hashes the session does not know are skipped. When none is known, the function returns
    // without a warning or a mark.
    if (m == nullptr) continue;
    modules.push_back(&m->core());
    names.push_back(m->name());
  }
  if (modules.empty()) return;
  log::warn(kSessionJ4Log,
            "Project modules imported before the session started, instrumented in place: {}. Their import-time code "
            "ran unrecorded, so a change to a function of one of them reaches the import-time code of all",
            fmt::join(names, ", "));
  // The coverage lock is taken while the session lock is held, in the same order as in
  // start_module_load and finish_module_load. Taking them the other way round could deadlock with
  // those.
  auto cov = run::GlobalCoverage::instance().lock_coverage();
  pgraph::assume_unrecorded_import_calls(modules, g->arena());
}

// Every failure answers false and leaves no Python error pending. Extension modules are refused
// first, by their loader; after that the origin's path decides.
bool SessionJ4::should_instrument(PyObject* spec) noexcept {
  try {
    if (OwnedRef loader = attr_or_null(spec, "loader")) {
      int r = PyObject_IsInstance(loader.get(), imports_.extension_loaders.get());
      if (r > 0) return false;
      if (r < 0) PyErr_Clear();
    }
    OwnedRef origin = attr_or_null(spec, "origin");
    if (!origin) return false;
    // Origins such as "built-in" or "frozen" are not absolute paths and are refused before the
    // session is asked.
    auto decide = [&](PyObject* text) {
      std::optional<std::string> s = str_value(text);
      if (!s || !fs::path(*s).is_absolute()) return false;
      py_source::PySessionLock::Guard g = lock();
      return g->should_instrument_path(*s);
    };
    if (PyUnicode_Check(origin.get())) return decide(origin.get());
    // An origin that is not a str may be a sequence of paths. Its first str item decides alone:
    // for (None, "/p/a.py", "/q/b.py") the answer is the one for /p/a.py.
    OwnedRef it = OwnedRef::steal(PyObject_GetIter(origin.get()));
    if (!it) {
      PyErr_Clear();
      return false;
    }
    for (;;) {
      OwnedRef item = OwnedRef::steal(PyIter_Next(it.get()));
      if (!item) {
        // PyIter_Next returns null both at the end and on an error. Either way no str was found,
        // so the answer is false once a pending error is cleared.
        if (PyErr_Occurred()) {
          if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            return false;
          }
          PyErr_Clear();
        }
        return false;
      }
      if (PyUnicode_Check(item.get())) return decide(item.get());
    }
  } catch (...) {
    PyErr_Clear();
    return false;
  }
}

void SessionJ4::register_package(std::string_view name, const fs::path& path) {
  std::optional<live::Error> err;
  {
    py_source::PySessionLock::Guard g = lock();
    err = g->register_package(name, path);
  }
  // Thrown after the guard's block has closed, so the session lock is not held while the error
  // travels up.
  if (err) throw live::SessionError::other(*err);
}

// Resolves an object once and keeps the outcome under its address, success or failure. After a
// failure the first caller gets the original error and later callers get the "(cached)"
// ImportError, without another attempt.
py_source::PyModuleRef SessionJ4::resolve_module_from_py(PyObject* obj) {
  {
    // The flag is up only around the insertion below. A call that arrives during it gets an
    // InternalError and does not touch the map in the middle of a change.
    if (module_cache_busy_) throw InternalError("module_cache is in use");
    auto it = module_cache_.find(obj);
    if (it != module_cache_.end()) {
      if (it->second.module) return *it->second.module;
      raise_py(PyExc_ImportError, "Module cannot be resolved (cached)");
    }
  }
  std::optional<py_source::PyModuleRef> result;
  OwnedRef error_type, error_value, error_tb;
  try {
    if (OwnedRef spec = attr_or_null(obj, "__spec__")) {
      result = resolve_module_from_spec(spec.get());
    } else if (OwnedRef name_obj = attr_or_null(obj, "__name__"); name_obj && str_value(name_obj.get())) {
      std::string name = *str_value(name_obj.get());
      py_source::ModuleResult r = [&] {
        py_source::PySessionLock::Guard g = lock();
        return g->get_module_by_name(pgraph::ModuleInit{name, g->live->root_env, name_flags(name)});
      }();
      if (const auto* e = std::get_if<live::ModuleError>(&r)) {
        log::warn(kSessionJ4Log, "Cannot resolve live python module by name {}: {}", repr_of(obj), e->text());
        raise_py(PyExc_ImportError, e->text());
      }
      result = std::get<py_source::PyModuleRef>(r);
    } else {
      if (PyModule_Check(obj))
        log::error(kSessionJ4Log, "Module does not have __spec__ or __name__, cannot resolve: {}", repr_of(obj));
      else
        log::debug(kSessionJ4Log, "Imported object is not a module, cannot resolve: {}", repr_of(obj));
      raise_py(PyExc_ImportError, "vorn: Module does not have __spec__ or __name__, cannot resolve");
    }
  } catch (const PyErrAlreadySet&) {
    // Cached as a failure below, then raised again.
  }
  // The entry holds the object: its address cannot go to another object while cached.
  module_cache_busy_ = true;
  // Resolution can run Python code that resolves the same object again, so an entry may exist by
  // now. That is why the map is searched afresh here and an existing entry is overwritten.
  module_cache_.insert_or_assign(obj, CachedModule{OwnedRef::borrow(obj), result});
  module_cache_busy_ = false;
  // The Python error raised in the try block is still pending, so throwing the marker is enough to
  // report it. Exceptions of other types were not caught above: they pass out and leave no cache
  // entry.
  if (!result) throw PyErrAlreadySet();
  return *result;
}

py_source::PyModuleRef SessionJ4::resolve_module_from_spec(PyObject* spec) {
  OwnedRef origin_obj = attr_of(spec, "origin");
  // Accepts str, bytes and path-like objects; another type gives a TypeError. All reads of the
  // spec are done before the lock is taken, since they may run Python code.
  OwnedRef fspath = OwnedRef::steal(check_py(PyOS_FSPath(origin_obj.get())));
  OwnedRef bytes;
  if (!PyUnicode_FSConverter(fspath.get(), &bytes)) throw PyErrAlreadySet();
  fs::path origin(std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))));
  OwnedRef name_obj = attr_of(spec, "name");
  std::string name = utf8_text(name_obj.get());

  py_source::PySessionLock::Guard g = lock();
  const pgraph::ModuleInit init{name, g->live->root_env, name_flags(name)};
  // A shared library is looked up by its import name first; if that fails, the lookup by path
  // below still gets its turn. Only the last suffix counts, so
  // "_fast.cpython-312-x86_64-linux-gnu.so" matches.
  if (origin.extension() == ".so") {
    py_source::ModuleResult r = g->get_module_by_name(init);
    if (const auto* m = std::get_if<py_source::PyModuleRef>(&r)) {
      lpath::LogicalPath lp = m->core().logical_path();
      if (lp.root->is_project())
        log::debug(kSessionJ4Log, "Resolved project binary module {} to module {} [{}]", origin.native(), name, lp.display());
      return *m;
    }
  }
  py_source::ModuleResult r = g->get_module_by_spec(origin, init);
  if (const auto* e = std::get_if<live::ModuleError>(&r)) raise_py(PyExc_ImportError, e->text());
  return std::get<py_source::PyModuleRef>(r);
}

// The lock covers only the lookup. The caller uses the returned reference after it is released, so
// the module has to stay alive in the session for that long.
py_source::PySourceModule& SessionJ4::get_module_by_hash(u128 module_hash) {
  py_source::PySourceModule* m = nullptr;
  {
    py_source::PySessionLock::Guard g = lock();
    m = g->get_source_module_by_hash(module_hash_of(module_hash));
  }
  if (m == nullptr) raise_py(PyExc_ImportError, "no source module with hash=" + hex_of(module_hash));
  return *m;
}

}  // namespace vorn::j4
