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

constexpr std::string_view kPyobjectProxyLog = "j4";

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Symbols by the identity of a held key string: open addressing with linear probing over a
// power-of-two table kept at most half full, so a read costs one multiplication and usually
// one probe. Removal rebuilds the table (only deletes through the proxy remove keys).
class KeyTable {
 public:
  KeyTable() = default;
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  ~KeyTable() { clear(); }

  live::Symbol* find(PyObject* key) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = index(key, mask);; i = (i + 1) & mask) {
      if (slots_[i].key == key) return slots_[i].symbol;
      if (slots_[i].key == nullptr) return nullptr;
    }
  }

  // Takes a reference to a key it did not hold yet.
  void insert(PyObject* key, live::Symbol* symbol) {
    if (2 * (size_ + 1) > slots_.size()) grow(slots_.empty() ? 16 : 2 * slots_.size());
    if (place(key, symbol)) {
      Py_INCREF(key);
      ++size_;
    }
  }

  // Drops every key for which `gone(key)` holds.
  template <class Pred>
  void erase_if(Pred gone) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size(), Slot{});
    size_ = 0;
    for (const Slot& s : old) {
      if (s.key == nullptr) continue;
      if (gone(s.key)) {
        Py_DECREF(s.key);
      } else {
        place(s.key, s.symbol);
        ++size_;
      }
    }
  }

  void clear() {
    std::vector<Slot> old = std::move(slots_);
    slots_.clear();
    size_ = 0;
    for (const Slot& s : old) Py_XDECREF(s.key);
  }

 private:
  struct Slot {
    PyObject* key = nullptr;
    live::Symbol* symbol = nullptr;
  };

  static size_t index(PyObject* key, size_t mask) {
    const uint64_t v = reinterpret_cast<uintptr_t>(key) >> 4;  // objects are 16-byte aligned
    return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }
  // True when the key is new.
  bool place(PyObject* key, live::Symbol* symbol) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = index(key, mask);; i = (i + 1) & mask) {
      if (slots_[i].key == key) {
        slots_[i].symbol = symbol;
        return false;
      }
      if (slots_[i].key == nullptr) {
        slots_[i] = {key, symbol};
        return true;
      }
    }
  }
  void grow(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    for (const Slot& s : old) {
      if (s.key != nullptr) place(s.key, s.symbol);
    }
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

struct ProxyState {
  ProxySession* session;    // outlives every proxy
  const VersionedAbi* abi;  // the session's
  std::string module_name;
  // Keys are held: an identity stays the same string for as long as it is a key, even after
  // the module dropped the attribute.
  KeyTable by_key;
  std::unordered_map<std::string, live::Symbol*, TextHash, std::equal_to<>> by_name;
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

// The symbol read through `name`, or null. The maps are the proxy's own (guarded by the
// interpreter lock); symbols live as long as the session.
live::Symbol* find_symbol(const ProxyState& st, PyObject* name) {
  if (st.abi->is_interned(name)) {
    if (live::Symbol* symbol = st.by_key.find(name)) return symbol;
  }
  // A namespace key need not be interned (setattr with a built name), nor the name read.
  if (st.by_name.empty()) return nullptr;
  std::optional<std::string_view> text = text_of(name);
  if (!text) return nullptr;
  auto it = st.by_name.find(*text);
  return it != st.by_name.end() ? it->second : nullptr;
}

bool starts_with_dunder(PyObject* name) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(name) < 0) {  // a legacy string that cannot be made ready: the slow path
    PyErr_Clear();
    return true;
  }
#endif
  return PyUnicode_GET_LENGTH(name) >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_';
}

PyObject* proxy_getattro(PyObject* self, PyObject* name) {
  return py_entry([&]() -> PyObject* {
    if (!PyUnicode_Check(name)) {
      name_type_error(name);
      throw PyErrAlreadySet();
    }
    ProxyObject* p = as_proxy(self);
    ProxyState& st = *p->state;
    // Only the symbol is kept across the recording, whose lock may let other threads change
    // the maps.
    live::Symbol* symbol = find_symbol(st, name);
    if (symbol != nullptr) {
      if (st.session->record_symbol_reads({&symbol, 1}) == ReadRecording::MissingReported) {
        SessionLockGuard lock(*st.session);
        log::warn(kPyobjectProxyLog, "Cannot record access to symbol, no active collector: {}", symbol->full_name());
      }
      // In a plain module, a name that is not special cannot be shadowed by a descriptor of the
      // module type: its namespace entry is the attribute.
      // (The collector may have cleared the module's namespace already: then the module answers.)
      PyObject* ns = Py_IS_TYPE(p->target, &PyModule_Type) ? PyModule_GetDict(p->target) : nullptr;
      if (ns != nullptr && !starts_with_dunder(name)) {
        PyObject* value = PyDict_GetItemWithError(ns, name);
        if (value != nullptr) return Py_NewRef(value);
        if (PyErr_Occurred()) throw PyErrAlreadySet();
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
    st.by_name.erase(std::string(*text));
    // Every key of that text: the namespace's own and any other spelling.
    st.by_key.erase_if([&](PyObject* key) { return PyUnicode_Compare(key, name) == 0; });
    PyErr_Clear();  // comparisons of two str do not fail
    return 0;
  });
}

PyObject* proxy_dir(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    ProxyObject* p = as_proxy(self);
    ProxyState& st = *p->state;
    // A listing is a use of the whole module: every symbol it can reach counts as read.
    std::vector<live::Symbol*> symbols;
    symbols.reserve(st.by_name.size());
    for (const auto& [text, symbol] : st.by_name) symbols.push_back(symbol);
    std::string module_name = st.module_name;  // the proxy may be cleared meanwhile
    if (st.session->record_symbol_reads(symbols) == ReadRecording::MissingReported) {
      log::warn(kPyobjectProxyLog, "Cannot record access to entire object, no active collector: {}", module_name);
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
    st->by_key.clear();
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
      log::debug(kPyobjectProxyLog, "Live module member not detected statically: {}.{}", record.name(), text);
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
  OwnedRef ns = attr_of(module, "__dict__");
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
      log::warn(kPyobjectProxyLog, "non-string attribute name found in object __dict__: {}", text.value_or("<unrepresentable>"));
      continue;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) throw PyErrAlreadySet();  // no text (lone surrogates): no proxy
    names.emplace_back(key, std::string(data, static_cast<size_t>(size)));
  }

  auto state = std::make_unique<ProxyState>();
  state->session = &session;
  state->abi = &session.abi();
  {
    SessionLockGuard lock(session);
    state->module_name = std::string(record.name());
    for (auto& [key, text] : names) {
      live::Symbol* symbol = recorded_symbol(record, text);
      if (symbol == nullptr) continue;
      state->by_key.insert(key, symbol);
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
