// The registry helpers and the module proxy in the rig, over a recording stand-in for the live
// session: tags and recorded reads are kept as texts the tests read back, the run context's
// collector is a switch, and live module records are built from a small description.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include <pthread.h>
#include <set>
#include <unordered_set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "graph_serde/mem/stable_alloc.h"
#include "j4/bind/entry.h"
#include "j4/bind/gil.h"
#include "j4/bind/internal_error.h"
#include "j4/dict_proxy.h"
#include "j4/proxy_session.h"
#include "j4/pyobject_proxy.h"
#include "j4/versioned_abi.h"
#include "live/file_module.h"
#include "live/session.h"
#include "lpath/logical_root.h"
#include "pgraph/deps_collector.h"
#include "rig_proxies.h"

namespace vorn::j4::rig {
namespace {

struct Element {
  u128 hash;
  uint64_t index;
};

std::string element_text(const Element& e) { return fmt::format("{:x}:{}", e.hash, e.index); }

class FakeSession final : public ProxySession {
 public:
  FakeSession() : abi_(VersionedAbi::for_minor(PY_MINOR_VERSION)) {
    OwnedRef collections = OwnedRef::steal(check_py(PyImport_ImportModule("collections")));
    defaultdict_ = attr_of(collections.get(), "defaultdict");
  }

  // Elements 0..count-1 of `hash` exist; every other pair is unknown.
  void add_elements(u128 hash, uint64_t count) { known_[hash] = count; }

  void wrap_registry_elem(OwnedRef value, u128 module_hash, uint64_t local_index) override {
    const Element e{module_hash, local_index};
    PyObject* v = value.get();
    const bool by_identity = !(PyUnicode_Check(v) || PyLong_Check(v) || v == Py_None || v == Py_Ellipsis);
    auto it = known_.find(module_hash);
    if (it == known_.end() || local_index >= it->second) {
      log::error("j4", "wrap_registry_elem: unknown module_hash={:x} local_index={}", module_hash, local_index);
      return;
    }
    if (by_identity) {
      tags_[v] = e;
    } else if (collector) {
      events.push_back({"called", e});
    }
  }

  bool should_proxy_dict(PyObject* dict) override {
    if (tags_.empty()) return false;
    OwnedRef values = OwnedRef::steal(check_py(PyDict_Values(dict)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
      if (tags_.contains(PyList_GET_ITEM(values.get(), i))) return true;
    }
    return false;
  }

  void record_registry_element_access(PyObject* value) override {
    auto it = tags_.find(value);
    if (it == tags_.end()) return;
    record("element", it->second);
  }

  void record_registry_full_access(PyObject* dict) override {
    if (tags_.empty()) return;
    OwnedRef values = OwnedRef::steal(PyDict_Values(dict));
    if (!values) {
      PyErr_Clear();
      return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
      auto it = tags_.find(PyList_GET_ITEM(values.get(), i));
      if (it == tags_.end()) continue;
      record("full", it->second);
      return;
    }
  }

  PyObject* dict_proxy_class(PyTypeObject* type) override {
    auto it = classes_.find(type);
    return it == classes_.end() ? nullptr : it->second.get();
  }
  void set_dict_proxy_class(PyTypeObject* type, OwnedRef cls) override { classes_[type] = std::move(cls); }
  PyObject* defaultdict_type() override { return defaultdict_.get(); }

  // Reentrant, like the live session's lock: the owner thread and a depth over a plain mutex.
  void lock_session() override {
    const pthread_t self = pthread_self();
    if (lock_depth > 0 && pthread_equal(owner_, self)) {
      ++lock_depth;
      return;
    }
    // As the live session's lock may: give the interpreter up while waiting, here always when
    // asked, so that other threads run inside every proxy operation.
    if (yield_on_lock || !mutex_.try_lock()) {
      GilRelease release;
      mutex_.lock();
    }
    owner_ = self;
    lock_depth = 1;
  }
  void unlock_session() override {
    if (--lock_depth == 0) mutex_.unlock();
  }
  const VersionedAbi& abi() const override { return *abi_; }

  ReadRecording record_symbol_reads(std::span<live::Symbol* const> symbols) override {
    lock_session();
    struct Unlock {
      FakeSession* s;
      ~Unlock() { s->unlock_session(); }
    } unlock{this};
    if (!collector) return reports_missing ? ReadRecording::MissingReported : ReadRecording::NoCollector;
    // As the live session does: the collector's set, under the coverage lock.
    std::lock_guard coverage(coverage_lock_);
    for (live::Symbol* s : symbols) symbols_read.add_symbol_read(s->core);
    return ReadRecording::Recorded;
  }

  void release_python_refs() {
    tags_.clear();
    classes_.clear();
  }

  bool collector = true;
  bool reports_missing = true;
  bool yield_on_lock = false;
  int lock_depth = 0;
  struct Event {
    const char* kind;
    Element element;
  };
  std::vector<Event> events;  // texts are made when the tests read them
  pgraph::DepsCollector symbols_read;

 private:
  void record(const char* kind, const Element& e) {
    if (collector) {
      std::lock_guard coverage(coverage_lock_);  // as the live session's collector writes do
      events.push_back({kind, e});
    } else if (reports_missing) {
      log::warn("j4", "{}: Cannot record registry access: no active collector", element_text(e));
    }
  }

  std::unique_ptr<VersionedAbi> abi_;
  OwnedRef defaultdict_;
  std::map<u128, uint64_t> known_;
  std::unordered_map<PyObject*, Element> tags_;
  std::unordered_map<PyTypeObject*, OwnedRef> classes_;
  std::mutex mutex_;
  pthread_t owner_{};
  std::mutex coverage_lock_;
};

// Never freed: proxies and classes made in the rig keep pointing at it until the end.
FakeSession& fake() {
  static FakeSession* s = nullptr;
  if (s == nullptr) {
    s = new FakeSession();
    set_active_proxy_session(s);
  }
  return *s;
}

// A live session and module records for module proxies, kept for the process.
struct LiveModules {
  LiveModules() {
    graph_serde::StableAllocRef arena = graph_serde::StableAlloc::create();
    graph_serde::StableVec<graph_serde::StableBox<pgraph::ImportDir>> dirs(*arena);
    session = live::Session::create(arena, live::SessionContext{"base", {}, nullptr, false, false}, std::move(dirs));
    builtins = std::make_unique<live::BinaryModule>(live::BinaryModule{
        session->pgraph.add_bin_module(core("builtins", "builtins.so")), {}});
  }
  pgraph::ModuleCore core(std::string_view name, std::string_view rel) {
    auto& a = session->arena();
    auto root = lpath::LogicalRootRegistry::init().intern(lpath::LogicalRoot::project_uri("host/rig/repo"));
    return pgraph::ModuleCore::create(a, pgraph::ModuleInit::with_alloc({name, session->root_env, 0}, a),
                                      {root, std::string(rel)}, pgraph::ModuleHash{});
  }
  std::string full_name(pgraph::SymbolCore* core) const {
    auto it = session->symbols.find(core);
    return it != session->symbols.end() ? it->second->full_name() : "<unknown symbol>";
  }
  std::unique_ptr<live::Session> session;
  std::unique_ptr<live::BinaryModule> builtins;
  std::vector<std::unique_ptr<live::FileModule>> modules;
};

LiveModules& live_modules() {
  static auto* m = new LiveModules();
  return *m;
}

// The record of a module named `name` whose names are bound as `kinds` says (name -> kind):
// "value", "immutable", "alias:<other name>", "broken", or "static" (known to the program
// graph's symbol table only).
live::FileModule& make_record(std::string_view name, PyObject* kinds) {
  LiveModules& lm = live_modules();
  std::string rel = std::string(name) + ".py";
  lm.modules.push_back(live::FileModule::create(*lm.session, pgraph::SourceFile::from_text(rel, "x = 1\n"),
                                                lm.core(name, rel), lm.builtins.get()));
  live::FileModule& m = *lm.modules.back();
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kinds, &pos, &key, &value)) {
    std::string n = PyUnicode_AsUTF8(key);
    std::string kind = PyUnicode_AsUTF8(value);
    auto bind = [&](live::SymbolBinding b) { m.scope.bind_sym(*lm.session, true, n, b, pgraph::SourceOffset(0)); };
    if (kind == "value") {
      bind(live::SymbolBinding::value(false));
    } else if (kind == "immutable") {
      bind(live::SymbolBinding::value(true));
    } else if (kind == "broken") {
      bind(live::SymbolBinding::broken());
    } else if (kind == "static") {
      m.core->inner->symtable.defs.insert(&pgraph::SymbolCore::create(lm.session->arena(), n));
    } else if (kind.starts_with("alias:")) {
      auto it = m.scope.defs.find(kind.substr(6));
      if (it == m.scope.defs.end()) throw InternalError("alias of an unbound name: " + kind);
      bind(live::SymbolBinding::alias(it->second));
    } else {
      throw InternalError("unknown symbol kind " + kind);
    }
  }
  return m;
}

PyObject* list_of(const auto& texts) {
  OwnedRef out = OwnedRef::steal(check_py(PyList_New(0)));
  for (const std::string& t : texts) {
    OwnedRef s = OwnedRef::steal(check_py(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()))));
    check_py(PyList_Append(out.get(), s.get()));
  }
  return out.release();
}

// ---- functions of the rig

// fake_reset(collector=True, reports=True, yield_on_lock=False, elements=()): clears what was
// recorded and sets the stand-in's switches; `elements` lists (module hash, count) pairs.
PyObject* fake_reset(PyObject*, PyObject* args, PyObject* kwargs) {
  return py_entry([&]() -> PyObject* {
    static const char* names[] = {"collector", "reports", "yield_on_lock", "elements", nullptr};
    int collector = 1, reports = 1, yield = 0;
    PyObject* elements = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pppO", const_cast<char**>(names), &collector, &reports, &yield,
                                     &elements)) {
      throw PyErrAlreadySet();
    }
    FakeSession& s = fake();
    s.collector = collector != 0;
    s.reports_missing = reports != 0;
    s.yield_on_lock = yield != 0;
    s.events.clear();
    s.symbols_read.symbols.clear();
    if (elements != nullptr) {
      OwnedRef seq = OwnedRef::steal(check_py(PySequence_Tuple(elements)));
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.get()); ++i) {
        PyObject* hash;
        unsigned long long count;
        if (!PyArg_ParseTuple(PyTuple_GET_ITEM(seq.get(), i), "OK", &hash, &count)) throw PyErrAlreadySet();
        OwnedRef shift = OwnedRef::steal(check_py(PyLong_FromLong(64)));
        OwnedRef hi = OwnedRef::steal(check_py(PyNumber_Rshift(hash, shift.get())));
        s.add_elements(u128_from_halves(PyLong_AsUnsignedLongLongMask(hi.get()), PyLong_AsUnsignedLongLongMask(hash)),
                       count);
      }
    }
    Py_RETURN_NONE;
  });
}

// fake_events() -> recorded registry events since the last call ("element h:i", "full h:i",
// "called h:i").
PyObject* fake_events(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    std::vector<std::string> texts;
    for (const auto& e : fake().events) texts.push_back(std::string(e.kind) + " " + element_text(e.element));
    PyObject* out = list_of(texts);
    fake().events.clear();
    return out;
  });
}

// fake_symbols() -> sorted full names of the symbols read since the last call.
PyObject* fake_symbols(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    std::set<std::string> names;
    for (pgraph::SymbolCore* core : fake().symbols_read.symbols) names.insert(live_modules().full_name(core));
    PyObject* out = list_of(names);
    fake().symbols_read.symbols.clear();
    return out;
  });
}

PyObject* fake_release(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    fake().release_python_refs();
    Py_RETURN_NONE;
  });
}

PyObject* fake_lock_depth(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* { return PyLong_FromLong(fake().lock_depth); });
}

// module_proxy(module, kinds) -> a PyObjectProxy whose record binds the names as `kinds` says.
PyObject* module_proxy(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject* module;
    PyObject* kinds;
    if (!PyArg_ParseTuple(args, "OO!", &module, &PyDict_Type, &kinds)) throw PyErrAlreadySet();
    OwnedRef name = attr_of(module, "__name__");
    live::FileModule& record = make_record(PyUnicode_AsUTF8(name.get()), kinds);
    return create_pyobject_proxy(fake(), module, record).release();
  });
}

// ---- logs

std::unique_ptr<log::CaptureSink> g_logs;

// logs_start(): captures log events from now on; logs_take() -> [(level, message)] and stops.
PyObject* logs_start(PyObject*, PyObject*) {
  g_logs.reset();
  g_logs = std::make_unique<log::CaptureSink>();
  Py_RETURN_NONE;
}

PyObject* logs_take(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    OwnedRef out = OwnedRef::steal(check_py(PyList_New(0)));
    if (g_logs) {
      for (const log::Record& r : g_logs->records()) {
        OwnedRef item = OwnedRef::steal(check_py(Py_BuildValue("(ss#)", std::string(log::level_name(r.level)).c_str(),
                                                               r.message.data(),
                                                               static_cast<Py_ssize_t>(r.message.size()))));
        check_py(PyList_Append(out.get(), item.get()));
      }
    }
    g_logs.reset();
    return out.release();
  });
}

PyMethodDef kProxyMethods[] = {
    {"fake_reset", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fake_reset)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"fake_events", fake_events, METH_NOARGS, nullptr},
    {"fake_symbols", fake_symbols, METH_NOARGS, nullptr},
    {"fake_release", fake_release, METH_NOARGS, nullptr},
    {"fake_lock_depth", fake_lock_depth, METH_NOARGS, nullptr},
    {"module_proxy", module_proxy, METH_VARARGS, nullptr},
    {"logs_start", logs_start, METH_NOARGS, nullptr},
    {"logs_take", logs_take, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_proxy_names(PyObject* module) {
  return py_entry_int([&]() -> int {
    fake();  // installed before any helper can run
    check_py(PyModule_AddFunctions(module, kProxyMethods));
    for (PyMethodDef* def : {vorn_r_expr_def(), vorn_r_dict_def()}) {
      OwnedRef fn = OwnedRef::steal(check_py(PyCFunction_NewEx(def, module, nullptr)));
      check_py(PyModule_AddObjectRef(module, def->ml_name, fn.get()));
    }
    PyTypeObject* base = vorn_proxy_base_type();
    PyTypeObject* proxy = pyobject_proxy_type();
    if (base == nullptr || proxy == nullptr) throw PyErrAlreadySet();
    check_py(PyModule_AddObjectRef(module, "VornProxyBase", reinterpret_cast<PyObject*>(base)));
    check_py(PyModule_AddObjectRef(module, "PyObjectProxy", reinterpret_cast<PyObject*>(proxy)));
    return 0;
  });
}

}  // namespace vorn::j4::rig
