// A Python session over a project directory with the live loader, as the session context
// builds it, and an engine-style thread that loads a module holding the session lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "env/ci_meta.h"
#include "env/workspace.h"
#include "j4/bind/entry.h"
#include "j4/bind/gil.h"
#include "j4/bind/internal_error.h"
#include "j4/j4_loader.h"
#include "j4/session_init.h"
#include "lpath/logical_root.h"
#include "py_source/py_session.h"
#include "rig_loader.h"

namespace vorn::j4::rig {
namespace {

namespace fs = std::filesystem;

struct LoaderRig {
  explicit LoaderRig(const fs::path& project) {
    lpath::LogicalRootRegistry::init();
    workspace = std::make_unique<env::Workspace>(env::Workspace::create(fs::canonical(project), env::CiMeta{}));
    py_source::PySessionConfig cfg;
    cfg.venv.dir = "/usr";
    cfg.venv.last_import_dirs = {fs::canonical(project)};
    cfg.venv.bin_exts = {"so"};
    auto session = py_source::PySession::create(py_source::PySessionContext{
        live::SessionContext{"", {}, nullptr, false, false}, std::move(cfg), new_live_loader(), workspace.get()});
    auto [ref, lock] = py_source::PySessionRef::create(std::move(session));
    session_lock = std::move(lock);
    this->ref = std::make_unique<py_source::PySessionRef>(ref);
  }
  ~LoaderRig() {
    if (engine.joinable()) engine.join();
  }

  std::unique_ptr<env::Workspace> workspace;
  std::unique_ptr<py_source::PySessionLock> session_lock;
  std::unique_ptr<py_source::PySessionRef> ref;
  std::thread engine;
  std::atomic<int> engine_state{0};  // 0 idle, 1 running, 2 done
};

// Never freed at exit: the interpreter is gone by then.
LoaderRig* g_rig = nullptr;

LoaderRig& rig() {
  if (g_rig == nullptr) throw InternalError("loader_open not called");
  return *g_rig;
}

// loader_open(project): a new session over the project directory (the old one is dropped).
PyObject* loader_open(PyObject*, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    const char* dir = PyUnicode_AsUTF8(arg);
    if (dir == nullptr) throw PyErrAlreadySet();
    {
      GilRelease release;  // a running engine thread may need the interpreter to finish
      delete std::exchange(g_rig, nullptr);
    }
    g_rig = new LoaderRig(dir);
    Py_RETURN_NONE;
  });
}

// loader_load(name) -> (kind, logical path, {symbol: flags}); an error raises RuntimeError.
PyObject* loader_load(PyObject*, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    const char* name = PyUnicode_AsUTF8(arg);
    if (name == nullptr) throw PyErrAlreadySet();
    py_source::PySessionLock::Guard s = lock_py_session(*rig().ref);
    py_source::LoadResult r = s->loader().load_module(*s, name);
    if (const auto* e = std::get_if<live::Error>(&r)) {
      PyErr_SetString(PyExc_RuntimeError, e->what());
      throw PyErrAlreadySet();
    }
    py_source::PyModuleRef m = std::get<py_source::PyModuleRef>(r);
    OwnedRef symbols = OwnedRef::steal(check_py(PyDict_New()));
    for (pgraph::SymbolCore* sym : m.core().symtable.defs) {
      OwnedRef flags = OwnedRef::steal(check_py(PyLong_FromLong(sym->flags)));
      OwnedRef key = OwnedRef::steal(
          check_py(PyUnicode_FromStringAndSize(sym->name.data(), static_cast<Py_ssize_t>(sym->name.size()))));
      check_py(PyDict_SetItem(symbols.get(), key.get(), flags.get()) == 0 ? Py_None : nullptr);
    }
    std::string path = m.core().logical_path().display();
    return Py_BuildValue("(ssN)", m.is_source() ? "source" : "binary", path.c_str(), symbols.release());
  });
}

// loader_origin(name, dir or None) -> the origin the meta path finders give, or None.
PyObject* loader_origin(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    const char* name;
    const char* dir = nullptr;
    if (!PyArg_ParseTuple(args, "sz", &name, &dir)) throw PyErrAlreadySet();
    py_source::PySessionLock::Guard s = lock_py_session(*rig().ref);
    auto origin = s->loader().find_module_origin(*s, name, dir ? fs::path(dir) : fs::path());
    if (!origin) Py_RETURN_NONE;
    return PyUnicode_FromString(origin->c_str());
  });
}

// loader_engine_load(name): starts a thread that, as the engine does, takes the session lock
// and then loads `name` through the loader (which needs the interpreter lock).
PyObject* loader_engine_load(PyObject*, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    const char* name = PyUnicode_AsUTF8(arg);
    if (name == nullptr) throw PyErrAlreadySet();
    LoaderRig& r = rig();
    if (r.engine.joinable()) throw InternalError("an engine load is running");
    r.engine_state = 1;
    r.engine = std::thread([&r, n = std::string(name)] {
      {
        py_source::PySessionLock::Guard s = r.ref->lock();
        // Hold the lock long enough for the Python side to contend for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)s->loader().load_module(*s, n);
      }
      r.engine_state = 2;
    });
    Py_RETURN_NONE;
  });
}

// loader_engine_done() -> whether the engine thread finished (joined once it has).
PyObject* loader_engine_done(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    LoaderRig& r = rig();
    if (r.engine_state != 2) Py_RETURN_FALSE;
    if (r.engine.joinable()) r.engine.join();
    Py_RETURN_TRUE;
  });
}

// loader_lock_roundtrip(): takes and drops the session lock as Python-side calls do.
PyObject* loader_lock_roundtrip(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    py_source::PySessionLock::Guard s = lock_py_session(*rig().ref);
    Py_RETURN_NONE;
  });
}

PyObject* text_or_none(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "replace");
}

// tracebacks_dump() -> the interpreter's dump of every thread, or None when it exports no dump
// function.
PyObject* tracebacks_dump(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    void* sym = ::dlsym(RTLD_DEFAULT, "_Py_DumpTracebackThreads");
    if (sym == nullptr) Py_RETURN_NONE;
    return text_or_none(collect_python_tracebacks(reinterpret_cast<TracebackDumpFn>(sym)));
  });
}

size_t g_stub_size = 0;
const char* g_stub_message = nullptr;

const char* stub_dump(int fd, void*, void*) {
  std::string chunk(4096, 'x');
  for (size_t done = 0; done < g_stub_size;) {
    size_t n = std::min(chunk.size(), g_stub_size - done);
    if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) return "write failed";
    done += n;
  }
  return g_stub_message;
}

// tracebacks_stub(size, message=None) -> what the collector keeps of a dump writing `size`
// bytes and returning `message`.
PyObject* tracebacks_stub(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    Py_ssize_t size;
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "n|z", &size, &message)) throw PyErrAlreadySet();
    g_stub_size = static_cast<size_t>(size);
    g_stub_message = message;
    return text_or_none(collect_python_tracebacks(stub_dump));
  });
}

PyMethodDef kLoaderMethods[] = {
    {"tracebacks_dump", tracebacks_dump, METH_NOARGS, nullptr},
    {"tracebacks_stub", tracebacks_stub, METH_VARARGS, nullptr},
    {"loader_open", loader_open, METH_O, nullptr},
    {"loader_load", loader_load, METH_O, nullptr},
    {"loader_origin", loader_origin, METH_VARARGS, nullptr},
    {"loader_engine_load", loader_engine_load, METH_O, nullptr},
    {"loader_engine_done", loader_engine_done, METH_NOARGS, nullptr},
    {"loader_lock_roundtrip", loader_lock_roundtrip, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_loader_names(PyObject* module) {
  return py_entry_int([&]() -> int {
    check_py(PyModule_AddFunctions(module, kLoaderMethods) == 0 ? Py_None : nullptr);
    return 0;
  });
}

}  // namespace vorn::j4::rig
