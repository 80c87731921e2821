// Forking through os.fork and threads through threading.Thread, for the engine.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "base/log.h"
#include "j4/bind/entry.h"
#include "j4/bind/types.h"
#include "j4/probe_j4.h"
#include "j4/py_err.h"
#include "j4/test_session_j4.h"
#include "run/global_coverage.h"
#include "tracer/tracer.h"

namespace vorn::j4 {

namespace {

constexpr std::string_view kTestSessionJ4ForkerLog = "vorn::j4::forker";

// Microseconds the child sleeps between the fork and prctl, zero for no wait. A wait widens the
// gap in which the parent can die unnoticed, the case the getppid check catches.
std::atomic<uint32_t> g_prctl_delay_us{0};

// ---- ThreadFunc ----

struct PyThreadFunc {
  PyObject_HEAD
  std::function<void()>* fn;  // null once taken
  // True while the function runs without the interpreter lock, when another thread can call the
  // same object.
  bool busy;
};

PyThreadFunc* as_tf(PyObject* self) { return reinterpret_cast<PyThreadFunc*>(self); }

PyObject* thread_func_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return py_entry([&]() -> PyObject* {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
      PyErr_SetString(PyExc_TypeError, "ThreadFunc.__call__() takes no arguments");
      throw PyErrAlreadySet();
    }
    PyThreadFunc* tf = as_tf(self);
    // Tested before `fn`, which is already null during a run: a call in the middle of one gets
    // "Already borrowed", a call after it the called-twice error.
    if (tf->busy) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      throw PyErrAlreadySet();
    }
    // Taking the pointer out first makes the object good for one call and leaves the deallocator
    // nothing to delete.
    std::unique_ptr<std::function<void()>> fn(std::exchange(tf->fn, nullptr));
    if (!fn) throw InternalError("ThreadFunc called twice");
    tf->busy = true;
    {
      // Other Python threads can go on during the run; code inside the function that needs Python
      // must take the lock itself.
      GilRelease release;
      (*fn)();
      // Destroyed with the lock still released, so a captured object whose destructor waits for a
      // Python thread can't block it.
      fn.reset();
    }
    // The lock is held again here, so the flag is read and written only under it.
    tf->busy = false;
    Py_RETURN_NONE;
  });
}

void thread_func_dealloc(PyObject* self) {
  PyThreadFunc* tf = as_tf(self);
  // Frees a function that was never called; after a call the pointer is null and the delete does
  // nothing.
  delete std::exchange(tf->fn, nullptr);
  // Read before the memory goes. An instance of a heap type holds a reference to its type, given
  // back last because `tp_free` is reached through it.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyType_Slot kThreadFuncSlots[] = {
    {Py_tp_call, reinterpret_cast<void*>(thread_func_call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(thread_func_dealloc)},
    {0, nullptr},
};

// Python code can't create instances, so the fields are always filled by new_thread_func.
PyType_Spec kThreadFuncSpec = {"vorn.sensor.j4.j4.ThreadFunc", sizeof(PyThreadFunc), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kThreadFuncSlots};

PyTypeObject* g_thread_func_type = nullptr;

}  // namespace

OwnedRef new_thread_func(std::function<void()> fn) {
  PyTypeObject* tp = thread_func_type();
  if (tp == nullptr) throw PyErrAlreadySet();
  // PyObject_New leaves the fields after the header unset; both must be written before the object
  // can reach its deallocator.
  PyThreadFunc* tf = PyObject_New(PyThreadFunc, tp);
  if (tf == nullptr) throw PyErrAlreadySet();
  tf->fn = new std::function<void()>(std::move(fn));
  tf->busy = false;
  return OwnedRef::steal(reinterpret_cast<PyObject*>(tf));
}

namespace {

// The engine's generic error from the pending Python error.
[[noreturn]] void throw_python_as_error() {
  // Only the text goes on, so the error that leaves here holds no Python object and can be handled
  // without the interpreter lock.
  OwnedRef exc = take_py_exc();
  throw Error(exc ? py_exception_text(exc.get()) : std::string("a Python call failed without an error set"));
}

pid_t gettid_now() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

PyTypeObject* thread_func_type() { return type_from_spec(&g_thread_func_type, &kThreadFuncSpec); }

void set_fork_prctl_delay_for_tests(uint32_t micros) { g_prctl_delay_us.store(micros, std::memory_order_relaxed); }

int32_t fork_j4(const LiveSlot& slot, std::string child_slug, std::optional<std::string> slot_name, std::string kind,
                std::optional<db::RestartEvent> restart, std::optional<db::Span> span, bool reinstrument) {
  auto [pid, live_span] = fork_process_j4(slot, std::move(child_slug), std::move(slot_name), std::move(kind),
                                          std::move(restart), std::move(span), reinstrument);
  // Only the child can get a span. It is released under the lock here, since the destructor at the
  // end of the function would run after the guard is gone.
  if (live_span) {
    GilGuard gil;
    live_span.reset();
  }
  return pid;
}

std::pair<int32_t, OwnedRef> fork_process_j4(const LiveSlot& slot, std::string child_slug,
                                             std::optional<std::string> slot_name, std::string kind,
                                             std::optional<db::RestartEvent> restart, std::optional<db::Span> span,
                                             bool reinstrument) {
  // Read before the fork: the child compares it with getppid and records it as `parent_pid`.
  const pid_t parent = ::getpid();
  const pid_t tid = gettid_now();
  // On Linux the main thread's id equals the process id: in process 4000, thread 4000 passes and
  // thread 4001 gets the warning. The fork goes ahead either way.
  if (tid != parent) {
    log::event(log::Level::Warning, kTestSessionJ4ForkerLog,
               "fork() called off the main thread — child's PR_SET_PDEATHSIG will fire on this thread's exit, not on "
               "the process's",
               {{"tid", std::to_string(tid)}, {"pid", std::to_string(parent)}, {"child_slug", child_slug}});
  }
  int32_t child = 0;
  {
    GilGuard gil;
    try {
      // What this process built so far is frozen before the child shares its pages: a full
      // collection in either process then never writes those objects' headers, which would
      // copy every page of the heap (seconds on a large project, for each worker).
      OwnedRef gc = OwnedRef::steal(check_py(PyImport_ImportModule("gc")));
      OwnedRef freeze = attr_of(gc.get(), "freeze");
      OwnedRef frozen = OwnedRef::steal(check_py(PyObject_CallNoArgs(freeze.get())));
      // Python's own fork runs the interpreter's at-fork work and the registered callbacks in both
      // processes, which a bare fork(2) would skip.
      OwnedRef os = OwnedRef::steal(check_py(PyImport_ImportModule("os")));
      OwnedRef fork = attr_of(os.get(), "fork");
      OwnedRef r = OwnedRef::steal(check_py(PyObject_CallNoArgs(fork.get())));
      long v = PyLong_AsLong(r.get());
      // -1 is also what a failed conversion returns, so the pending error decides.
      if (v == -1 && PyErr_Occurred()) throw PyErrAlreadySet();
      // Checked before narrowing: 2147483648 would otherwise turn into a negative pid.
      if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw PyErrAlreadySet();
      }
      child = static_cast<int32_t>(v);
    } catch (const PyErrAlreadySet&) {
      throw_python_as_error();
    }
  }
  // The parent leaves with the child's pid and no span; everything below runs in the child.
  if (child != 0) return {child, OwnedRef()};

  run::GlobalCoverage& coverage = run::GlobalCoverage::instance();
  // Comes before the slug test, so a child without a slug renews its statistics too.
  if (coverage.stats() != nullptr) coverage.renew_stats_in_child();
  if (uint32_t delay = g_prctl_delay_us.load(std::memory_order_relaxed)) ::usleep(delay);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before prctl sends no signal any more: the child would run for ever.
  if (::getppid() != parent) ::_exit(1);
  // Without a slug the child gets no tracer setup, coverage root, span or threads.
  if (child_slug.empty()) return {0, OwnedRef()};

  tracer::Tracer& tracer = tracer::Tracer::instance();
  std::optional<db::Span> own = tracer.setup_post_fork(child_slug, std::move(slot_name), kind, std::move(restart),
                                                       db::StrMap{{"parent_pid", std::to_string(parent)}});
  coverage.start_main_root();
  if (reinstrument) coverage.reinstrument();
  if (reinstrument && kind == "worker") {
    // Before the tracer's threads start: one thread, so the copies need no TLB shootdowns.
    GilGuard gil;
    const size_t pages = prefault_probe_pages();
    log::debug(kTestSessionJ4ForkerLog, "{} pages of armed probes copied before the first test", pages);
  }
  // The caller's span wins; the one from the tracer's setup is used only when none was passed.
  std::optional<db::Span> open = span ? std::move(span) : std::move(own);
  OwnedRef live_span;
  if (open) {
    GilGuard gil;
    try {
      live_span = slot.require().start_span_impl(std::move(*open), std::nullopt);
    } catch (const PyErrAlreadySet&) {
      // A Python error left pending would surface in some later, unrelated call.
      PyErr_Clear();
      throw InternalError("Failed to start post-fork span");
    }
  }
  // A fork copies only the calling thread, so the child starts its own, after all the
  // single-threaded steps above.
  tracer.start_threads();
  tracer.start_pty_logger();
  return {0, std::move(live_span)};
}

void run_in_thread_j4(std::string name, std::function<void()> fn) {
  GilGuard gil;
  try {
    OwnedRef threading = OwnedRef::steal(check_py(PyImport_ImportModule("threading")));
    OwnedRef thread_cls = attr_of(threading.get(), "Thread");
    OwnedRef target = new_thread_func(std::move(fn));
    OwnedRef py_name = str_lossy(name);
    OwnedRef kwargs = OwnedRef::steal(check_py(PyDict_New()));
    check_py(PyDict_SetItemString(kwargs.get(), "target", target.get()));
    check_py(PyDict_SetItemString(kwargs.get(), "name", py_name.get()));
    OwnedRef empty = OwnedRef::steal(check_py(PyTuple_New(0)));
    OwnedRef thread = OwnedRef::steal(check_py(PyObject_Call(thread_cls.get(), empty.get(), kwargs.get())));
    // Returns once the thread has started, without waiting for `fn`. The threading module keeps a
    // started thread's object itself, so the reference can be dropped.
    OwnedRef started = OwnedRef::steal(check_py(PyObject_CallMethod(thread.get(), "start", nullptr)));
  } catch (const PyErrAlreadySet&) {
    throw_python_as_error();
  }
}

}  // namespace vorn::j4
