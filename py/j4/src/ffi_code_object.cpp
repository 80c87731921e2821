#include "j4/ffi_code_object.h"

#include <vector>

#include <fmt/format.h>

#include "j4/bytecode_instrumentor.h"
#include "j4/versioned_abi.h"

namespace vorn::j4 {

namespace {

struct Guard {
  std::vector<PyObject*> probes;  // owned until the code object goes
  ProbeAccess access;
  PyObject* weakref = nullptr;  // owned: keeps the reference (and so its callback) alive

  void fire() {
    std::vector<PyObject*> dropped;
    {
      std::unique_lock<std::mutex> held;
      if (access.lock != nullptr) held = std::unique_lock<std::mutex>(*access.lock);
      for (PyObject* p : probes) {
        if (Trampoline* t = access.trampoline(p)) *t = Trampoline{};
      }
      if (access.release != nullptr) access.release(probes);
      dropped.swap(probes);
    }
    // Dropping a probe may free it, and freeing takes the lock again.
    for (PyObject* p : dropped) Py_DECREF(p);
  }
};

constexpr const char* kCapsuleName = "vorn.j4.code_guard";

void destroy_guard(PyObject* capsule) {
  auto* g = static_cast<Guard*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (g == nullptr) return;
  for (PyObject* p : g->probes) Py_DECREF(p);
  Py_XDECREF(g->weakref);
  delete g;
}

PyObject* on_code_freed(PyObject* capsule, PyObject* /*weakref*/) {
  auto* g = static_cast<Guard*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (g == nullptr) return nullptr;
  g->fire();
  Py_RETURN_NONE;
}

PyMethodDef kOnCodeFreed = {"_vorn_code_freed", on_code_freed, METH_O, nullptr};

}  // namespace

std::optional<Trampoline> Trampoline::create(PyObject* code, PyObject* co_code, size_t offset) {
  if (!PyBytes_Check(co_code)) {
    PyErr_SetString(PyExc_TypeError, "co_code is not bytes");
    return std::nullopt;
  }
  auto size = static_cast<size_t>(PyBytes_GET_SIZE(co_code));
  auto* bytes = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(co_code));
  if (offset >= size || bytes[offset] != NOP_OPCODE) {
    raise_internal_error(fmt::format("no probe block at byte {} of co_code", offset));
    return std::nullopt;
  }
  Trampoline t;
  t.code_bytes = bytes + offset;
#if PY_VERSION_HEX >= 0x030B0000
  if (!PyCode_Check(code)) {
    PyErr_SetString(PyExc_TypeError, "not a code object");
    return std::nullopt;
  }
  t.live = reinterpret_cast<uint8_t*>(code) + kExecutedCodeOffset + offset;
  if (*t.live != NOP_OPCODE) {
    raise_internal_error(fmt::format("no probe block at byte {} of the executed code", offset));
    return std::nullopt;
  }
#else
  (void)code;
  t.live = t.code_bytes;
#endif
  return t;
}

bool guard_code_object(PyObject* code, std::span<PyObject* const> probes, const ProbeAccess& access) {
  auto* g = new Guard{{}, access, nullptr};
  for (PyObject* p : probes) {
    Py_INCREF(p);
    g->probes.push_back(p);
  }
  PyObject* capsule = PyCapsule_New(g, kCapsuleName, destroy_guard);
  if (capsule == nullptr) {
    for (PyObject* p : g->probes) Py_DECREF(p);
    delete g;
    return false;
  }
  PyObject* fn = PyCFunction_New(&kOnCodeFreed, capsule);
  Py_DECREF(capsule);  // the function holds it
  if (fn == nullptr) return false;
  PyObject* ref = PyWeakref_NewRef(code, fn);
  Py_DECREF(fn);  // the weak reference holds it
  if (ref == nullptr) return false;
  // The guard keeps its weak reference alive: a cycle outside the collector's view that
  // ends when the callback has run and the reference drops its callback.
  g->weakref = ref;
  return true;
}

}  // namespace vorn::j4
