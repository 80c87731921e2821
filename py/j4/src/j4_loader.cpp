/*
 * Loads modules through the running interpreter and records them in the engine's Python session. A
 * load takes the module from the captured modules dict or imports it, works out a path from its
 * spec, finds or creates the session's module, then copies the namespace's names into its symbol
 * table. Python errors travel as C++ exceptions inside the class and turn into a session error at
 * `load_module`. Origin lookup asks the finders on `sys.meta_path` and imports nothing under the
 * requested name. The entry points called by the engine take the interpreter lock themselves,
 * while `lock_py_session` settles the order between that lock and the session's.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "j4/bind/args.h"
#include "j4/bind/gil.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/ref.h"
#include "j4/j4_loader.h"
#include "j4/py_err.h"
#include "lpath/logical_root.h"
#include "py_source/py_session.h"

namespace vorn::j4 {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kJ4LoaderLog = "j4::loader";

// The first entry of a non-empty sequence of str (a list, or a namespace package's path), or
// none, with no error left set.
std::optional<std::string> first_str_of(PyObject* seq_obj) {
  // A str is a sequence too: without this test "/srv/pkg" would give "/" as its first entry.
  if (seq_obj == nullptr || seq_obj == Py_None || PyUnicode_Check(seq_obj)) return std::nullopt;
  OwnedRef seq = OwnedRef::steal(PySequence_Fast(seq_obj, ""));
  if (!seq) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  if (n == 0) return std::nullopt;
  // One entry that is not a str refuses the whole sequence, even though just the first is
  // returned.
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!PyUnicode_Check(PySequence_Fast_GET_ITEM(seq.get(), i))) return std::nullopt;
  return str_value(PySequence_Fast_GET_ITEM(seq.get(), 0));
}

// The pending Python error as the session's error.
py_source::LoadResult py_error() { return live::Error::message(from_py_err(take_py_exc()).what()); }

class J4Loader final : public py_source::PyBinaryLoader {
 public:
  explicit J4Loader(OwnedRef modules) : modules_(std::move(modules)) {}

  py_source::LoadResult load_module(py_source::PySession& session, std::string_view name) override {
    GilGuard gil;
    try {
      // Only a pending Python error becomes a load result here; an `InternalError`, such as the
      // one from `copy_names`, passes through to the caller.
      return load(session, name);
    } catch (const PyErrAlreadySet&) {
      return py_error();
    }
  }

  std::optional<fs::path> find_module_origin(py_source::PySession&, std::string_view name,
                                             const fs::path& parent_dir) override {
    GilGuard gil;
    std::optional<fs::path> origin = find_origin(name, parent_dir);
    // `find_origin` may return none with a Python error pending, and the optional result cannot
    // carry it. Clearing it here keeps it from surfacing in a later, unrelated call.
    PyErr_Clear();
    return origin;
  }

  void print_stack() override {
    GilGuard gil;
    OwnedRef tb = OwnedRef::steal(PyImport_ImportModule("traceback"));
    OwnedRef r = tb ? OwnedRef::steal(PyObject_CallMethod(tb.get(), "print_stack", nullptr)) : OwnedRef();
    // Printing is best effort: a failed import of `traceback` and a failed call both end here with
    // the error dropped.
    if (!r) PyErr_Clear();
  }

 private:
  py_source::LoadResult load(py_source::PySession& session, std::string_view name) {
    auto started = std::chrono::steady_clock::now();
    OwnedRef py_name = OwnedRef::steal(check_py(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
    // A hit skips the import, so no module code runs. A missing key gives null without an error,
    // which is why a null result needs the `PyErr_Occurred` test before importing.
    OwnedRef module = OwnedRef::borrow(PyDict_GetItemWithError(modules_.get(), py_name.get()));
    if (!module) {
      if (PyErr_Occurred()) throw PyErrAlreadySet();
      // For a dotted name such as "a.b" this returns the submodule `a.b`, not the top package as a
      // bare `__import__` would.
      module = OwnedRef::steal(check_py(PyImport_Import(py_name.get())));
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (ms > 100) log::warn(kJ4LoaderLog, "Python import took {}ms: {}", ms, name);

    OwnedRef spec = attr_or_null(module.get(), "__spec__");
    bool has_spec = spec && spec.get() != Py_None;
    std::optional<std::string> origin;
    if (has_spec) origin = str_value(attr_or_null(spec.get(), "origin").get());
    std::string origin_text = origin.value_or("");

    // A null placeholder: both branches below assign a real module before it is read.
    py_source::PyModuleRef result{static_cast<py_source::PySourceModule*>(nullptr)};
    if (std::optional<py_source::PyModuleRef> known = session.find_module(name)) {
      if (known->is_source())
        log::warn(kJ4LoaderLog, "Binary module loaded as source file: {}: {}", name, known->core().logical_path().display());
      else
        log::debug(kJ4LoaderLog, "Imported existing live python module: {}, origin={}", name, origin_text);
      result = *known;
    } else {
      const pgraph::ModuleInit init{name, session.live->root_env,
                                    static_cast<uint8_t>(name.empty() ? pgraph::kModNoImportName : 0)};
      bool abs_origin = origin && fs::path(*origin).is_absolute();
      // The logical path's text must outlive the lookups below.
      std::string located = std::string(name);
      lpath::LogicalPath path{lpath::LogicalRootRegistry::get().named_root(), located};
      // An absolute origin is a file and is resolved as such. Other origins, such as "built-in" or
      // the None of a namespace package, fall through to the first search directory; if there is
      // none, the path stays the module's name under the named root.
      if (abs_origin) {
        located = *origin;
        path = session.workspace().resolve_path(located);
      } else if (has_spec) {
        std::optional<std::string> first =
            first_str_of(attr_or_null(spec.get(), "submodule_search_locations").get());
        if (!first) first = first_str_of(attr_or_null(module.get(), "__path__").get());
        if (first) {
          located = *first;
          path = session.workspace().resolve_path(located);
        }
      }
      // A file inside the project goes through the session's lookup by path instead of being
      // registered as binary. Its failure is raised as an ImportError, which `load_module` turns
      // back into the session's error.
      if (abs_origin && path.root->is_project()) {
        py_source::ModuleResult r = session.get_module_by_path(path, init);
        if (const auto* e = std::get_if<live::ModuleError>(&r)) {
          PyErr_SetString(PyExc_ImportError, e->text().c_str());
          throw PyErrAlreadySet();
        }
        result = std::get<py_source::PyModuleRef>(r);
      } else {
        log::debug(kJ4LoaderLog, "Imported new live python module: {}, origin={}", name, origin_text);
        result = session.create_binary_module(init, path, std::nullopt, std::nullopt);
      }
    }

    // `sys.modules` may hold any object, so neither the presence nor the type of `__dict__` can be
    // assumed.
    OwnedRef dict = attr_of(module.get(), "__dict__");
    if (!PyDict_Check(dict.get())) {
      PyErr_Format(PyExc_TypeError, "module %s has a __dict__ that is not a dict", std::string(name).c_str());
      throw PyErrAlreadySet();
    }
    // Runs for modules the session already knew as well, so names added to the namespace since
    // then get their symbols.
    copy_names(session, result.core().symtable, dict.get());
    return result;
  }

  // Adds a symbol per str key and flags the names of the last `__all__` list.
  static void copy_names(py_source::PySession& session, pgraph::ScopeCore& table, PyObject* dict) {
    std::vector<std::string> all;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    // `PyDict_Next` must not run over a dict that is resized meanwhile; this size is what the
    // check after `names_of` compares with.
    Py_ssize_t size = PyDict_Size(dict);
    while (PyDict_Next(dict, &pos, &key, &value)) {
      std::optional<std::string> k = str_value(key);
      if (!k) continue;
      // A symbol that exists is kept, so a repeated load neither replaces nor doubles it.
      if (!table.defs.contains(*k)) table.defs.insert(&pgraph::SymbolCore::create(session.arena(), *k));
      if (*k == "__all__") {
        // Reading `__all__` can run Python code that rebinds the entry; the dict's reference alone
        // would not keep the value alive.
        OwnedRef keep = OwnedRef::borrow(value);
        all = names_of(value);
        if (PyDict_Size(dict) != size) throw InternalError("module dict changed while its names were copied");
      }
    }
    // Flags are set after the loop because `__all__` may come before the names it lists. A listed
    // name without a symbol is skipped.
    for (const std::string& n : all)
      if (pgraph::SymbolCore* const* sym = table.defs.get(n)) (*sym)->flags |= pgraph::kSymbolInAll;
  }

  // A sequence of str; a single str is refused.
  static std::vector<std::string> names_of(PyObject* value) {
    // Without the refusal, "ab" would pass as the two names "a" and "b".
    if (PyUnicode_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "__all__ is a str, not a list of names");
      throw PyErrAlreadySet();
    }
    OwnedRef seq = OwnedRef::steal(check_py(PySequence_Fast(value, "__all__ is not a sequence")));
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
      std::optional<std::string> s = str_value(item);
      if (!s) {
        // A conversion error that is already pending is kept; the general message is set only when
        // there is none.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "__all__ holds a name that is not a str");
        throw PyErrAlreadySet();
      }
      out.push_back(std::move(*s));
    }
    return out;
  }

  std::optional<fs::path> find_origin(std::string_view name, const fs::path& parent_dir) {
    OwnedRef sys = OwnedRef::steal(PyImport_ImportModule("sys"));
    if (!sys) return std::nullopt;
    OwnedRef meta_path = attr_or_null(sys.get(), "meta_path");
    if (!meta_path) return std::nullopt;
    OwnedRef py_name = OwnedRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!py_name) return std::nullopt;
    OwnedRef search;
    // With None as the search path the standard path finder uses `sys.path`, which suits a
    // top-level name; a submodule is searched in its parent's directory alone.
    if (parent_dir.empty()) {
      search = OwnedRef::borrow(Py_None);
    } else {
      const std::string& p = parent_dir.native();
      // Bytes that are not valid UTF-8 become replacement characters, so an odd directory name
      // does not end the lookup.
      OwnedRef dir = OwnedRef::steal(PyUnicode_DecodeUTF8(p.data(), static_cast<Py_ssize_t>(p.size()), "replace"));
      if (!dir) return std::nullopt;
      search = OwnedRef::steal(PyList_New(1));
      if (!search) return std::nullopt;
      // `PyList_SET_ITEM` takes over the reference, hence the release.
      PyList_SET_ITEM(search.get(), 0, dir.release());
    }
    OwnedRef it = OwnedRef::steal(PyObject_GetIter(meta_path.get()));
    if (!it) return std::nullopt;
    // Null means either the end or an error in the iterator; the caller clears the latter.
    while (OwnedRef finder = OwnedRef::steal(PyIter_Next(it.get()))) {
      OwnedRef spec = OwnedRef::steal(
          PyObject_CallMethod(finder.get(), "find_spec", "OOO", py_name.get(), search.get(), Py_None));
      // A finder that raises or has no `find_spec` is passed over, and the next one is asked.
      if (!spec) {
        PyErr_Clear();
        continue;
      }
      if (spec.get() == Py_None) continue;
      std::optional<std::string> origin = str_value(attr_or_null(spec.get(), "origin").get());
      // A spec without a usable origin does not end the search either.
      if (origin && !origin->empty()) return fs::path(*origin);
    }
    return std::nullopt;
  }

  OwnedRef modules_;  // sys.modules, as captured
};

}  // namespace

py_source::PySessionLock::Guard lock_py_session(const py_source::PySessionRef& session) {
  // An uncontended lock is taken without giving up the interpreter lock, so no other Python thread
  // gets to run in between.
  if (std::optional<py_source::PySessionLock::Guard> g = session.try_lock()) return std::move(*g);
  if (!holds_gil()) return session.lock();
  // The guard is built before `release` is destroyed, so the thread waits for the interpreter lock
  // while holding the session lock. That is the same order the engine uses, so the two cannot
  // block each other.
  GilRelease release;
  return session.lock();
}

std::shared_ptr<py_source::PyBinaryLoader> new_live_loader() {
  OwnedRef sys = OwnedRef::steal(PyImport_ImportModule("sys"));
  if (!sys) throw InternalError("Cannot import sys: " + take_py_err_text());
  OwnedRef modules = OwnedRef::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) throw InternalError("Cannot read sys.modules: " + take_py_err_text());
  if (!PyDict_Check(modules.get())) throw InternalError("sys.modules is not a dict");
  // The loader keeps this dict object: later entries are seen, but rebinding `sys.modules` to
  // another dict is not.
  return std::make_shared<J4Loader>(std::move(modules));
}

}  // namespace vorn::j4
