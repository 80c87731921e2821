/*
 * Decides how the instantiations of a class get recorded, and supplies the objects that record
 * them. hook_class_impl rules out classes to leave alone, matches the class to its code unit, then
 * either swaps the code of the class's own constructor for a probed one or attaches a hook. An
 * attached hook records its unit on each call, finds the next constructor in the MRO through a
 * cache kept per hook, and passes the call on. InjectorDefs::create has to run first: it fetches
 * the builtins that are compared by identity and the slot function object_new_is_safe relies on.
 */
#include "j4/classes_j4.h"

#include <fmt/format.h>

#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <atomic>
#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/types.h"
#include "j4/hook_session.h"
#include "live/file_module.h"
#include "live/session.h"
#include "pgraph/code_unit.h"
#include "pgraph/module.h"

// The step through void (*)() avoids the compiler's warning about mismatched function types. The
// METH_ flags beside each use tell the interpreter the real signature, so the two must agree.
#define VORN_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

namespace vorn::j4 {
namespace {

constexpr const char* kClassesJ4Log = "j4::classes";

// Attribute names, interned once per process.
struct Names {
  PyObject *name, *dict, *module, *init, *new_, *func, *code, *co_consts, *mro, *co_filename, *pyx_vtable,
      *setup_method, *setup_class, *dataclass_params, *attrs_attrs, *signature, *unittest;

  static const Names& get() {
    // Filled without a lock of its own, so callers must hold the interpreter lock. n is set only
    // after every string exists; a failed attempt leaves it null and the next call starts again.
    static Names* n = nullptr;
    if (n == nullptr) {
      auto* made = new Names();
      // slots and texts are paired by position. The static_assert checks only that the counts
      // match, so a new name must go to the same place in both lists.
      PyObject** slots[] = {&made->name,        &made->dict,         &made->module,          &made->init,
                            &made->new_,        &made->func,         &made->code,            &made->co_consts,
                            &made->mro,         &made->co_filename,  &made->pyx_vtable,      &made->setup_method,
                            &made->setup_class, &made->dataclass_params, &made->attrs_attrs, &made->signature,
                            &made->unittest};
      const char* texts[] = {"__name__",  "__dict__",    "__module__",  "__init__",    "__new__",
                             "__func__",  "__code__",    "co_consts",   "__mro__",     "co_filename",
                             "__pyx_vtable__", "setup_method", "setup_class", "__dataclass_params__",
                             "__attrs_attrs__", "__signature__", "unittest"};
      static_assert(std::size(slots) == std::size(texts));
      for (size_t i = 0; i < std::size(slots); ++i) {
        *slots[i] = PyUnicode_InternFromString(texts[i]);
        if (*slots[i] == nullptr) throw PyErrAlreadySet();  // the made ones stay: process-lived
      }
      n = made;
    }
    return *n;
  }
};

// For calls where null means failure. Lookups where null is an ordinary answer use OwnedRef::steal
// directly.
OwnedRef steal(PyObject* o) { return OwnedRef::steal(check_py(o)); }

// obj.name, or null after an AttributeError (other errors throw).
OwnedRef optional_attr(PyObject* obj, PyObject* name) {
  PyObject* v = PyObject_GetAttr(obj, name);
  if (v == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrAlreadySet();
    PyErr_Clear();
  }
  return OwnedRef::steal(v);
}

// Uses the full attribute lookup, so on a class it also finds what a base class or the metaclass
// defines. Use ns_item to ask about the class's own namespace.
bool has_attr(PyObject* obj, PyObject* name) { return static_cast<bool>(optional_attr(obj, name)); }

// ns[key], or null when absent (other errors throw).
OwnedRef ns_item(PyObject* ns, PyObject* key) {
  // The __dict__ of a class is a mapping proxy, not a dict, so the PyDict_ functions cannot be
  // used here.
  PyObject* v = PyObject_GetItem(ns, key);
  if (v == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyErrAlreadySet();
    PyErr_Clear();
  }
  return OwnedRef::steal(v);
}

// A str attribute as text; empty when it cannot be read as one (the error is dropped).
std::string str_or_empty(PyObject* obj, PyObject* name) {
  // For log texts, where a strange __name__ must not turn into a failure of the hook.
  OwnedRef v = OwnedRef::steal(PyObject_GetAttr(obj, name));
  if (!v || !PyUnicode_Check(v.get())) {
    PyErr_Clear();
    return {};
  }
  const char* s = PyUnicode_AsUTF8(v.get());
  if (s == nullptr) {
    PyErr_Clear();
    return {};
  }
  return s;
}

// ---- the hook objects

// A reader-writer lock of two atomic operations per shared section: lookups run on every
// instantiation, and a pthread read lock costs as much again as the rest of the hook.
class RwSpinLock {
 public:
  // The lower-case names let std::shared_lock and std::unique_lock work with this class. A waiter
  // yields its time slice but does not give up the interpreter lock, so code inside a section must
  // not run Python code or wait for that lock.
  void lock_shared() noexcept {
    for (;;) {
      int32_t v = state_.load(std::memory_order_relaxed);
      // A negative state means a writer is inside. The weak exchange may fail for no reason, which
      // the loop absorbs; acquire makes the last writer's changes visible.
      if (v >= 0 && state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return;
      std::this_thread::yield();
    }
  }
  void unlock_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
  void lock() noexcept {
    for (;;) {
      int32_t v = 0;
      // Succeeds only from 0, so a writer waits for all readers and for another writer. It is not
      // reentrant: a thread that already holds the lock in either mode would wait for itself.
      if (state_.compare_exchange_weak(v, -1, std::memory_order_acquire)) return;
      std::this_thread::yield();
    }
  }
  void unlock() noexcept { state_.store(0, std::memory_order_release); }

 private:
  // 0 is free, a positive number counts the readers, -1 is one writer.
  std::atomic<int32_t> state_{0};
};

// Constructors found per class. Keyed by the class's address, with a weak reference that
// tells a live class from a freed one whose address a new class took; the reference's callback
// drops the entry when the class dies, so classes made and freed in tests do not pile up.
struct HookCache {
  struct Entry {
    // Compared as a number and never dereferenced, since the class may already be gone. It holds
    // no reference.
    PyObject* key = nullptr;  // the class's address; null: a free slot
    OwnedRef cls_ref;         // weak reference to the class
    OwnedRef ctor;
  };

  explicit HookCache(uint64_t seed) : seed(seed) {}

  // Open addressing (linear probing) over a power-of-two table at most half full.
  Entry* find(PyObject* key) {
    // Besides saving work, this keeps slot_of from running with bits at 0, where its shift by 64
    // would be undefined.
    if (slots.empty()) return nullptr;
    // Ends because at least half of the slots are free. The returned pointer is good only until
    // the table changes, so use it under the lock.
    for (size_t i = slot_of(key);; i = (i + 1) & (slots.size() - 1)) {
      if (slots[i].key == key) return &slots[i];
      if (slots[i].key == nullptr) return nullptr;
    }
  }
  // A free slot for a key not present, growing the table first when needed.
  Entry& add(PyObject* key) {
    // With 8 slots the fourth entry still fits (4 * 2 = 8) and the fifth doubles the table to 16.
    // An empty table grows to 8 on the first add.
    if ((used + 1) * 2 > slots.size()) grow();
    size_t i = slot_of(key);
    while (slots[i].key != nullptr) i = (i + 1) & (slots.size() - 1);
    ++used;
    // Only the key is set here; the caller fills in cls_ref and ctor before it lets go of the
    // lock.
    slots[i].key = key;
    return slots[i];
  }

  // Takes out the entry whose weak reference is `ref` (the class died), closing the gap by
  // shifting later entries of its probe run back; an empty entry when there is none.
  Entry take(PyObject* ref) {
    // The callback gets the weak reference and no longer the class, so there is no key to hash and
    // the whole table is searched.
    size_t i = 0;
    while (i < slots.size() && !(slots[i].key != nullptr && slots[i].cls_ref.get() == ref)) ++i;
    if (i == slots.size()) return {};
    Entry out = std::move(slots[i]);
    const size_t mask = slots.size() - 1;
    // find stops at the first free slot, so a hole inside a probe run would hide the entries
    // behind it. With 8 slots, the gap at 6 and j at 1, an entry whose home is 7 stays, while one
    // whose home is 5 moves to 6 and leaves the gap at 1.
    for (size_t j = (i + 1) & mask; slots[j].key != nullptr; j = (j + 1) & mask) {
      const size_t home = slot_of(slots[j].key);
      // Entry j may move into the gap unless its home lies cyclically in (i, j].
      const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (!stays) {
        slots[i] = std::move(slots[j]);
        i = j;
      }
    }
    // Moving an Entry copies its raw key, so the last gap still looks taken until it is reset
    // here.
    slots[i] = Entry{};
    --used;
    return out;
  }
  size_t size() const { return used; }

  uint64_t seed;
  // Base-2 logarithm of slots.size(). It must change together with slots, as slot_of takes its
  // index from it.
  int bits = 0;
  size_t used = 0;
  std::vector<Entry> slots;
  RwSpinLock lock;

 private:
  size_t slot_of(PyObject* key) const {
    // The multiplication carries the differences between addresses into the high bits, so the
    // index comes from the top: with 8 slots bits is 3 and x is shifted by 61. The low bits of
    // addresses are mostly equal through alignment.
    const uint64_t x = (reinterpret_cast<uintptr_t>(key) ^ seed) * 0x9E3779B97F4A7C15ULL;
    return static_cast<size_t>(x >> (64 - bits));
  }
  void grow() {
    // used restarts at 0 because add counts every entry again. The new table has twice the slots,
    // so those adds cannot trigger another grow.
    std::vector<Entry> old = std::exchange(slots, std::vector<Entry>(slots.empty() ? 8 : slots.size() * 2));
    bits = std::countr_zero(slots.size());
    used = 0;
    for (Entry& e : old) {
      if (e.key != nullptr) add(e.key) = std::move(e);
    }
  }
};

// Two 32-bit draws make one 64-bit seed. Each hook gets its own, so the same class falls into
// different slots in different caches.
uint64_t random_seed() {
  static std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) ^ rd();
}

// unit is a plain pointer that the hook neither counts nor frees, so the code unit must outlive
// the hook. cache belongs to the hook and is deleted in hook_dealloc.
struct HookObject {
  PyObject_HEAD
  pgraph::CodeUnit* unit;
  HookCache* cache;
};

HookObject* as_hook(PyObject* o) { return reinterpret_cast<HookObject*>(o); }

// Null until new_hook_type or init_hook_type is first called.
PyTypeObject* g_new_hook = nullptr;
PyTypeObject* g_init_hook = nullptr;

OwnedRef make_hook(PyTypeObject* type, pgraph::CodeUnit* unit) {
  // Allocated directly because both types forbid instantiation from Python. The memory comes
  // zeroed and already known to the garbage collector, so cache may be seen as null until it is
  // set below, and the handlers test for that.
  OwnedRef self = steal(PyType_GenericAlloc(type, 0));
  HookObject* h = as_hook(self.get());
  h->unit = unit;
  h->cache = new HookCache(random_seed());
  return self;
}

// The cache holds weak references whose callbacks are bound to this hook, and constructors that
// may lead back to it. Without visiting them the collector could not free such cycles. The type is
// visited because instances of heap types own a reference to it.
int hook_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (HookCache* c = as_hook(self)->cache) {
    for (const HookCache::Entry& e : c->slots) {
      Py_VISIT(e.cls_ref.get());
      Py_VISIT(e.ctor.get());
    }
  }
  return 0;
}

int hook_clear(PyObject* self) {
  if (HookCache* c = as_hook(self)->cache) {
    std::vector<HookCache::Entry> old;
    {
      // The table is emptied in one step, with used and bits reset to match, so a lookup that
      // comes later finds a valid empty cache and may fill it again.
      std::unique_lock lock(c->lock);
      old.swap(c->slots);
      c->used = 0;
      c->bits = 0;
    }
    // `old` drops its references here, outside the lock.
  }
  return 0;
}

void hook_dealloc(PyObject* self) {
  // Untracked first, so that a collection started by the releases below does not visit a
  // half-dismantled object.
  PyObject_GC_UnTrack(self);
  hook_clear(self);
  delete std::exchange(as_hook(self)->cache, nullptr);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // The type's reference goes last, since tp_free is still read from it.
  Py_DECREF(type);
}

PyObject* new_hook_builtin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Fast-call: the interpreter's __new__ slot passes the class and the arguments without a tuple.
PyMethodDef kNewHookBuiltin = {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(new_hook_builtin)),
                               METH_FASTCALL | METH_KEYWORDS,
                               "Create and return a new object.  See help(type) for accurate signature."};

// Whether `value` (a class namespace's `__new__` or `__init__`) is this hook.
bool is_this_hook(PyObject* value, PyObject* hook) {
  if (value == hook) return true;
  // A NewHook sits in the class wrapped in a builtin, so the namespace value is not the hook
  // itself. All these builtins share one C function; only the bound self tells one hook from
  // another.
  return PyCFunction_Check(value) && PyCFunction_GET_FUNCTION(value) == kNewHookBuiltin.ml_meth &&
         PyCFunction_GET_SELF(value) == hook;
}

// For error messages: a __repr__ that fails must not replace the error being reported.
std::string repr_or(PyObject* obj, const char* fallback) {
  OwnedRef r = OwnedRef::steal(PyObject_Repr(obj));
  if (!r) {
    PyErr_Clear();
    return fallback;
  }
  const char* s = PyUnicode_AsUTF8(r.get());
  if (s == nullptr) {
    PyErr_Clear();
    return fallback;
  }
  return s;
}

// Whether the weak reference still points at `obj` (a dead one points at nothing).
bool weak_is(PyObject* ref, PyObject* obj) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* target = nullptr;
  // A dead reference gives 0 and a null target, which equals no class. The result is a new
  // reference, unlike the borrowed one in the other branch.
  if (PyWeakref_GetRef(ref, &target) < 0) throw PyErrAlreadySet();
  const bool same = target == obj;
  Py_XDECREF(target);
  return same;
#else
  return PyWeakref_GetObject(ref) == obj;
#endif
}

// A strong reference held on the hot path of an instantiation, where the interpreter lock is
// always held: released without OwnedRef's lock check (a thread-state lookup per drop).
class HeldRef {
 public:
  // Takes over the caller's reference and does not add one.
  explicit HeldRef(PyObject* p) : p_(p) {}
  ~HeldRef() { Py_XDECREF(p_); }
  HeldRef(const HeldRef&) = delete;
  HeldRef& operator=(const HeldRef&) = delete;
  PyObject* get() const { return p_; }

 private:
  PyObject* p_;
};

// The weak-reference callback of a cache entry: its class died. Bound to the hook object, so
// the hook (and its cache) outlives every reference that can still call it.
PyObject* drop_dead_class(PyObject* hook, PyObject* ref) {
  HookCache* cache = as_hook(hook)->cache;
  if (cache == nullptr) Py_RETURN_NONE;
  HookCache::Entry gone;
  {
    std::unique_lock lock(cache->lock);
    // Finds nothing when the entry was already replaced or cleared; gone then stays empty.
    gone = cache->take(ref);
  }
  // `gone` drops its references here, outside the lock (a drop may run Python code).
  Py_RETURN_NONE;
}

// Must be static: the function object made from it keeps a pointer to this record.
PyMethodDef kDropDeadClass = {"_drop_dead_class", drop_dead_class, METH_O, nullptr};

// The constructor that follows `hook` in the MRO of `cls`, cached per class; a new reference.
PyObject* cached_super_lookup(HookCache& cache, PyObject* hook, PyObject* cls, PyObject* name) {
  {
    // The usual path. The new reference is taken while the lock is held, because afterwards a
    // writer could drop the entry and its constructor with it.
    std::shared_lock lock(cache.lock);
    HookCache::Entry* e = cache.find(cls);
    if (e != nullptr && weak_is(e->cls_ref.get(), cls)) return Py_NewRef(e->ctor.get());
  }
  const Names& n = Names::get();
  OwnedRef mro = steal(PyObject_GetAttr(cls, n.mro));
  OwnedRef seq = steal(PySequence_Fast(mro.get(), "__mro__ must be a sequence"));
  OwnedRef answer;
  bool seen = false;
  // Bases before the one that holds this hook are passed over. For class D(C) with the hook on C,
  // the walk skips D, sees the hook in C and answers with the first later base that defines the
  // name, at the latest object. Reading each __dict__ keeps inherited values from hiding where a
  // name is defined.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()) && !answer; ++i) {
    PyObject* base = PySequence_Fast_GET_ITEM(seq.get(), i);
    OwnedRef ns = steal(PyObject_GetAttr(base, n.dict));
    OwnedRef value = OwnedRef::steal(PyObject_GetItem(ns.get(), name));
    if (!value) {
      PyErr_Clear();  // absent, whatever the lookup said
      continue;
    }
    if (seen) {
      answer = std::move(value);
    } else if (is_this_hook(value.get(), hook)) {
      seen = true;
    }
  }
  if (!answer) {
    const std::string what = PyUnicode_Check(name) ? utf8_text(name) : "?";
    // Reached when no base holds this hook, or no base after it defines the name.
    raise_py(PyExc_RuntimeError, fmt::format("vorn hook: no next {} in MRO of {}", what, repr_or(cls, "<unrepr>")));
  }
  // Made before the lock: they allocate.
  OwnedRef on_death = steal(PyCFunction_NewEx(&kDropDeadClass, hook, nullptr));
  // The callback object holds the hook, and the cache holds the weak reference, which keeps the
  // callback alive for as long as the entry exists.
  OwnedRef weak = steal(PyWeakref_NewRef(cls, on_death.get()));
  HookCache::Entry replaced;
  {
    std::unique_lock lock(cache.lock);
    HookCache::Entry* e = cache.find(cls);
    // The lookup above ran without the lock and may have run Python code, so another thread can
    // have stored this class meanwhile. Its entry wins and the local objects are dropped.
    if (e != nullptr && weak_is(e->cls_ref.get(), cls)) return Py_NewRef(e->ctor.get());
    if (e != nullptr) {
      // Moved to a variable declared outside the block, so that its references are released after
      // the lock.
      replaced = std::move(*e);  // a freed class at the same address
    } else {
      e = &cache.add(cls);
    }
    e->key = cls;
    e->cls_ref = std::move(weak);
    // The cache keeps one reference and the caller gets the other through release().
    e->ctor = answer.clone();
  }
  return answer.release();
}

// The interpreter's __new__ slot of classes with a Python-level __new__, read from a class
// made for it when the hook objects are looked up.
newfunc g_slot_tp_new = nullptr;

// The test object.__new__ makes before it allocates for `type`: below the classes whose __new__
// is Python-level, the first static base must allocate as object does.
bool object_new_is_safe(PyTypeObject* type) {
  // Before hook_signature has stored the slot function the walk below cannot tell the classes
  // apart, so the caller takes the ordinary call instead.
  if (g_slot_tp_new == nullptr) return false;
  PyTypeObject* base = type;
  while (base != nullptr && base->tp_new == g_slot_tp_new) base = base->tp_base;
  return base != nullptr && base->tp_new == PyBaseObject_Type.tp_new;
}

PyObject* new_hook_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  HookSession& s = require_hook_session();
  HookObject* h = as_hook(self);
  // Recorded before the arguments are looked at, so an attempt that fails below counts too.
  s.record_instantiation(h->unit);
  if (nargs == 0) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    throw PyErrAlreadySet();
  }
  PyObject* cls = args[0];
  // args[0] is the class being created, which can be a subclass of the one that carries the hook;
  // the cache therefore has an entry for each.
  HeldRef target(cached_super_lookup(*h->cache, self, cls, Names::get().new_));
  const bool extra = nargs > 1 || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0);
  // object.__new__ rejects extra arguments once a class overrides __new__, and the hook is such an
  // override. This branch therefore makes the decision itself and calls on without them.
  if (target.get() == s.injector_defs().object_new.get() && PyType_Check(cls)) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    // As object.__new__ itself decides for an unhooked class: arguments are for __init__, and
    // a class that keeps object's __init__ takes none.
    if (extra && type->tp_init == PyBaseObject_Type.tp_init) {
      PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments", type->tp_name);
      throw PyErrAlreadySet();
    }
    if (object_new_is_safe(type)) {
      // object's own allocation, without the wrapper's argument tuple.
      static PyObject* empty = PyTuple_New(0);
      if (empty == nullptr) throw PyErrAlreadySet();
      // The arguments are left out here; the interpreter still passes them to __init__ afterwards.
      return check_py(PyBaseObject_Type.tp_new(type, empty, nullptr));
    }
    // Here object's wrapper gets the class alone and makes its own check of the base type.
    return steal(PyObject_CallOneArg(target.get(), cls)).release();
  }
  return check_py(PyObject_Vectorcall(target.get(), args, static_cast<size_t>(nargs), kwnames));
}

PyObject* new_hook_builtin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The code inside reports errors by throwing, which must not reach the interpreter's C frames;
  // py_entry stands between them.
  return py_entry([&] { return new_hook_impl(self, args, nargs, kwnames); });
}

// NewHook.__call__: the same through a tuple and a dict.
PyObject* new_hook_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_entry([&]() -> PyObject* {
    // Rebuilds the fast-call layout: positional values, then keyword values, with the names in a
    // tuple of their own. A call (C, 1, x=2) gives the stack C, 1, 2, nargs 2 and kwnames ("x",).
    std::vector<PyObject*> stack(&PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 0) + PyTuple_GET_SIZE(args));
    OwnedRef kwnames;
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
      kwnames = steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
      PyObject *key, *value;
      Py_ssize_t pos = 0, i = 0;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // PyTuple_SET_ITEM takes over a reference, while PyDict_Next only lends the key, hence
        // Py_NewRef.
        PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(key));
        stack.push_back(value);  // borrowed: the dict holds it for the call
      }
    }
    // nargs counts the positional values only; the keyword values behind them are found through
    // kwnames.
    return new_hook_impl(self, stack.data(), PyTuple_GET_SIZE(args), kwnames.get());
  });
}

// The first positional argument is the instance and does not count as extra.
bool has_extra_args(PyObject* args, PyObject* kwargs) {
  return PyTuple_GET_SIZE(args) > 1 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0);
}

PyObject* first_arg(PyObject* args) {
  if (PyTuple_GET_SIZE(args) == 0) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    throw PyErrAlreadySet();
  }
  // Borrowed from args.
  return PyTuple_GET_ITEM(args, 0);
}

PyObject* init_hook_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_entry([&]() -> PyObject* {
    HookSession& s = require_hook_session();
    HookObject* h = as_hook(self);
    s.record_instantiation(h->unit);
    PyObject* inst = first_arg(args);
    // The type of the instance and not the class that carries the hook: for a subclass the next
    // __init__ has to come from the subclass's MRO.
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(inst));
    HeldRef target(cached_super_lookup(*h->cache, self, cls, Names::get().init));
    // With the hook in place of __init__, object.__init__ would reject arguments meant for a
    // __new__ of the class. They are dropped when the class has its own __new__ and refused when
    // it has not.
    if (target.get() == s.injector_defs().object_init.get() && has_extra_args(args, kwargs)) {
      // As object.__init__ decides for an unhooked class that keeps object's __new__.
      if (Py_TYPE(inst)->tp_new == PyBaseObject_Type.tp_new) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments", Py_TYPE(inst)->tp_name);
        throw PyErrAlreadySet();
      }
      return steal(PyObject_CallOneArg(target.get(), inst)).release();
    }
    return check_py(PyObject_Call(target.get(), args, kwargs));
  });
}

PyObject* init_hook_get(PyObject* self, PyObject* obj, PyObject*) {
  return py_entry([&]() -> PyObject* {
    // Without this method a call through an instance would not pass that instance. Access through
    // the class returns the hook itself, as for a plain function.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return steal(PyObject_CallFunctionObjArgs(require_hook_session().injector_defs().method_type.get(), self, obj,
                                              nullptr))
        .release();
  });
}

// There is no descriptor slot, because __new__ is static: it gets the class as an ordinary
// argument and must not be bound.
PyType_Slot kNewHookSlots[] = {
    {Py_tp_call, reinterpret_cast<void*>(new_hook_call)},
    {Py_tp_traverse, reinterpret_cast<void*>(hook_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(hook_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(hook_dealloc)},
    {0, nullptr},
};

PyType_Slot kInitHookSlots[] = {
    {Py_tp_call, reinterpret_cast<void*>(init_hook_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(init_hook_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(hook_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(hook_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(hook_dealloc)},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC obliges every instance to be allocated and freed the collector's way, as
// make_hook and hook_dealloc do.
PyType_Spec kNewHookSpec = {"vorn.sensor.j4.NewHook", sizeof(HookObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, kNewHookSlots};
PyType_Spec kInitHookSpec = {"vorn.sensor.j4.InitHook", sizeof(HookObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             kInitHookSlots};

// ---- the decision

bool is_unique_code(PyObject* cls, PyObject* cls_dict, PyObject* cls_module, const std::string& module_path,
                    PyObject* func, PyObject* code) {
  // Answers whether func was written for this class, so that changing its code affects no other
  // class. A function borrowed from elsewhere fails on its module or file name, and
  // hook_class_impl then attaches a hook instead.
  const Names& n = Names::get();
  OwnedRef func_module = optional_attr(func, n.module);
  if (!func_module || cls_module == nullptr) return false;
  if (check_py(PyObject_RichCompareBool(func_module.get(), cls_module, Py_EQ)) == 0) return false;
  OwnedRef filename = steal(PyObject_GetAttr(code, n.co_filename));
  if (!PyUnicode_Check(filename.get())) {
    PyErr_Format(PyExc_TypeError, "co_filename must be a str, not %.200s", Py_TYPE(filename.get())->tp_name);
    throw PyErrAlreadySet();
  }
  const std::string file = utf8_text(filename.get());
  if (file == module_path) return true;
  // Generated constructors have a file name that is not the module's. This test reads the class's
  // own namespace, so a subclass of a dataclass does not pass by inheritance; the attrs test below
  // does see inherited attributes.
  if (ns_item(cls_dict, n.dataclass_params)) return true;  // dataclasses' generated code
  if (has_attr(cls, n.attrs_attrs)) return true;             // attrs' generated code
  log::warn(kClassesJ4Log, "custom {}.{} func with suspected code object: {} != {}", str_or_empty(cls, n.name),
            str_or_empty(func, n.name), file, module_path);
  return false;
}

std::string path_text(const live::FileModule& m) { return utf8_lossy(m.source.path().native()); }

void attach(HookSession& s, PyObject* cls, PyObject* name, PyObject* value) {
  // Calls type.__setattr__ itself, so a metaclass with its own __setattr__ neither sees nor
  // refuses the change.
  OwnedRef r = steal(PyObject_CallFunctionObjArgs(s.injector_defs().setattr.get(), cls, name, value, nullptr));
}

PyObject* hook_class_impl(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ParamSpec spec{"__vorn_hook_class__()", {"cls", "module_hash", "lineno"}};
  PyObject* a[3];
  if (!parse_args(spec, args, nargs, kwnames, a)) throw PyErrAlreadySet();
  PyObject* cls = a[0];
  const u128 hash = arg_u128(a[1], "module_hash");
  const uint64_t lineno = arg_u64(a[2], "lineno");
  HookSession& s = require_hook_session();
  const InjectorDefs& defs = s.injector_defs();
  const Names& n = Names::get();
  // Every successful way out returns the same class object; hooking changes it in place.
  auto unchanged = [&] { return Py_NewRef(cls); };

  const bool is_class = PyType_Check(cls);
  // The type test comes first because a subclass check raises for anything that is not a class.
  if (is_class && defs.is_test_case(cls)) return unchanged();

  live::FileModule& module = s.module_by_hash(hash);
  const std::string path = path_text(module);

  if (PyObject_IsTrue(steal(PyObject_CallOneArg(defs.is_abstract.get(), cls)).get()) > 0) {
    log::trace(kClassesJ4Log, "Skipping abstract class instrumentation: {}:{}", path, str_or_empty(cls, n.name));
    return unchanged();
  }
  // A failed truth test gives -1, which the condition above treats as false, so its error is
  // picked up here.
  if (PyErr_Occurred()) throw PyErrAlreadySet();
  if (has_attr(cls, n.pyx_vtable)) return unchanged();  // a Cython extension type

  OwnedRef name_obj = steal(PyObject_GetAttr(cls, n.name));
  if (!PyUnicode_Check(name_obj.get())) {
    PyErr_Format(PyExc_TypeError, "__name__ must be a str, not %.200s", Py_TYPE(name_obj.get())->tp_name);
    throw PyErrAlreadySet();
  }
  const std::string name = utf8_text(name_obj.get());

  if ((module.core->inner->flags & pgraph::kModTest) != 0) {
    // "TestFoo" and "FooTest" are left alone, "MyTests" is not. pytest does not collect a test
    // class that has a constructor of its own, so attaching one would make its tests disappear.
    // The setup_ attributes catch such classes under other names, also when inherited.
    if (name.size() >= 4 && (name.starts_with("Test") || name.ends_with("Test"))) return unchanged();
    if (has_attr(cls, n.setup_method) || has_attr(cls, n.setup_class)) return unchanged();
  }

  OwnedRef ns = steal(PyObject_GetAttr(cls, n.dict));
  OwnedRef cls_module = optional_attr(cls, n.module);

  const auto& starts = module.source.line_starts();
  // lineno counts from 1. This test has to come before the index lineno - 1, which would wrap
  // around for 0.
  if (lineno == 0 || lineno > starts.size()) {
    PyErr_Format(PyExc_ValueError, "lineno %llu is outside the %zu lines of %s", static_cast<unsigned long long>(lineno),
                 starts.size(), path.c_str());
    throw PyErrAlreadySet();
  }
  const pgraph::SourceOffset pos = starts[lineno - 1];
  pgraph::CodeUnit* unit = module.unit_at_pos(pos);
  if (unit == nullptr) raise_py(PyExc_RuntimeError, fmt::format("{}: Cannot find code unit for class {}", module.format_pos(pos), name));

  const auto range = unit->range();
  if (unit->assigns.is_empty()) {
    log::error(kClassesJ4Log, "{}: Cannot resolve unit for {}: no symbol defined, unit loc: {}", module.format_pos(pos), name,
               module.format_range(range.start, range.end));
    raise_py(PyExc_RuntimeError, fmt::format("Cannot resolve unit for {}: no symbol defined", name));
  }
  pgraph::SymbolCore* symbol = *unit->assigns.begin();
  // The symbol the unit assigns must carry the runtime name of the class. Otherwise the line
  // points at another definition and the instantiations would be recorded for the wrong unit.
  if (symbol->name != name) {
    log::error(kClassesJ4Log, "{}: Cannot resolve unit for {}: found symbol assign to {}, unit loc: {}", module.format_pos(pos),
               name, symbol->name, module.format_range(range.start, range.end));
    raise_py(PyExc_RuntimeError, fmt::format("Cannot resolve unit for {}: found symbol assign to {}", name, symbol->name));
  }

  // Only TestScope ends the work. A missing symbol or one that is not a class is logged, and the
  // class is hooked all the same.
  switch (s.class_symbol(module, symbol)) {
    case ClassSymbol::Missing:
      log::warn(kClassesJ4Log, "{}: Cannot find class symbol in module: {}", module.format_pos(pos), name);
      break;
    case ClassSymbol::NotClass:
      log::warn(kClassesJ4Log, "{}: symbol is not a class: {}", module.format_pos(pos), name);
      break;
    case ClassSymbol::TestScope:
      log::debug(kClassesJ4Log, "{}: Class is base of a test, cannot instrument: {}", module.format_pos(pos), name);
      return unchanged();
    case ClassSymbol::Class:
      break;
  }

  // Only an __init__ defined in this class counts. Changing an inherited one would record this
  // unit for instances of the base as well.
  OwnedRef own_init = ns_item(ns.get(), n.init);
  if (own_init) {
    if (OwnedRef code = code_of(own_init.get())) {
      // The code already carries a probe, so a second pass over the same class changes nothing.
      if (defs.has_instrumented_marker(code.get())) return unchanged();
      if (is_unique_code(cls, ns.get(), cls_module.get(), path, own_init.get(), code.get())) {
        log::trace(kClassesJ4Log, "Hooking class {}:{} with unique __init__", path, name);
        OwnedRef probed = s.instrument_ctor(module, unit, code.get());
        // The function object stays and only its code is replaced, so references to it taken
        // earlier run the probed code too.
        check_py(PyObject_SetAttr(own_init.get(), n.code, probed.get()));
        return unchanged();
      }
    }
  }

  OwnedRef own_new = ns_item(ns.get(), n.new_);
  OwnedRef new_code;
  if (own_new) {
    // A class namespace keeps __new__ wrapped in a staticmethod; __func__ is the function whose
    // code can be replaced. A value without __func__ is used as it is.
    OwnedRef f = optional_attr(own_new.get(), n.func);
    if (!f) f = own_new.clone();
    new_code = code_of(f.get());
    if (new_code) {
      if (defs.has_instrumented_marker(new_code.get())) return unchanged();
      if (is_unique_code(cls, ns.get(), cls_module.get(), path, f.get(), new_code.get())) {
        log::trace(kClassesJ4Log, "Hooking class {}:{} with unique __new__", path, name);
        OwnedRef probed = s.instrument_ctor(module, unit, new_code.get());
        check_py(PyObject_SetAttr(f.get(), n.code, probed.get()));
        return unchanged();
      }
    }
  }

  // Compares the metaclass exactly, so enums with a derived metaclass go on. An enum with a unique
  // constructor of its own was already probed above.
  if (reinterpret_cast<PyObject*>(Py_TYPE(cls)) == defs.enum_meta.get()) return unchanged();

  if (!own_new || !new_code) {
    PyTypeObject* type = new_hook_type();
    if (type == nullptr) throw PyErrAlreadySet();
    // For example a class that only inherits its constructors, or whose __init__ was borrowed from
    // another module: the new __new__ records and then continues with the next one in the MRO,
    // leaving __init__ untouched.
    OwnedRef hook = make_hook(type, unit);
    // A builtin function, as object.__new__ is: inspect.signature then reads the constructor
    // the class inherits, not the hook's (*args, **kwargs).
    OwnedRef builtin = steal(PyCFunction_NewEx(&kNewHookBuiltin, hook.get(), nullptr));
    log::trace(kClassesJ4Log, "Attaching NewHook to {}:{}", path, name);
    attach(s, cls, n.new_, builtin.get());
    // None means that inspect copes without help, so no descriptor is put on the class.
    if (defs.signature.get() != Py_None) attach(s, cls, n.signature, defs.signature.get());
    return unchanged();
  }
  if (!own_init) {
    // The class has a __new__ with shared code that must not be changed, but __init__ is free to
    // take the hook.
    PyTypeObject* type = init_hook_type();
    if (type == nullptr) throw PyErrAlreadySet();
    OwnedRef hook = make_hook(type, unit);
    log::trace(kClassesJ4Log, "Attaching InitHook to {}:{}", path, name);
    attach(s, cls, n.init, hook.get());
    return unchanged();
  }
  // Left over are classes that define both methods when neither could be given a probe above.
  raise_py(PyExc_RuntimeError, fmt::format("Cannot hook class {}:{} without __new__ or __init__", path, name));
}

PyObject* hook_class(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&] { return hook_class_impl(args, nargs, kwnames); });
}

PyObject* get_original_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    static const ParamSpec spec{"get_original_code()", {"code"}};
    PyObject* a[1];
    if (!parse_args(spec, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    if (!PyCode_Check(a[0])) {
      PyErr_Format(PyExc_TypeError, "argument 'code' must be code, not %.200s", Py_TYPE(a[0])->tp_name);
      throw PyErrAlreadySet();
    }
    const InjectorDefs& defs = require_hook_session().injector_defs();
    // Without the marker, the constant before the last is an ordinary value and must not be
    // returned.
    if (!defs.has_instrumented_marker(a[0])) Py_RETURN_NONE;
    OwnedRef consts = steal(PyObject_GetAttr(a[0], Names::get().co_consts));
    const Py_ssize_t len = PyObject_Length(consts.get());
    if (len < 0) throw PyErrAlreadySet();
    if (len < 2) Py_RETURN_NONE;
    // With constants (None, 1, original, marker) the length is 4 and index 2 is the original. The
    // tuple keeps that code object alive as long as the probed one lives.
    return check_py(PySequence_GetItem(consts.get(), len - 2));
  });
}

// The part of the text before "--" is read by the interpreter as the signature, so inspect can
// show the parameters of this builtin.
PyMethodDef kHookClassDef = {
    "__vorn_hook_class__", VORN_FASTCALL(hook_class), METH_FASTCALL | METH_KEYWORDS,
    "__vorn_hook_class__(cls, module_hash, lineno)\n--\n\n"
    "Hook every class definition in an instrumented module and decide whether and how to\n"
    "instrument a constructor: by rewriting the bytecode of the class's own __init__ or\n"
    "__new__, or by attaching a native hook to the class."};

PyMethodDef kGetOriginalCodeDef = {
    "get_original_code", VORN_FASTCALL(get_original_code), METH_FASTCALL | METH_KEYWORDS,
    "get_original_code(code)\n--\n\n"
    "Look up the original (pre-instrumentation) code object stashed by\n"
    "`BytecodeInstrumentor`. Layout: `co_consts[-1] == INSTRUMENTED_MARKER`,\n"
    "`co_consts[-2] == original code`. Returns None for uninstrumented code.\n"
    "\n"
    "Exposed to Python so integrations (cloudpickle, numba) can serialize /\n"
    "JIT-compile the pristine bytecode without referencing the marker literal\n"
    "themselves."};

// Asks `inspect` once whether it reads a class's signature past a builtin `__new__` (with and
// without a Python __init__); where it does not, the descriptor below stands in for it on
// hooked classes.
constexpr const char* kSignatureSource = R"(
import inspect as _inspect, types as _types

class _Probe:
    def __init__(self, a):
        pass
class _Bare:
    pass
class WithNew:
    def __new__(cls):
        pass
needed = False
for _p in (_Probe, _Bare):
    _p.__new__ = len
    try:
        _inspect.signature(_p)
    except ValueError:
        needed = True

def _own(value):
    if isinstance(value, staticmethod):
        value = value.__func__
    return value if isinstance(value, (_types.FunctionType, _types.MethodType)) else None

def _signature(cls):
    # As newer interpreters read it: the first class of the MRO with a Python __new__ or
    # __init__ of its own gives the signature, without its first parameter.
    for base in cls.__mro__:
        for name in ("__new__", "__init__"):
            f = _own(base.__dict__.get(name))
            if f is not None:
                sig = _inspect.signature(f)
                return sig.replace(parameters=tuple(sig.parameters.values())[1:])
    return _inspect.signature(object)

class HookSignature:
    __slots__ = ()
    def __get__(self, obj, owner=None):
        if obj is not None:
            raise AttributeError("__signature__")
        return _signature(owner)
)";

OwnedRef hook_signature() {
  OwnedRef globals = steal(PyDict_New());
  OwnedRef builtins = OwnedRef::borrow(PyEval_GetBuiltins());
  // Code run in a bare dict needs its builtins given explicitly for names such as len and
  // isinstance.
  check_py(PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()));
  check_py(PyDict_SetItemString(globals.get(), "__name__", steal(PyUnicode_FromString("vorn.sensor.j4")).get()));
  steal(PyRun_String(kSignatureSource, Py_file_input, globals.get(), globals.get()));
  PyObject* with_new = PyDict_GetItemString(globals.get(), "WithNew");
  if (with_new == nullptr || !PyType_Check(with_new)) throw InternalError("WithNew missing");
  // Any class with a Python __new__ has the interpreter's generic slot function here. It is a
  // plain C function pointer, so it stays valid after WithNew and the globals are gone.
  g_slot_tp_new = reinterpret_cast<PyTypeObject*>(with_new)->tp_new;
  PyObject* needed = PyDict_GetItemString(globals.get(), "needed");
  // The probe classes are given a builtin __new__, as a hooked class would be. The answer None
  // tells hook_class_impl to leave __signature__ alone.
  if (needed != Py_True) return OwnedRef::borrow(Py_None);
  PyObject* cls = PyDict_GetItemString(globals.get(), "HookSignature");
  if (cls == nullptr) throw InternalError("HookSignature missing");
  // One instance serves all hooked classes, since it has no state and gets the class through
  // __get__. Its functions keep the globals dict alive.
  return steal(PyObject_CallNoArgs(cls));
}

}  // namespace

OwnedRef code_of(PyObject* obj) {
  // Null for objects without __code__, such as builtins; the callers take that as "cannot be
  // rewritten".
  OwnedRef code = optional_attr(obj, Names::get().code);
  if (code && !PyCode_Check(code.get())) {
    PyErr_Format(PyExc_TypeError, "__code__ must be a code object, not %.200s", Py_TYPE(code.get())->tp_name);
    throw PyErrAlreadySet();
  }
  return code;
}

// Needs the interpreter lock. The first failure throws, and whatever d holds by then is released
// with it.
InjectorDefs InjectorDefs::create() {
  InjectorDefs d;
  OwnedRef inspect = steal(PyImport_ImportModule("inspect"));
  OwnedRef enum_module = steal(PyImport_ImportModule("enum"));
  OwnedRef types = steal(PyImport_ImportModule("types"));
  OwnedRef builtins = steal(PyImport_ImportModule("builtins"));
  OwnedRef object = steal(PyObject_GetAttrString(builtins.get(), "object"));
  OwnedRef type = steal(PyObject_GetAttrString(builtins.get(), "type"));
  d.setattr = steal(PyObject_GetAttrString(type.get(), "__setattr__"));
  d.enum_meta = steal(PyObject_GetAttrString(enum_module.get(), "EnumMeta"));
  if (!PyType_Check(d.enum_meta.get())) {
    PyErr_Format(PyExc_TypeError, "expected a class, not %.200s", Py_TYPE(d.enum_meta.get())->tp_name);
    throw PyErrAlreadySet();
  }
  d.is_abstract = steal(PyObject_GetAttrString(inspect.get(), "isabstract"));
  // These two are compared by identity with what cached_super_lookup finds in the __dict__ of
  // object, so they have to be the very same objects and not wrappers around them.
  d.object_new = steal(PyObject_GetAttrString(object.get(), "__new__"));
  d.object_init = steal(PyObject_GetAttrString(object.get(), "__init__"));
  d.method_type = steal(PyObject_GetAttrString(types.get(), "MethodType"));
  d.marker = steal(PyUnicode_InternFromString("__vorn_instrumented__"));
  d.signature = hook_signature();
  return d;
}

bool InjectorDefs::is_test_case(PyObject* cls) const {
  if (!test_case_) {
    // Looks only among modules already loaded and imports nothing: a class derived from TestCase
    // needs unittest loaded first. The "no" is not stored, so a later import is noticed, while the
    // class itself is looked up once.
    OwnedRef unittest = OwnedRef::steal(PyImport_GetModule(Names::get().unittest));
    if (!unittest) {
      if (PyErr_Occurred()) throw PyErrAlreadySet();
      return false;
    }
    OwnedRef test_case = steal(PyObject_GetAttrString(unittest.get(), "TestCase"));
    if (!PyType_Check(test_case.get())) {
      PyErr_Format(PyExc_TypeError, "expected a class, not %.200s", Py_TYPE(test_case.get())->tp_name);
      throw PyErrAlreadySet();
    }
    test_case_ = std::move(test_case);
  }
  // cls must be a class, or the check raises; hook_class_impl tests that before calling.
  return check_py(PyObject_IsSubclass(cls, test_case_.get())) != 0;
}

bool InjectorDefs::has_instrumented_marker(PyObject* code) const {
  OwnedRef consts = steal(PyObject_GetAttr(code, Names::get().co_consts));
  const Py_ssize_t len = PyObject_Length(consts.get());
  if (len < 0) throw PyErrAlreadySet();
  if (len == 0) return false;
  OwnedRef last = steal(PySequence_GetItem(consts.get(), len - 1));
  // The quick test for code made in this process. The text comparison below covers equal strings
  // that are a different object, as in code that was copied or loaded again.
  if (last.get() == marker.get()) return true;
  return PyUnicode_Check(last.get()) && PyUnicode_CompareWithASCIIString(last.get(), "__vorn_instrumented__") == 0;
}

PyMethodDef* vorn_hook_class_def() { return &kHookClassDef; }
PyMethodDef* get_original_code_def() { return &kGetOriginalCodeDef; }
// May return null with a Python error set; the caller tests for it before make_hook.
PyTypeObject* new_hook_type() { return type_from_spec(&g_new_hook, &kNewHookSpec); }

Py_ssize_t hook_cache_size(PyObject* obj) {
  PyObject* hook = obj;
  // Accepts the builtin stored as __new__ as well as a hook object and unwraps the former.
  if (PyCFunction_Check(obj) && PyCFunction_GET_FUNCTION(obj) == kNewHookBuiltin.ml_meth) hook = PyCFunction_GET_SELF(obj);
  // -1 means "not a hook" and sets no Python error. While a type has not been created its pointer
  // is null and matches no object.
  if (!Py_IS_TYPE(hook, g_new_hook) && !Py_IS_TYPE(hook, g_init_hook)) return -1;
  HookCache* cache = as_hook(hook)->cache;
  if (cache == nullptr) return 0;
  std::shared_lock lock(cache->lock);
  return static_cast<Py_ssize_t>(cache->size());
}
PyTypeObject* init_hook_type() { return type_from_spec(&g_init_hook, &kInitHookSpec); }

}  // namespace vorn::j4
