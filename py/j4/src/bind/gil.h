// The interpreter lock: a guard that takes it from any thread, and a scope that gives it up
// around engine work on a Python thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vorn::j4 {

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
