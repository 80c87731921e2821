// Owned references to Python objects. Dropping one without the interpreter lock (engine
// threads) queues the object; the queue is released the next time any thread takes the lock
// through GilGuard or enters the module from Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace vorn::j4 {

// Releases the queued references. Needs the interpreter lock.
void drain_dropped_refs();

namespace detail {
void drop_ref(PyObject* obj) noexcept;
}

class OwnedRef {
 public:
  OwnedRef() = default;
  // Takes over a new reference (nullptr allowed).
  static OwnedRef steal(PyObject* obj) { return OwnedRef(obj); }
  // Adds a reference to a borrowed object.
  static OwnedRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return OwnedRef(obj);
  }

  OwnedRef(OwnedRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  ~OwnedRef() { reset(); }

  // A second reference; needs the interpreter lock.
  OwnedRef clone() const { return borrow(obj_); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Hands the reference to the caller (e.g. as a return value to the interpreter).
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  void reset() noexcept {
    if (obj_ != nullptr) detail::drop_ref(std::exchange(obj_, nullptr));
  }

 private:
  explicit OwnedRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace vorn::j4
