/*
 * Creates heap types once, caching them in a slot the caller provides, and ties objects to the
 * thread that built them.
 */
#include "j4/bind/types.h"

#include <pthread.h>

#include <string>

#include "j4/bind/internal_error.h"

namespace vorn::j4 {

PyTypeObject* type_from_spec(PyTypeObject** slot, PyType_Spec* spec) {
  if (*slot == nullptr) {
    *slot = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
  }
  return *slot;
}

PyTypeObject* type_with_texts(PyTypeObject** slot, PyType_Spec* spec, std::initializer_list<ClassText> texts) {
  // A filled slot means the texts were set by an earlier call, so they are not applied again.
  if (*slot != nullptr) return *slot;
  PyTypeObject* type = type_from_spec(slot, spec);
  if (type == nullptr) return nullptr;
  for (const ClassText& t : texts) {
    PyObject* v = PyUnicode_FromString(t.value);
    const int rc = v == nullptr ? -1 : PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), t.name, v);
    Py_XDECREF(v);
    // The slot is emptied before the reference is dropped, so it never points to a freed type and
    // a later call starts afresh.
    if (rc < 0) {
      *slot = nullptr;
      Py_DECREF(type);
      return nullptr;
    }
  }
  return type;
}

OwnerThread::OwnerThread() : owner_(static_cast<uint64_t>(pthread_self())) {}

void OwnerThread::check(const char* class_name) const {
  if (static_cast<uint64_t>(pthread_self()) != owner_) {
    set_internal_error(std::string(class_name) + " is unsendable, but sent to another thread");
    throw PyErrAlreadySet();
  }
}

}  // namespace vorn::j4
