// Class constructor hooks. `__vorn_hook_class__`, called after each class statement of an
// instrumented module, decides per class: leave it alone, instrument its own `__init__` or
// `__new__` in place with a probe for the class body's unit, or attach a NewHook (as a
// builtin `__new__`, so signatures still come from the inherited constructors) or an InitHook
// that records the instantiation and calls the constructor the class would have used.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "j4/bind/ref.h"

namespace vorn::j4 {

// Python objects of the hooks, looked up once per session.
struct InjectorDefs {
  OwnedRef setattr;      // type.__setattr__
  OwnedRef enum_meta;    // enum.EnumMeta
  OwnedRef is_abstract;  // inspect.isabstract
  OwnedRef object_new;   // object.__new__
  OwnedRef object_init;  // object.__init__
  OwnedRef method_type;  // types.MethodType
  OwnedRef marker;       // "__vorn_instrumented__"
  // Where `inspect` reads no signature from a class with a builtin own `__new__` (probed once):
  // a `__signature__` descriptor that reads the class's as if unhooked; else None.
  OwnedRef signature;

  // Throws PyErrAlreadySet (a failed import or lookup, or EnumMeta not a class).
  static InjectorDefs create();
  // Whether `cls` is a subclass of unittest.TestCase. unittest is never imported for it (some
  // 17 ms in a process that does not use it): without the module no class can derive from
  // TestCase. Throws PyErrAlreadySet (a failed lookup, or TestCase not a class).
  bool is_test_case(PyObject* cls) const;
  // Whether `code` is an instrumented code object (its last constant is the marker).
  bool has_instrumented_marker(PyObject* code) const;

 private:
  mutable OwnedRef test_case_;  // unittest.TestCase, once unittest is imported
};

// The code object of `obj.__code__`; none (null) without the attribute; TypeError when it is
// not a code object. Throws PyErrAlreadySet.
OwnedRef code_of(PyObject* obj);

// The module functions "__vorn_hook_class__" and "get_original_code".
PyMethodDef* vorn_hook_class_def();
PyMethodDef* get_original_code_def();

// The hook classes (never registered on the module). Null with the error set on failure.
PyTypeObject* new_hook_type();
PyTypeObject* init_hook_type();
// Entries in the constructor cache of a hook (or of the builtin `__new__` bound to one); -1 for
// any other object. For tests.
Py_ssize_t hook_cache_size(PyObject* hook);

}  // namespace vorn::j4
