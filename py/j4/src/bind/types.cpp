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

OwnerThread::OwnerThread() : owner_(static_cast<uint64_t>(pthread_self())) {}

void OwnerThread::check(const char* class_name) const {
  if (static_cast<uint64_t>(pthread_self()) != owner_) {
    set_internal_error(std::string(class_name) + " is unsendable, but sent to another thread");
    throw PyErrAlreadySet();
  }
}

}  // namespace vorn::j4
