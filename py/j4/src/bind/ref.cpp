#include "j4/bind/ref.h"

#include <mutex>
#include <vector>

#include "j4/bind/gil.h"

namespace vorn::j4 {
namespace {

struct DropQueue {
  std::mutex mutex;
  std::vector<PyObject*> objects;
};

// Never destroyed: engine threads may still drop references while the process exits.
DropQueue& drop_queue() {
  static auto* queue = new DropQueue;
  return *queue;
}

}  // namespace

namespace detail {
void drop_ref(PyObject* obj) noexcept {
  if (PyGILState_Check()) {
    Py_DECREF(obj);
    return;
  }
  DropQueue& q = drop_queue();
  std::lock_guard lock(q.mutex);
  q.objects.push_back(obj);
}
}  // namespace detail

void drain_dropped_refs() {
  std::vector<PyObject*> pending;
  {
    DropQueue& q = drop_queue();
    std::lock_guard lock(q.mutex);
    if (q.objects.empty()) return;
    pending.swap(q.objects);
  }
  for (PyObject* obj : pending) Py_DECREF(obj);
}

GilGuard::GilGuard() : state_(PyGILState_Ensure()) { drain_dropped_refs(); }
GilGuard::~GilGuard() { PyGILState_Release(state_); }

}  // namespace vorn::j4
