// A hook session over fixture modules: each text is written into a project directory and
// analysed by a Python session of source analysis (units, live symbols, registry elements);
// instantiations are recorded as texts the tests read back.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "env/ci_meta.h"
#include "env/workspace.h"
#include "j4/ast_nodes.h"
#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/classes_j4.h"
#include "j4/hook_session.h"
#include "j4/imports.h"
#include "live/file_module.h"
#include "live/session.h"
#include "lpath/logical_root.h"
#include "py_source/py_session.h"
#include "../empty_binaries.h"
#include "rig_hooks.h"

namespace vorn::j4::rig {
namespace {

namespace fs = std::filesystem;

using testing::EmptyBinaries;

// Hook session over one project directory. Fixture files go to disk through write(), the Python
// session analyses them, and the class hooks reach the results by module hash through the
// overrides. The public switches and the recorded list are what the hooks_ functions work on.
class RigHookSession final : public HookSession {
 public:
  // Without a project directory, a temporary one is made (and removed at the end).
  RigHookSession(CtorInstrumentor ctor, std::optional<fs::path> project)
      : imports_(SessionImports::create()), defs_(InjectorDefs::create()), ctor_(ctor) {
    if (project) {
      // canonical() resolves symbolic links and throws when the directory does not exist, so dir_
      // is an absolute, link-free path in both branches.
      dir_ = fs::canonical(*project);
    } else {
      std::string tmpl = (fs::temp_directory_path() / "vorn-rig-hooks-XXXXXX").string();
      // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer
      // and tmpl holds the real name afterwards.
      if (::mkdtemp(tmpl.data()) == nullptr) throw InternalError("mkdtemp failed");
      dir_ = fs::canonical(tmpl);
      // Set for the temporary directory alone, so the destructor leaves a directory given by the
      // caller in place.
      own_dir_ = true;
    }
    lpath::LogicalRootRegistry::init();
    // write() builds on dir_, so this has to follow the choice of directory, and it comes before
    // the workspace is created over that directory.
    write(".vorn/config.yaml", "project:\n  timezone: UTC\n");
    workspace_ = std::make_unique<env::Workspace>(env::Workspace::create(dir_, env::CiMeta{}));
    py_source::PySessionConfig cfg;
    cfg.venv.dir = "/usr";
    cfg.venv.last_import_dirs = {dir_};
    cfg.venv.bin_exts = {"so"};
    session_ = py_source::PySession::create(py_source::PySessionContext{live::SessionContext{"", {}, nullptr, false, false},
                                                          std::move(cfg), std::make_shared<EmptyBinaries>(),
                                                          workspace_.get()});
  }
  ~RigHookSession() override {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (own_dir_) fs::remove_all(dir_, ec);
  }

  // Analyses `text` as the project file `rel`; the module's hash and its path.
  std::pair<u128, std::string> add_module(const std::string& rel, const std::string& text) {
    write(rel, text);
    return analyse((dir_ / rel).native());
  }

  // Analyses a file of the project in place.
  std::pair<u128, std::string> analyse(const std::string& abs) {
    // A deque does not move its elements on push_back, so views into earlier paths stay valid. In
    // a vector, growth would move the strings, and short ones keep their characters inside the
    // string object.
    abs_keep_.push_back(abs);
    py_source::ModuleResult r = session_->get_module_by_path(workspace_->resolve_path(abs_keep_.back()), std::nullopt);
    // The result is either an error or a module reference. A module reference without a Python
    // source yields null below, and both cases end as InternalError.
    if (const auto* e = std::get_if<live::ModuleError>(&r)) throw InternalError("analysis failed: " + e->text());
    py_source::PySourceModule* m = std::get<py_source::PyModuleRef>(r).as_source();
    if (m == nullptr) throw InternalError("not a source module: " + abs);
    return {module_hash_value(m->core().inner->hash), m->file->source.path().string()};
  }

  const SessionImports& imports() const override { return imports_; }
  const InjectorDefs& injector_defs() const override { return defs_; }
  bool detect_new_overrides() const override { return detect; }
  bool hires_registry_tracking() const override { return hires; }

  live::FileModule& module_by_hash(u128 hash) override {
    pgraph::ModuleHash h;
    // The hash is stored with its highest byte first: the lowest byte goes to bytes[15]. For
    // 0x0102, bytes[15] is 0x02, bytes[14] is 0x01 and the rest are 0. This must stay the inverse
    // of module_hash_value, which produced the number in analyse().
    for (size_t i = 0; i < 16; ++i) h.bytes[15 - i] = static_cast<uint8_t>(hash >> (8 * i));
    py_source::PySourceModule* m = session_->get_source_module_by_hash(h);
    if (m == nullptr) {
      // The Python error is set before the throw, since PyErrAlreadySet only signals that one is
      // pending.
      PyErr_Format(PyExc_ImportError, "No module found for hash %s", h.display().c_str());
      throw PyErrAlreadySet();
    }
    return *m->file;
  }

  ClassSymbol class_symbol(live::FileModule& module, pgraph::SymbolCore* symbol) override {
    // Held across the symbol lookup and the reads of its scope.
    std::lock_guard lock(session_lock_);
    auto it = module.session->symbols.find(symbol);
    if (it == module.session->symbols.end()) return ClassSymbol::Missing;
    const live::Scope* body = it->second->child_scope;
    // A symbol that has no scope of its own counts as NotClass, the same as one whose scope is of
    // another kind; the null test must come first.
    if (body == nullptr || body->kind != live::kScopeClass) return ClassSymbol::NotClass;
    return body->is_test ? ClassSymbol::TestScope : ClassSymbol::Class;
  }

  OwnedRef instrument_ctor(live::FileModule& module, pgraph::CodeUnit* unit, PyObject* code) override {
    // Passes the module's source along, so that the instrumentor can turn offsets into lines.
    return ctor_(code, unit, &module.source);
  }

  void record_instantiation(pgraph::CodeUnit* unit) override {
    // With the collector switched off the instantiation is dropped, not kept for later.
    if (!collector) return;
    std::lock_guard lock(coverage_lock_);
    recorded.push_back(unit);
  }

  // Switches that hooks_set writes and the overrides above read; all are on in a new session.
  bool detect = true;
  bool hires = true;
  bool collector = true;
  std::vector<pgraph::CodeUnit*> recorded;

 private:
  void write(const std::string& rel, const std::string& text) {
    // Lets `rel` name a file in a subdirectory that does not exist yet. The stream is binary so
    // that line endings reach the analysis as the test wrote them.
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }

  SessionImports imports_;
  InjectorDefs defs_;
  CtorInstrumentor ctor_;
  fs::path dir_;
  bool own_dir_ = false;
  // Declared before session_, which holds a plain pointer to it: members are destroyed in reverse
  // order, so the session goes first.
  std::unique_ptr<env::Workspace> workspace_;
  std::unique_ptr<py_source::PySession> session_;
  std::deque<std::string> abs_keep_;  // resolved paths view into these
  std::recursive_mutex session_lock_;
  std::mutex coverage_lock_;
};

RigHookSession* g_session = nullptr;  // never freed: hooked classes keep using it

RigHookSession& session() {
  // Makes a call before hooks_install an error instead of a null dereference.
  if (g_session == nullptr) throw InternalError("SessionJ4 not installed");
  return *g_session;
}

// Set by add_hook_names while the module is being initialised and read when hooks_install builds
// the session.
CtorInstrumentor g_ctor = nullptr;

// hooks_install(project=None): builds the session once, over the given project directory (its
// own import directory) or a temporary one; later calls change nothing.
PyObject* hooks_install(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    const char* project = nullptr;
    // "z" accepts None as well as a string and gives null for it, so None and a left-out argument
    // both lead to a temporary directory.
    if (!PyArg_ParseTuple(args, "|z", &project)) throw PyErrAlreadySet();
    if (g_session == nullptr) {
      std::optional<fs::path> dir;
      if (project != nullptr) dir = fs::path(project);
      // g_session is assigned after the constructor has finished. If that throws, it stays null
      // and the next call tries again.
      g_session = new RigHookSession(g_ctor, std::move(dir));
      set_active_hook_session(g_session);
    }
    Py_RETURN_NONE;
  });
}

// hooks_analyse(path) -> (module hash, registry element count) of a file of the project.
PyObject* hooks_analyse(PyObject*, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    const char* path = PyUnicode_AsUTF8(arg);
    if (path == nullptr) throw PyErrAlreadySet();
    auto [h, _] = session().analyse(path);
    // "N" takes over the reference that release() gives up, so the hash object is not leaked.
    return Py_BuildValue("(Nn)", u128_object(h).release(),
                         static_cast<Py_ssize_t>(session().module_by_hash(h).registry_elements.size()));
  });
}

// hooks_module(rel, text) -> (module hash, path) of the analysed fixture.
PyObject* hooks_module(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    const char* rel;
    const char* text;
    if (!PyArg_ParseTuple(args, "ss", &rel, &text)) throw PyErrAlreadySet();
    auto [h, path] = session().add_module(rel, text);
    return Py_BuildValue("(Ns)", u128_object(h).release(), path.c_str());
  });
}

// hooks_set(detect=True, hires=True, collector=True)
PyObject* hooks_set(PyObject*, PyObject* args, PyObject* kwargs) {
  return py_entry([&]() -> PyObject* {
    static const char* names[] = {"detect", "hires", "collector", nullptr};
    // Left-out arguments fall back to true instead of keeping their value: after
    // hooks_set(hires=False), a call of hooks_set(detect=False) switches hires on again.
    int detect = 1, hires = 1, collector = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|ppp", const_cast<char**>(names), &detect, &hires, &collector)) {
      throw PyErrAlreadySet();
    }
    RigHookSession& s = session();
    s.detect = detect != 0;
    s.hires = hires != 0;
    s.collector = collector != 0;
    Py_RETURN_NONE;
  });
}

// hooks_inject(tree, module_hash): the module loader's call before compiling.
PyObject* hooks_inject(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject* tree;
    PyObject* hash;
    if (!PyArg_ParseTuple(args, "OO", &tree, &hash)) throw PyErrAlreadySet();
    inject_ast_hooks(session(), tree, arg_u128(hash, "module_hash"));
    Py_RETURN_NONE;
  });
}

// hooks_recorded() -> [(module name, unit start line)] recorded since the last call.
PyObject* hooks_recorded(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    OwnedRef out = OwnedRef::steal(check_py(PyList_New(0)));
    for (pgraph::CodeUnit* u : session().recorded) {
      // Copied into a string of its own because "s" needs a terminated C string.
      std::string name(u->module->inner->name);
      OwnedRef item = OwnedRef::steal(check_py(Py_BuildValue("(sk)", name.c_str(), static_cast<unsigned long>(u->start_line))));
      check_py(PyList_Append(out.get(), item.get()));
    }
    // Reached when the whole list has been built. If a conversion throws before that, the records
    // stay for the next call.
    session().recorded.clear();
    return out.release();
  });
}

// hooks_registry(module_hash) -> [(value line, value column)] of the module's registry elements.
PyObject* hooks_registry(PyObject*, PyObject* hash) {
  return py_entry([&]() -> PyObject* {
    // A hash that the session does not know raises ImportError from module_by_hash.
    live::FileModule& m = session().module_by_hash(arg_u128(hash, "module_hash"));
    OwnedRef out = OwnedRef::steal(check_py(PyList_New(0)));
    for (const live::RegistryElement& e : m.registry_elements) {
      // The position is that of the element's key_offset, turned into line and column by the
      // module's own source.
      const auto lc = m.source.get_line_col(pgraph::SourceOffset(e.key_offset));
      OwnedRef item = OwnedRef::steal(check_py(Py_BuildValue("(kk)", static_cast<unsigned long>(lc.line),
                                                             static_cast<unsigned long>(lc.col))));
      check_py(PyList_Append(out.get(), item.get()));
    }
    return out.release();
  });
}

// hook_cache_size(hook) -> entries in a hook's constructor cache (-1: not a hook).
PyObject* hook_cache_size_py(PyObject*, PyObject* hook) { return PyLong_FromSsize_t(hook_cache_size(hook)); }

// hooks_set takes a third argument for keywords. Its cast goes through void (*)() to avoid the
// compiler's function type warning, and METH_KEYWORDS makes the interpreter pass that argument.
PyMethodDef kHookMethods[] = {
    {"hook_cache_size", hook_cache_size_py, METH_O, nullptr},
    {"hooks_install", hooks_install, METH_VARARGS, nullptr},
    {"hooks_analyse", hooks_analyse, METH_O, nullptr},
    {"hooks_module", hooks_module, METH_VARARGS, nullptr},
    {"hooks_set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hooks_set)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"hooks_inject", hooks_inject, METH_VARARGS, nullptr},
    {"hooks_recorded", hooks_recorded, METH_NOARGS, nullptr},
    {"hooks_registry", hooks_registry, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// No session is built here; the constructor instrumentor is only kept for the first hooks_install
// call.
int add_hook_names(PyObject* module, CtorInstrumentor ctor) {
  return py_entry_int([&]() -> int {
    g_ctor = ctor;
    check_py(PyModule_AddFunctions(module, kHookMethods));
    for (PyMethodDef* def : {vorn_hook_class_def(), get_original_code_def()}) {
      OwnedRef fn = OwnedRef::steal(check_py(PyCFunction_NewEx(def, module, nullptr)));
      check_py(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
    }
    return 0;
  });
}

}  // namespace vorn::j4::rig
