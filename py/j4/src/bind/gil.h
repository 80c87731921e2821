// The interpreter lock: a guard that takes it from any thread, and a scope that gives it up
// around engine work on a Python thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorn::j4 {

// Whether the calling thread holds the interpreter lock. Not PyGILState_Check: that answers
// yes on every thread once any sub-interpreter was created in the process.
inline bool holds_gil() {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* current = PyThreadState_GetUnchecked();
#else
  PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

class GilGuard {
 public:
  GilGuard();
  ~GilGuard();
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Gives the lock up for the scope; the constructing thread must hold it.
class GilRelease {
 public:
  GilRelease() : save_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(save_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* save_;
};

}  // namespace vorn::j4
