#include "j4/bind/ref.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "j4/bind/gil.h"

namespace vorn::j4 {
namespace {

struct DropQueue {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  // Set with the first queued object; lets every entry from Python skip the mutex while the
  // queue is empty (entries are on the hot path of proxied reads).
  std::atomic<bool> pending{false};
};

// Never destroyed: engine threads may still drop references while the process exits.
DropQueue& drop_queue() {
  static auto* queue = new DropQueue;
  return *queue;
}

}  // namespace

namespace detail {
void drop_ref(PyObject* obj) noexcept {
  if (holds_gil()) {
    Py_DECREF(obj);
    return;
  }
  DropQueue& q = drop_queue();
  std::lock_guard lock(q.mutex);
  q.objects.push_back(obj);
  q.pending.store(true, std::memory_order_release);
}
}  // namespace detail

void drain_dropped_refs() {
  DropQueue& q = drop_queue();
  if (!q.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> pending;
  {
    std::lock_guard lock(q.mutex);
    q.pending.store(false, std::memory_order_relaxed);
    pending.swap(q.objects);
  }
  for (PyObject* obj : pending) Py_DECREF(obj);
}

GilGuard::GilGuard() : state_(PyGILState_Ensure()) { drain_dropped_refs(); }
GilGuard::~GilGuard() { PyGILState_Release(state_); }

}  // namespace vorn::j4
