// Heap types built from PyType_Spec, created once per process on first use, and the owner-
// thread check of classes whose instances belong to the thread that created them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

#include <cstdint>

namespace vorn::j4 {

// The type made from `spec`, created on the first call and kept in *slot for the process (later
// executions of the module reuse it). Null with the Python error set when creation fails.
// Needs the interpreter lock, which serialises the first call.
PyTypeObject* type_from_spec(PyTypeObject** slot, PyType_Spec* spec);

// A fast-call function (METH_FASTCALL | METH_KEYWORDS) as the method table stores it.
template <auto F>
PyCFunction fastcall_fn() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

struct ClassText {
  const char* name;
  const char* value;
};
// type_from_spec, then the class attributes `texts` (str) set on the new type; on failure the
// slot is emptied again. Null with the Python error set.
PyTypeObject* type_with_texts(PyTypeObject** slot, PyType_Spec* spec, std::initializer_list<ClassText> texts);

// Records the creating thread; check() raises the internal error "{class} is unsendable, but
// sent to another thread" (throws PyErrAlreadySet) on any other thread.
class OwnerThread {
 public:
  OwnerThread();
  void check(const char* class_name) const;

 private:
  uint64_t owner_;
};

}  // namespace vorn::j4
