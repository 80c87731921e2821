#include "j4/pyobject_proxy.h"

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/types.h"
#include "j4/versioned_abi.h"
#include "live/file_module.h"
#include "live/symbol.h"

namespace vorn::j4 {
namespace {

constexpr std::string_view kLog = "j4";

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct ProxyState {
  ProxySession* session;  // outlives every proxy
  std::string module_name;
  // Keys are held: an identity stays the same string for as long as it is a key, even after
  // the module dropped the attribute.
  std::unordered_map<PyObject*, live::Symbol*> by_key;
  std::unordered_map<std::string, live::Symbol*, TextHash, std::equal_to<>> by_name;

  void clear_keys() {
    auto keys = std::move(by_key);
    by_key.clear();
    for (auto& [key, symbol] : keys) Py_DECREF(key);
  }
  ~ProxyState() { clear_keys(); }
};

struct ProxyObject {
  PyObject_HEAD
  PyObject* target;  // strong; kept until the proxy is freed
  ProxyState* state;
};

ProxyObject* as_proxy(PyObject* o) { return reinterpret_cast<ProxyObject*>(o); }

PyTypeObject* g_type = nullptr;

void name_type_error(PyObject* name) {
  PyErr_Format(PyExc_TypeError, "argument 'name' must be str, not %.200s", Py_TYPE(name)->tp_name);
}

// The UTF-8 text of a str, or nothing (error cleared) for one that has none (lone surrogates):
// no symbol has such a name.
std::optional<std::string_view> text_of(PyObject* s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<size_t>(size));
}

// The symbol read through `name`, or null. Called under the session lock.
live::Symbol* find_symbol(const ProxyState& st, PyObject* name) {
  if (st.session->abi().is_interned(name)) {
    if (auto it = st.by_key.find(name); it != st.by_key.end()) return it->second;
  }
  // A namespace key need not be interned (setattr with a built name), nor the name read.
  if (st.by_name.empty()) return nullptr;
  std::optional<std::string_view> text = text_of(name);
  if (!text) return nullptr;
  auto it = st.by_name.find(*text);
  return it != st.by_name.end() ? it->second : nullptr;
}

PyObject* proxy_getattro(PyObject* self, PyObject* name) {
  return py_entry([&]() -> PyObject* {
    if (!PyUnicode_Check(name)) {
      name_type_error(name);
      throw PyErrAlreadySet();
    }
    ProxyObject* p = as_proxy(self);
    ProxyState& st = *p->state;
    {
      SessionLockGuard lock(*st.session);
      // Looked up after the lock: taking it may have let other threads change the maps.
      if (live::Symbol* symbol = find_symbol(st, name)) {
        if (st.session->record_symbol_reads({&symbol, 1}) == ReadRecording::MissingReported) {
          log::warn(kLog, "Cannot record access to symbol, no active collector: {}", symbol->full_name());
        }
      }
    }
    // Always the module's current value, with its own errors (messages, `name`, `obj`, module
    // `__getattr__`); nothing of ours is held across the call.
    return check_py(PyObject_GetAttr(p->target, name));
  });
}

int proxy_setattro(PyObject* self, PyObject* name, PyObject* value) {
  return py_entry_int([&]() -> int {
    if (!PyUnicode_Check(name)) {
      name_type_error(name);
      throw PyErrAlreadySet();
    }
    ProxyObject* p = as_proxy(self);
    check_py(PyObject_SetAttr(p->target, name, value));  // value null: delete
    if (value != nullptr) return 0;  // a written name keeps the symbol it had, a new one has none
    ProxyState& st = *p->state;
    std::optional<std::string_view> text = text_of(name);
    if (!text) return 0;
    SessionLockGuard lock(*st.session);
    st.by_name.erase(std::string(*text));
    // Every key of that text: the namespace's own and any other spelling.
    std::vector<PyObject*> gone;
    for (const auto& [key, symbol] : st.by_key) {
      if (PyUnicode_Compare(key, name) == 0) gone.push_back(key);
    }
    PyErr_Clear();  // comparisons of two str do not fail
    for (PyObject* key : gone) {
      st.by_key.erase(key);
      Py_DECREF(key);
    }
    return 0;
  });
}

PyObject* proxy_dir(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    ProxyObject* p = as_proxy(self);
    ProxyState& st = *p->state;
    {
      SessionLockGuard lock(*st.session);
      // A listing is a use of the whole module: every symbol it can reach counts as read.
      std::vector<live::Symbol*> symbols;
      symbols.reserve(st.by_name.size());
      for (const auto& [text, symbol] : st.by_name) symbols.push_back(symbol);
      if (st.session->record_symbol_reads(symbols) == ReadRecording::MissingReported) {
        log::warn(kLog, "Cannot record access to entire object, no active collector: {}", st.module_name);
      }
    }
    return check_py(PyObject_Dir(p->target));
  });
}

int proxy_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_proxy(self)->target);
  return 0;  // the maps hold only strings
}

int proxy_clear(PyObject* self) {
  if (ProxyState* st = as_proxy(self)->state) {
    st->clear_keys();
    st->by_name.clear();
  }
  return 0;
}

void proxy_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  ProxyObject* p = as_proxy(self);
  delete std::exchange(p->state, nullptr);
  Py_CLEAR(p->target);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef kMethods[] = {
    {"__dir__", proxy_dir, METH_NOARGS, "__dir__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_getattro, reinterpret_cast<void*>(proxy_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(proxy_setattro)},
    {Py_tp_traverse, reinterpret_cast<void*>(proxy_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(proxy_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(proxy_dealloc)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"PyObjectProxy", sizeof(ProxyObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

bool is_special(std::string_view n) {
  return n.size() >= 4 && n.substr(0, 2) == "__" && n.substr(n.size() - 2) == "__";
}

// The symbol whose reads are recorded for a name of the module: its value binding at the end
// of its aliases, unless that is an immutable value. Under the session lock.
live::Symbol* recorded_symbol(live::FileModule& record, std::string_view text) {
  auto it = record.scope.defs.find(text);
  if (it == record.scope.defs.end()) {
    if (!is_special(text) && !text.starts_with("_vorn_") && !record.core->inner->symtable.defs.contains(text)) {
      log::debug(kLog, "Live module member not detected statically: {}.{}", record.name(), text);
    }
    return nullptr;
  }
  live::Symbol* final_symbol = it->second->resolve_value();
  if (final_symbol == nullptr) return nullptr;
  const auto* value = final_symbol->binding.get<live::SymbolBinding::Value>();
  if ((value != nullptr && value->immutable) || (final_symbol->flags & live::kSymImmutableValue) != 0) return nullptr;
  return final_symbol;
}

}  // namespace

PyTypeObject* pyobject_proxy_type() { return type_from_spec(&g_type, &kSpec); }

OwnedRef create_pyobject_proxy(ProxySession& session, PyObject* module, live::FileModule& record) {
  PyTypeObject* type = pyobject_proxy_type();
  if (type == nullptr) throw PyErrAlreadySet();
  OwnedRef ns = OwnedRef::steal(check_py(PyObject_GetAttrString(module, "__dict__")));
  if (!PyDict_Check(ns.get())) {
    PyErr_Format(PyExc_TypeError, "'__dict__' of the proxied object must be a dict, not %.200s",
                 Py_TYPE(ns.get())->tp_name);
    throw PyErrAlreadySet();
  }
  // A snapshot of the keys: nothing below may see the namespace change under it.
  OwnedRef keys = OwnedRef::steal(check_py(PyDict_Keys(ns.get())));
  std::vector<std::pair<PyObject*, std::string>> names;  // borrowed from `keys`
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
    PyObject* key = PyList_GET_ITEM(keys.get(), i);
    if (!PyUnicode_Check(key)) {
      OwnedRef r = OwnedRef::steal(PyObject_Repr(key));
      std::optional<std::string_view> text = r && PyUnicode_Check(r.get()) ? text_of(r.get()) : std::nullopt;
      if (!r) PyErr_Clear();
      log::warn(kLog, "non-string attribute name found in object __dict__: {}", text.value_or("<unrepresentable>"));
      continue;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) throw PyErrAlreadySet();  // no text (lone surrogates): no proxy
    names.emplace_back(key, std::string(data, static_cast<size_t>(size)));
  }

  auto state = std::make_unique<ProxyState>();
  state->session = &session;
  {
    SessionLockGuard lock(session);
    state->module_name = std::string(record.name());
    for (auto& [key, text] : names) {
      live::Symbol* symbol = recorded_symbol(record, text);
      if (symbol == nullptr) continue;
      if (state->by_key.emplace(key, symbol).second) Py_INCREF(key);
      state->by_name.insert_or_assign(std::move(text), symbol);
    }
  }
  ProxyObject* p = PyObject_GC_New(ProxyObject, type);
  if (p == nullptr) throw PyErrAlreadySet();
  p->target = Py_NewRef(module);
  p->state = state.release();
  PyObject_GC_Track(reinterpret_cast<PyObject*>(p));
  return OwnedRef::steal(reinterpret_cast<PyObject*>(p));
}

}  // namespace vorn::j4
