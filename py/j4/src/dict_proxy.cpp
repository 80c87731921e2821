/*
 * Swaps a registry dictionary for an instance of a generated subclass that reports reads to the
 * active proxy session. r_expr reports single elements, while r_dict checks that a replacement
 * would go unnoticed, gets the class from the session or from build_class, and copies the registry
 * into it. On that object, single-key reads run native code that reads first and then records the
 * value, and whole-value reads run Python methods that record first and then delegate to the
 * registry type. The session keeps one class per registry type; descriptors and helper objects are
 * shared by the whole process.
 */
#include "j4/dict_proxy.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log.h"
#include "base/u128.h"
#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/ref.h"
#include "j4/bind/types.h"
#include "j4/proxy_session.h"

namespace vorn::j4 {
namespace {

constexpr std::string_view kDictProxyLog = "j4";

// ---- VornProxyBase

PyTypeObject* g_base_type = nullptr;
PyType_Slot kBaseSlots[] = {{Py_tp_doc, const_cast<char*>("")}, {0, nullptr}};
// The zero sizes inherit the layout of object, so this type adds no storage that could clash with
// that of a dict type when both are bases of one class. Without the BASETYPE flag build_class
// could not derive from it.
PyType_Spec kBaseSpec = {"VornProxyBase", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kBaseSlots};

// ---- the generated class

// The methods of every DictProxy class besides the three single-key reads, run in a namespace
// holding `base_cls` (the registry type), the four native helpers and `_vorn_dx_defaultdict`.
// Every method delegates to the registry type, never to the proxy's own overrides. Besides the
// enumerations, every read of the whole value (comparison, repr, reversal, copy, union,
// pickling and copy-module copies) records the registry as used; pickles and copies are of the
// registry type itself, so they work wherever the registry would.
//
// The single-key reads (`__getitem__`, `get`, `__contains__`) are native methods of
// VornProxyBase placed in the class: they are the hot path of every registry lookup, and a
// Python frame around the helper would cost more than the read itself.
constexpr const char* kMethodsSource = R"py(
def _records_whole(name):
    def method(self, *args):
        _vorn_dx_full(self)
        return getattr(base_cls, name)(self, *args)

    method.__name__ = method.__qualname__ = name
    return method


for _name in ("items", "keys", "values", "__iter__", "__eq__", "__ne__", "__reversed__", "copy", "__or__",
              "__ror__"):
    globals()[_name] = _records_whole(_name)


def __init__(self, *args, **kwargs):
    base_cls.__init__(self, *args, **kwargs)


def __repr__(self):
    _vorn_dx_full(self)
    text = base_cls.__repr__(self)
    own = type(self).__name__ + "("
    if text.startswith(own):
        text = base_cls.__name__ + "(" + text[len(own):]
    return text


def __copy__(self):
    _vorn_dx_full(self)
    args = (self.default_factory,) if isinstance(self, _vorn_dx_defaultdict) else ()
    out = base_cls(*args)
    for key, value in base_cls.items(self):
        out[key] = value
    if self.__dict__:
        out.__dict__.update(self.__dict__)
    return out


def __reduce_ex__(self, protocol):
    _vorn_dx_full(self)
    args = (self.default_factory,) if isinstance(self, _vorn_dx_defaultdict) else ()
    return base_cls, args, (self.__dict__ or None), None, iter(base_cls.items(self))
)py";

// The methods the source defines, in the order of the class namespace (after the native
// single-key reads).
constexpr std::array<const char*, 14> kMethodNames = {
    "items",    "keys",   "values", "__iter__", "__init__", "__eq__",   "__ne__",
    "__repr__", "__reversed__", "copy", "__or__", "__ror__", "__copy__", "__reduce_ex__"};

std::string type_name(PyTypeObject* type) { return type->tp_name != nullptr ? type->tp_name : "<unknown>"; }

// Leaves by throwing in every case, so callers go on without a return and may rely on the type
// they asked for.
void type_error(const char* name, const char* expected, PyObject* got) {
  PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %.200s", name, expected, Py_TYPE(got)->tp_name);
  throw PyErrAlreadySet();
}

void arg_type(PyObject* obj, const char* name) {
  if (!PyType_Check(obj)) type_error(name, "type", obj);
}

// parent.<method>(*args), looked up on the type so that a registry type's own override runs.
OwnedRef call_on_type(PyObject* parent, PyObject* method_name, std::initializer_list<PyObject*> args) {
  // The attribute comes from the type and is not bound, so the instance has to be the first
  // argument. Looking it up on the instance would find the DictProxy method again and recurse
  // without end.
  OwnedRef method = OwnedRef::steal(check_py(PyObject_GetAttr(parent, method_name)));
  // Sized for the longest call, which passes the instance, key and default; args must not hold
  // more than three entries.
  std::array<PyObject*, 3> argv{};
  size_t n = 0;
  for (PyObject* a : args) argv[n++] = a;
  return OwnedRef::steal(check_py(PyObject_Vectorcall(method.get(), argv.data(), n, nullptr)));
}

PyObject* interned(const char* text) {
  // Interned once per process; the interpreter keeps interned strings alive.
  PyObject* s = PyUnicode_InternFromString(text);
  return check_py(s);
}

PyObject* name_getitem() {
  static PyObject* s = nullptr;
  // The pointer stays null when interning throws, so the next call tries again.
  if (s == nullptr) s = interned("__getitem__");
  return s;
}
PyObject* name_get() {
  static PyObject* s = nullptr;
  if (s == nullptr) s = interned("get");
  return s;
}
PyObject* name_contains() {
  static PyObject* s = nullptr;
  if (s == nullptr) s = interned("__contains__");
  return s;
}

// ---- single-key reads, shared by the native methods and the helpers

// dict, OrderedDict and defaultdict read single keys with dict's own code; any other registry
// type through its methods, which may be overridden.
bool reads_like_dict(PyTypeObject* parent) {
  // Exact types are compared and not subclasses, because a subclass may override the read methods
  // and then has to be asked through them.
  if (parent == &PyDict_Type || parent == &PyODict_Type) return true;
  // The defaultdict type is known through the session; with no session active, a defaultdict is
  // read through its methods instead.
  ProxySession* s = active_proxy_session();
  return s != nullptr && reinterpret_cast<PyObject*>(parent) == s->defaultdict_type();
}

OwnedRef member_get(PyObject* parent, PyObject* slf, PyObject* key) {
  // The helpers receive slf from Python unchecked, and dict's slot may run on a dictionary only.
  // Anything else goes on to the method call, where the method of a dict type refuses it with a
  // TypeError. On a defaultdict an absent key runs the factory here, stores the result and returns
  // it, so the callers record the new value.
  if (reads_like_dict(reinterpret_cast<PyTypeObject*>(parent)) && PyDict_Check(slf)) {
    // dict.__getitem__ itself, `__missing__` included.
    return OwnedRef::steal(check_py(PyDict_Type.tp_as_mapping->mp_subscript(slf, key)));
  }
  return call_on_type(parent, name_getitem(), {slf, key});
}

OwnedRef member_get_default(PyObject* parent, PyObject* slf, PyObject* key, PyObject* deflt) {
  if (reads_like_dict(reinterpret_cast<PyTypeObject*>(parent)) && PyDict_Check(slf)) {
    PyObject* found = PyDict_GetItemWithError(slf, key);
    // Null stands for an absent key as well as for a failing hash or comparison, and only the
    // error indicator tells them apart. No `__missing__` runs on this path, so a defaultdict gains
    // no entry from get.
    if (found == nullptr && PyErr_Occurred()) throw PyErrAlreadySet();
    return OwnedRef::borrow(found != nullptr ? found : deflt);
  }
  return call_on_type(parent, name_get(), {slf, key, deflt});
}

// The value under `key`, or nothing when the key is absent.
std::optional<OwnedRef> member_contains(PyObject* parent, PyObject* slf, PyObject* key) {
  // Yields the value and not just a yes or no, because the callers record the element that the
  // membership test touched.
  if (reads_like_dict(reinterpret_cast<PyTypeObject*>(parent)) && PyDict_Check(slf)) {
    PyObject* found = PyDict_GetItemWithError(slf, key);
    if (found == nullptr && PyErr_Occurred()) throw PyErrAlreadySet();
    if (found == nullptr) return std::nullopt;
    return OwnedRef::borrow(found);
  }
  // The membership test has to come first: `__getitem__` on an absent key would raise, or run a
  // `__missing__` that may add an entry, while `in` must do neither.
  OwnedRef present = call_on_type(parent, name_contains(), {slf, key});
  if (check_py(PyObject_IsTrue(present.get())) == 0) return std::nullopt;
  return call_on_type(parent, name_getitem(), {slf, key});
}

// ---- native helpers of the generated methods

PyObject* dx_member_get(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    static const ParamSpec spec{"_vorn_dx_member_get()", {"parent", "slf", "key"}};
    PyObject* a[3];
    if (!parse_args(spec, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    arg_type(a[0], "parent");
    // Read before recording, so a KeyError leaves by the throw and nothing is recorded for it.
    OwnedRef value = member_get(a[0], a[1], a[2]);
    require_proxy_session().record_registry_element_access(value.get());
    return value.release();
  });
}

PyObject* dx_member_get_default(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    static const ParamSpec spec{"_vorn_dx_member_get_default()", {"parent", "slf", "key", "default"}};
    PyObject* a[4];
    if (!parse_args(spec, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    arg_type(a[0], "parent");
    OwnedRef value = member_get_default(a[0], a[1], a[2], a[3]);
    // The value is recorded as returned, which means the caller's default when the key is absent.
    require_proxy_session().record_registry_element_access(value.get());
    return value.release();
  });
}

PyObject* dx_member_contains(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    static const ParamSpec spec{"_vorn_dx_member_contains()", {"parent", "slf", "key"}};
    PyObject* a[3];
    if (!parse_args(spec, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    arg_type(a[0], "parent");
    std::optional<OwnedRef> value = member_contains(a[0], a[1], a[2]);
    if (!value) Py_RETURN_FALSE;
    require_proxy_session().record_registry_element_access(value->get());
    Py_RETURN_TRUE;
  });
}

PyObject* dx_full(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    static const ParamSpec spec{"_vorn_dx_full()", {"registry"}};
    PyObject* a[1];
    if (!parse_args(spec, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    // Checked here because this helper can be called with any object, while the session is meant
    // to receive a dictionary.
    if (!PyDict_Check(a[0])) type_error("registry", "dict", a[0]);
    require_proxy_session().record_registry_full_access(a[0]);
    Py_RETURN_NONE;
  });
}

// Going through void (*)() keeps compilers from warning about the changed signature. It also hides
// a real mismatch, so the METH_ flags beside each use have to agree with the function's
// parameters.
#define VORN_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// Function objects keep pointers into this table, so it needs static storage. The name in each
// entry is also the global under which build_class offers the helper to the methods source.
PyMethodDef kHelperDefs[] = {
    {"_vorn_dx_member_get", VORN_FASTCALL(dx_member_get), METH_FASTCALL | METH_KEYWORDS,
     "_vorn_dx_member_get(parent, slf, key)\n--\n\n"
     "Single-key member access: call `parent.__getitem__(self, key)`, record the\n"
     "returned value as a registry member access, return value."},
    {"_vorn_dx_member_get_default", VORN_FASTCALL(dx_member_get_default), METH_FASTCALL | METH_KEYWORDS,
     "_vorn_dx_member_get_default(parent, slf, key, default)\n--\n\n`dict.get(key, default)` analogue."},
    {"_vorn_dx_member_contains", VORN_FASTCALL(dx_member_contains), METH_FASTCALL | METH_KEYWORDS,
     "_vorn_dx_member_contains(parent, slf, key)\n--\n\n"
     "`key in dict` analogue: record membership of the retrieved value when present."},
    {"_vorn_dx_full", VORN_FASTCALL(dx_full), METH_FASTCALL | METH_KEYWORDS,
     "_vorn_dx_full(registry)\n--\n\nFull-enumeration access: record the first tracked parent before delegating."},
};

// ---- the native single-key methods of every DictProxy class

// The registry type a DictProxy class (or a subclass of one) was generated for.
PyObject* registry_type_of(PyObject* self) {
  // Recognises the generated class by its pair of bases and returns the first of them, a reference
  // borrowed from that tuple. For an instance of `class Sub(DictProxy)` over OrderedDict, Sub has
  // a single base and is passed over; the next step reaches DictProxy with (OrderedDict,
  // VornProxyBase) and yields OrderedDict.
  for (PyTypeObject* t = Py_TYPE(self); t != nullptr; t = t->tp_base) {
    PyObject* bases = t->tp_bases;
    if (bases != nullptr && PyTuple_GET_SIZE(bases) == 2 &&
        PyTuple_GET_ITEM(bases, 1) == reinterpret_cast<PyObject*>(g_base_type)) {
      return PyTuple_GET_ITEM(bases, 0);
    }
  }
  // The native descriptors accept an instance of VornProxyBase or of any subclass, so an object
  // whose class was not made by build_class gets this far.
  throw InternalError(fmt::format("{} is not a DictProxy", type_name(Py_TYPE(self))));
}

PyObject* dp_getitem(PyObject* self, PyObject* key) {
  return py_entry([&]() -> PyObject* {
    // The registry type is worked out on each call, which lets one descriptor serve all generated
    // classes.
    OwnedRef value = member_get(registry_type_of(self), self, key);
    require_proxy_session().record_registry_element_access(value.get());
    return value.release();
  });
}

PyObject* dp_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return py_entry([&]() -> PyObject* {
    // The method is registered without keyword support, so the interpreter refuses keywords
    // itself, but the number of positional arguments has to be checked by hand.
    if (nargs < 1 || nargs > 2) {
      PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
      throw PyErrAlreadySet();
    }
    // get(k) arrives with nargs 1, so args[1] must not be touched and None takes its place.
    OwnedRef value = member_get_default(registry_type_of(self), self, args[0], nargs == 2 ? args[1] : Py_None);
    require_proxy_session().record_registry_element_access(value.get());
    return value.release();
  });
}

PyObject* dp_contains(PyObject* self, PyObject* key) {
  return py_entry([&]() -> PyObject* {
    std::optional<OwnedRef> value = member_contains(registry_type_of(self), self, key);
    if (!value) Py_RETURN_FALSE;
    require_proxy_session().record_registry_element_access(value->get());
    Py_RETURN_TRUE;
  });
}

PyMethodDef kNativeMethodDefs[] = {
    {"__getitem__", dp_getitem, METH_O,
     "__getitem__($self, key, /)\n--\n\nThe registry's value for key, recorded as a read of its element."},
    {"get", VORN_FASTCALL(dp_get), METH_FASTCALL,
     "get($self, key, default=None, /)\n--\n\n`dict.get(key, default)`, recording the value returned."},
    {"__contains__", dp_contains, METH_O,
     "__contains__($self, key, /)\n--\n\n`key in dict`, recording the value of a present key."},
};

// The method descriptors of VornProxyBase placed in every generated class, made once.
PyObject* native_method(size_t i) {
  static std::array<PyObject*, std::size(kNativeMethodDefs)> made{};
  if (made[i] == nullptr) {
    // The descriptor is tied to the base type, which makes the interpreter check self against it
    // before the native code runs.
    PyTypeObject* base = vorn_proxy_base_type();
    if (base == nullptr) throw PyErrAlreadySet();
    made[i] = check_py(PyDescr_NewMethod(base, &kNativeMethodDefs[i]));
  }
  return made[i];
}

// The helper function objects, made once per process (never freed, like the types).
PyObject* helper(size_t i) {
  static std::array<PyObject*, std::size(kHelperDefs)> made{};
  // A failed creation throws before the assignment, so the entry stays null and a later call can
  // try again.
  if (made[i] == nullptr) made[i] = check_py(PyCFunction_NewEx(&kHelperDefs[i], nullptr, nullptr));
  return made[i];
}

// Why replacing `registry` by a copy of a subclass could be seen by the program, or nothing
// when it cannot: a constructor, allocator or subclass hook of its own would run again (or
// refuse the copy's arguments), and slots or instance attributes would not be copied.
std::optional<std::string> copy_would_show(ProxySession& s, PyTypeObject* type, PyObject* registry) {
  // Deriving from a type with another metaclass could run that metaclass's own code when the class
  // is built.
  if (Py_TYPE(type) != &PyType_Type) return fmt::format("its metaclass is {}", type_name(Py_TYPE(type)));
  PyObject* const known[] = {reinterpret_cast<PyObject*>(&PyDict_Type), reinterpret_cast<PyObject*>(&PyODict_Type),
                             s.defaultdict_type()};
  auto is_known = [&](PyObject* c) { return c == known[0] || c == known[1] || c == known[2]; };
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return std::string("it has no method order");
  // True until the walk meets the first of the three dict types. Classes in front of it can
  // override construction; for `class Reg(dict, Mixin)` the order is Reg, dict, Mixin, object, and
  // dict's `__init__` is found before Mixin's.
  bool before_known = true;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* c = PyTuple_GET_ITEM(mro, i);
    if (is_known(c)) {
      before_known = false;
      continue;
    }
    if (c == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) continue;
    auto* ct = reinterpret_cast<PyTypeObject*>(c);
    // A type made in C can hold state that the tests below do not look for. In front of the dict
    // types it rules out the copy, behind them it is passed over.
    if ((ct->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 || ct->tp_dict == nullptr) {
      if (before_known) return fmt::format("its base {} is native", type_name(ct));
      continue;
    }
    PyObject* ns = ct->tp_dict;
    // Asked before the position test, because the dict types define no such hook: one from a class
    // behind them is still found and would run when DictProxy is derived.
    if (PyDict_GetItemString(ns, "__init_subclass__") != nullptr) {
      return fmt::format("{} defines __init_subclass__", type_name(ct));
    }
    if (!before_known) continue;
    // The copy is made by calling the generated class, which would run these a second time with
    // the registry, or a factory and the registry, as arguments.
    for (const char* own : {"__init__", "__new__"}) {
      if (PyDict_GetItemString(ns, own) != nullptr) return fmt::format("{} defines {}", type_name(ct), own);
    }
    if (PyObject* slots = PyDict_GetItemString(ns, "__slots__")) {
      // A lone string names one slot: `__slots__ = "abc"` has to give ("abc",) and not the three
      // letters.
      OwnedRef seq = OwnedRef::steal(PyUnicode_Check(slots) ? PyTuple_Pack(1, slots) : PySequence_Tuple(slots));
      if (!seq) {
        // A declaration that cannot be read counts as having slots. The Python error is cleared
        // because the answer goes back as a return value, and a pending error would surface in a
        // later call.
        PyErr_Clear();
        return fmt::format("{} declares slots", type_name(ct));
      }
      for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(seq.get()); ++k) {
        PyObject* slot = PyTuple_GET_ITEM(seq.get(), k);
        // These two names only ask for the usual instance dictionary and weak reference support
        // and hold no value that a copy could lose.
        const bool bookkeeping = PyUnicode_Check(slot) && (PyUnicode_CompareWithASCIIString(slot, "__dict__") == 0 ||
                                                           PyUnicode_CompareWithASCIIString(slot, "__weakref__") == 0);
        if (!bookkeeping) return fmt::format("{} declares slots", type_name(ct));
      }
    }
  }
  // Skipped for the three dict types themselves. For `class Reg(dict)` with one attribute set on
  // the instance, the dictionary has one entry and the registry is left alone; an empty one does
  // no harm.
  if (!is_known(reinterpret_cast<PyObject*>(type))) {
    OwnedRef attrs = OwnedRef::steal(PyObject_GenericGetDict(registry, nullptr));
    if (!attrs) {
      PyErr_Clear();  // no instance dictionary at all
    } else if (PyDict_Check(attrs.get()) && PyDict_GET_SIZE(attrs.get()) > 0) {
      return std::string("the registry carries attributes");
    }
  }
  return std::nullopt;
}

// Runs the methods source and picks its functions into a new class namespace. The globals
// dictionary is made anew for each type, because the methods look up base_cls there at call time;
// sharing it would point all classes at the type built last.
OwnedRef build_class(ProxySession& s, PyTypeObject* type) {
  OwnedRef globals = OwnedRef::steal(check_py(PyDict_New()));
  // The source calls globals, getattr, isinstance and iter, which are resolved through this entry.
  check_py(PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()));
  check_py(PyDict_SetItemString(globals.get(), "base_cls", reinterpret_cast<PyObject*>(type)));
  for (size_t i = 0; i < std::size(kHelperDefs); ++i) {
    check_py(PyDict_SetItemString(globals.get(), kHelperDefs[i].ml_name, helper(i)));
  }
  check_py(PyDict_SetItemString(globals.get(), "_vorn_dx_defaultdict", s.defaultdict_type()));
  OwnedRef code = OwnedRef::steal(check_py(Py_CompileString(kMethodsSource, "<DictProxy>", Py_file_input)));
  // One dictionary serves as globals and locals, as at module level, so the def statements and the
  // `globals()[_name]` assignments bind in the same place, where the loop below looks for them.
  OwnedRef done = OwnedRef::steal(check_py(PyEval_EvalCode(code.get(), globals.get(), globals.get())));

  OwnedRef ns = OwnedRef::steal(check_py(PyDict_New()));
  for (size_t i = 0; i < std::size(kNativeMethodDefs); ++i) {
    check_py(PyDict_SetItemString(ns.get(), kNativeMethodDefs[i].ml_name, native_method(i)));
  }
  // The globals also hold helpers, base_cls and leftovers such as _name, so methods are taken by
  // name. A method added to the source needs an entry in kMethodNames too, or it never reaches the
  // class; an entry without a definition throws.
  for (const char* name : kMethodNames) {
    PyObject* fn = PyDict_GetItemString(globals.get(), name);
    if (fn == nullptr) {
      throw InternalError(
          fmt::format("DictProxy for `{}`: method `{}` missing — `def {}` did not bind", type_name(type), name, name));
    }
    check_py(PyDict_SetItemString(ns.get(), name, fn));
  }
  PyTypeObject* base = vorn_proxy_base_type();
  if (base == nullptr) throw PyErrAlreadySet();
  // registry_type_of depends on exactly two bases in this order. With the registry type first, its
  // methods also win over those of VornProxyBase.
  OwnedRef bases = OwnedRef::steal(check_py(PyTuple_Pack(2, type, base)));
  OwnedRef name = OwnedRef::steal(check_py(PyUnicode_FromString("DictProxy")));
  OwnedRef cls = OwnedRef::steal(check_py(PyObject_CallFunctionObjArgs(
      reinterpret_cast<PyObject*>(&PyType_Type), name.get(), bases.get(), ns.get(), nullptr)));
  if (!PyType_Check(cls.get())) throw InternalError(fmt::format("DictProxy for `{}` is not a type", type_name(type)));
  return cls;
}

// ---- module functions

PyObject* r_expr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    static const ParamSpec spec{"_vorn_r_expr()", {"elem", "module_hash", "local_index"}};
    PyObject* a[3];
    if (!parse_args(spec, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    // Both numbers are converted before the session is told, so an argument that cannot be
    // converted tags nothing.
    const u128 hash = arg_u128(a[1], "module_hash");
    const uint64_t index = arg_u64(a[2], "local_index");
    require_proxy_session().wrap_registry_elem(OwnedRef::borrow(a[0]), hash, index);
    // Returns the very object passed in, so the wrapped expression keeps its value and identity.
    return Py_NewRef(a[0]);
  });
}

PyObject* r_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    static const ParamSpec spec{"_vorn_r_dict()", {"registry"}};
    PyObject* a[1];
    if (!parse_args(spec, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    PyObject* registry = a[0];
    // Read first, before anything can run Python code: the only reference is then the
    // caller's argument slot, so nobody else can tell the registry from the copy we return
    // (a registry an enclosing call kept has two).
    const bool unshared = Py_REFCNT(registry) == 1;
    if (!PyDict_Check(registry)) return Py_NewRef(registry);
    PyTypeObject* base = vorn_proxy_base_type();
    if (base == nullptr) throw PyErrAlreadySet();
    // A registry that is already a proxy goes back as it is, which keeps a second pass from
    // stacking one proxy class on another.
    if (check_py(PyObject_IsInstance(registry, reinterpret_cast<PyObject*>(base))) != 0) return Py_NewRef(registry);
    // Asked for only now, so values that are no dictionary and existing proxies pass through
    // without a session being required.
    ProxySession& s = require_proxy_session();
    if (!s.should_proxy_dict(registry)) return Py_NewRef(registry);

    PyTypeObject* type = Py_TYPE(registry);
    std::optional<std::string> why;
    // A shared registry is refused before its type is examined: later writes through another
    // reference would reach the original and not the copy.
    if (!unshared) {
      why = "other references to it would not see the copy";
    } else {
      why = copy_would_show(s, type, registry);
    }
    if (why) {
      // The program goes on with its own dictionary, whose reads are then not reported by a proxy.
      log::debug(kDictProxyLog, "Registry of type {} not proxied: {}", type_name(type), *why);
      return Py_NewRef(registry);
    }

    OwnedRef cls = OwnedRef::borrow(s.dict_proxy_class(type));
    if (!cls) {
      cls = build_class(s, type);
      // Stored only after a successful build, so a failure leaves no entry and the next registry
      // of this type tries again.
      s.set_dict_proxy_class(type, cls.clone());
    }
    const int is_default = check_py(PyObject_IsInstance(registry, s.defaultdict_type()));
    if (is_default != 0) {
      // A defaultdict takes its factory as the first argument; given the registry there, it would
      // raise a TypeError because a dictionary is not callable. The instance test covers
      // subclasses of defaultdict as well.
      OwnedRef factory = attr_of(registry, "default_factory");
      return check_py(PyObject_CallFunctionObjArgs(cls.get(), factory.get(), registry, nullptr));
    }
    // The copy is shallow: keys and values are the same objects in the same order, so values
    // tagged earlier are still recognised by identity.
    return check_py(PyObject_CallOneArg(cls.get(), registry));
  });
}

PyMethodDef kRExprDef = {"_vorn_r_expr", VORN_FASTCALL(r_expr), METH_FASTCALL | METH_KEYWORDS,
                         "_vorn_r_expr(elem, module_hash, local_index)\n--\n\n"};
PyMethodDef kRDictDef = {"_vorn_r_dict", VORN_FASTCALL(r_dict), METH_FASTCALL | METH_KEYWORDS,
                         "_vorn_r_dict(registry)\n--\n\n"};

}  // namespace

PyTypeObject* vorn_proxy_base_type() { return type_from_spec(&g_base_type, &kBaseSpec); }

PyMethodDef* vorn_r_expr_def() { return &kRExprDef; }
PyMethodDef* vorn_r_dict_def() { return &kRDictDef; }

}  // namespace vorn::j4
