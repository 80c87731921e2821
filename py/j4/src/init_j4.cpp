/*
 * Runs a graph of Python callables in a forked child and brings the coverage back into the parent.
 * Python sees a Dag from new_dag, the Tasks it hands out, and the EarlyInit that start_early_init
 * returns. start_early_init labels the worker slots, opens a pipe and forks; the child runs the
 * graph, each callable on its own thread, and writes an encoded report to the pipe. EarlyInit's
 * wait reads and merges that report, while abort stops the child; both claim the same read
 * descriptor, so the first call settles it. The methods check that they run on the thread that
 * created their object.
 */
#include "j4/init_j4.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "graph_serde/core/graph_serde.h"
#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/gil.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/types.h"
#include "j4/coverage_session.h"
#include "j4/early_init_report.h"
#include "j4/j4_loader.h"
#include "j4/py_err.h"
#include "j4/span_j4.h"
#include "j4/test_session_j4.h"
#include "j4/test_session_j4_build.h"
#include "live/coverage_syncer.h"
#include "pgraph/pgraph.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "run/task_context.h"
#include "scheduler/dag.h"
#include "tracer/trace_context.h"
#include "tracer/tracer.h"

namespace vorn::j4 {
namespace {

using Payload = OwnedRef;  // the task's callable
using EngineDag = scheduler::Dag<Payload>;
using TaskDef = scheduler::DagTaskDef<Payload>;

// Result codes for finished spans; run_child also passes its code to the session's close.
constexpr uint8_t kOk = 1;
constexpr uint8_t kError = 3;
// Coverage mode 1: one span per type and name.
constexpr uint64_t kSharedSpanFlags = 32;

unsigned long this_thread_ident() { return PyThread_get_thread_ident(); }

void check_owner(unsigned long owner, const char* native) {
  if (owner != this_thread_ident()) throw InternalError(fmt::format("{} is unsendable, but sent to another thread", native));
}

// ECHILD, for example, gives "ECHILD: No child processes".
std::string errno_text(int e) {
  const char* name = strerrorname_np(e);
  return fmt::format("{}: {}", name != nullptr ? name : "UNKNOWN", std::strerror(e));
}

// "Class: message", a newline, and the printed traceback (nothing after the newline without
// one). Clears the pending error.
std::string failure_text(OwnedRef exc) {
  if (!exc) return "a Python call failed without an error set";
  std::string text = py_exception_text(exc.get());
  text += '\n';
  OwnedRef tb = OwnedRef::steal(PyException_GetTraceback(exc.get()));
  // Each step of printing the traceback may fail without harm: the text then ends after the first
  // line, and the PyErr_Clear below drops the error that step left.
  if (tb) {
    OwnedRef io = OwnedRef::steal(PyImport_ImportModule("io"));
    OwnedRef stream = io ? OwnedRef::steal(PyObject_CallMethod(io.get(), "StringIO", nullptr)) : OwnedRef();
    if (stream && PyTraceBack_Print(tb.get(), stream.get()) == 0) {
      OwnedRef value = OwnedRef::steal(PyObject_CallMethod(stream.get(), "getvalue", nullptr));
      if (value) {
        Py_ssize_t n = 0;
        if (const char* s = PyUnicode_AsUTF8AndSize(value.get(), &n)) text.append(s, static_cast<size_t>(n));
      }
    }
  }
  PyErr_Clear();
  return text;
}

// ---- the executor ----

class ThreadsExecutor final : public scheduler::DagExecutor<Payload> {
 public:
  explicit ThreadsExecutor(std::shared_ptr<SessionLink> link) : link_(std::move(link)) {}

  // Replaces the whole map. start_early_init calls it before the fork, so the tasks in the child
  // find the entries in their copy of the memory.
  void set_slots(std::map<std::string, std::shared_ptr<run::TaskContext>> slots) {
    std::lock_guard l(mu_);
    slots_ = std::move(slots);
  }

  void start_task(scheduler::DagTask<Payload>& task, const Payload& func, scheduler::DagSender<Payload> done) override {
    std::string path(task.path);
    std::shared_ptr<run::RunContext> parent = run::RunContext::current();
    std::shared_ptr<run::TaskContext> task_ctx;
    // A task on an axis is looked up by its name, which has to equal a label made by
    // worker_slot_label, since those are the map's keys. Other tasks take the task context of the
    // run context current at the start, or none.
    if (task.def->axis != nullptr) {
      std::lock_guard l(mu_);
      auto it = slots_.find(std::string(task.name));
      if (it == slots_.end()) fatal("no entry found for key");
      task_ctx = it->second;
    } else if (parent) {
      task_ctx = parent->task_ctx();
    }
    OwnedRef fn;
    {
      // The graph runs with the interpreter lock released, so it is taken just long enough to get
      // a reference to the callable.
      GilGuard gil;
      fn = OwnedRef::borrow(func.get());
    }
    scheduler::DagTaskPtr<Payload> ptr{&task};
    // The closure copies done and path because the handler below still needs them if no thread
    // comes up. The callable sits behind a shared_ptr, so copying the closure copies a pointer and
    // touches no Python reference count.
    auto body = [link = link_, done, path, task_ctx, parent, fn = std::make_shared<OwnedRef>(std::move(fn)),
                 ptr]() mutable {
      std::optional<std::string> failure = run_task(*link, path, std::move(task_ctx), parent, std::move(*fn));
      if (!done.send(ptr, std::move(failure))) fatal("the dag waits for every started task");
    };
    try {
      // A thread that cannot be started still has to answer for its task: the graph waits for each
      // started task, so the failure is sent as the task's result.
      run_in_thread_j4(path, std::move(body));
    } catch (const Error& e) {
      if (!done.send(ptr, fmt::format("starting a thread for {}: {}", path, e.message())))
        fatal("the dag waits for every started task");
    }
  }

 private:
  // On the task's own Python thread, without the interpreter lock.
  static std::optional<std::string> run_task(SessionLink& link, const std::string& path,
                                             std::shared_ptr<run::TaskContext> task_ctx,
                                             std::shared_ptr<run::RunContext> parent, OwnedRef fn) {
    // The task's own root run context is in place before its callable runs: a child trace named
    // after the path, the chosen task context and, if there is a parent, the parent's coverage.
    tracer::TraceContextRef trace = tracer::TraceContext::create_threaded_child(path);
    auto rc = std::make_shared<run::RunContext>(run::GlobalCoverage::instance(), std::move(trace), std::move(task_ctx));
    if (parent) rc->share_coverage(*parent);
    run::RunContext::install_root(rc);
    GilGuard gil;
    std::optional<std::string> failure;
    CoverageSession* session = link.session;
    if (session == nullptr) {
      failure = "InternalError: SessionJ4 not installed\n";
    } else {
      OwnedRef span;
      try {
        db::Span row = db::Span::create("program.load", path);
        row.flags = 0;
        span = start_span_impl(*session, std::move(row), std::nullopt);
      } catch (const PyErrAlreadySet&) {
        std::string text = failure_text(take_py_exc());
        // Keeps the first line only: "ValueError: bad" followed by a traceback becomes
        // "ValueError: bad". Text without a newline stays whole, because find then returns npos.
        failure = text.substr(0, text.find('\n'));
      } catch (const std::exception& e) {
        failure = e.what();
      }
      // Without a span the callable is not run, and the task fails with the text stored above.
      if (span) {
        OwnedRef r = OwnedRef::steal(PyObject_CallNoArgs(fn.get()));
        // The exception is taken out first, so finish_span_impl does not start with a Python error
        // pending. Its own errors are dropped: the callable's outcome alone decides the task's
        // result.
        OwnedRef exc = r ? OwnedRef() : take_py_exc();
        try {
          (void)finish_span_impl(*session, span.get(), r ? kOk : kError, db::StrMap{});
        } catch (const PyErrAlreadySet&) {
          PyErr_Clear();
        } catch (const std::exception&) {
        }
        if (!r) failure = failure_text(std::move(exc));
      }
    }
    // A parameter outlives the local GilGuard, so leaving this to the destructor would drop the
    // Python reference after the interpreter lock is gone.
    fn.reset();
    return failure;
  }

  std::shared_ptr<SessionLink> link_;
  // Guards slots_, which set_slots replaces and start_task reads.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<run::TaskContext>> slots_;
};

// ---- Dag ----

// The executor goes after the graph whose definitions refer to it.
struct DagState {
  std::unique_ptr<ThreadsExecutor> executor;
  EngineDag dag;
  // Points into dag. Tasks added with on_worker_slots go on this axis, whose labels
  // start_early_init supplies.
  scheduler::Axis* slots_axis = nullptr;
};

// PyObject_New runs no C++ constructors, so the Python objects hold plain fields only, and whoever
// creates one has to set each field before handing it out.
struct DagObject {
  PyObject_HEAD
  DagState* state;
  unsigned long owner;
};

struct TaskObject {
  PyObject_HEAD
  PyObject* dag;  // strong
  // Points into the graph of the Dag above, whose strong reference keeps it valid even after
  // Python drops its last name for the Dag.
  TaskDef* def;
  unsigned long owner;
};

PyTypeObject* g_dag_type = nullptr;
PyTypeObject* g_task_type = nullptr;
PyTypeObject* g_early_type = nullptr;

DagObject* as_dag(PyObject* o) { return reinterpret_cast<DagObject*>(o); }
TaskObject* as_task(PyObject* o) { return reinterpret_cast<TaskObject*>(o); }

DagState& dag_state(PyObject* self) {
  check_owner(as_dag(self)->owner, "DagJ4");
  return *as_dag(self)->state;
}

// The engine graph's error as text; none on success. Releases the interpreter lock.
std::optional<std::string> run_without_gil(DagState& s) {
  // The tasks take the interpreter lock on their own threads, so holding it across run() would
  // deadlock. It is held again when this function returns, so callers can raise a Python exception
  // from the text.
  GilRelease release;
  try {
    s.dag.run();
    return std::nullopt;
  } catch (const scheduler::DagError& e) {
    return e.message();
  }
}

PyObject* dag_add_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    DagState& s = dag_state(self);
    PyObject* a[3];
    if (!parse_args(ParamSpec{"add_task()", {"name", "func", "on_worker_slots"}}, args, nargs, kwnames, a))
      throw PyErrAlreadySet();
    const std::string_view name = arg_str(a[0], "name");
    const bool on_slots = arg_bool(a[2], "on_worker_slots");
    std::optional<scheduler::DagWork<Payload>> work;
    // None makes a task without work, which can still have dependencies. Otherwise the work holds
    // a plain pointer to the executor, which DagState destroys after the graph.
    if (a[1] != Py_None) work.emplace(scheduler::DagWork<Payload>{s.executor.get(), OwnedRef::borrow(a[1])});
    TaskDef* def = nullptr;
    try {
      def = &s.dag.add_task(s.dag.root(), name, on_slots ? s.slots_axis : nullptr, std::move(work));
    } catch (const scheduler::DagError& e) {
      raise_py(PyExc_ValueError, e.message());
    }
    TaskObject* t = PyObject_New(TaskObject, task_type());
    if (t == nullptr) throw PyErrAlreadySet();
    t->dag = Py_NewRef(self);
    t->def = def;
    t->owner = this_thread_ident();
    return reinterpret_cast<PyObject*>(t);
  });
}

PyObject* dag_is_empty(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* { return PyBool_FromLong(dag_state(self).dag.is_empty() ? 1 : 0); });
}

PyObject* dag_run(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    std::optional<std::string> err = run_without_gil(dag_state(self));
    if (err) raise_py(PyExc_RuntimeError, *err);
    Py_RETURN_NONE;
  });
}

void dag_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // Deallocation runs with the interpreter lock held, which the graph needs to drop its callables.
  // An instance of a heap type owns a reference to that type, so the type is released last, after
  // its tp_free was used.
  delete std::exchange(as_dag(self)->state, nullptr);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// ---- Task ----

TaskDef& task_def(PyObject* self) {
  check_owner(as_task(self)->owner, "TaskJ4");
  return *as_task(self)->def;
}

PyObject* task_path(PyObject* self, void*) {
  return py_entry([&]() -> PyObject* {
    const std::string p = task_def(self).path();
    return PyUnicode_FromStringAndSize(p.data(), static_cast<Py_ssize_t>(p.size()));
  });
}

PyObject* task_add_deps(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    TaskDef& def = task_def(self);
    PyObject* a[1];
    if (!parse_args(ParamSpec{"add_deps()", {"tasks"}}, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    auto not_tasks = [&] {
      PyErr_Format(PyExc_TypeError, "argument 'tasks': '%.200s' object cannot be converted to 'Sequence'",
                   Py_TYPE(a[0])->tp_name);
      throw PyErrAlreadySet();
    };
    // A str is a sequence too, and "ab" would otherwise be read as the items "a" and "b". Sets and
    // generators fail the sequence check.
    if (PyUnicode_Check(a[0]) || !PySequence_Check(a[0])) not_tasks();
    OwnedRef seq = OwnedRef::steal(PySequence_Fast(a[0], "tasks"));
    if (!seq) {
      // An object can pass the check and still fail to iterate; its own error is replaced by the
      // same TypeError.
      PyErr_Clear();
      not_tasks();
    }
    // The items are all checked before the graph is touched, so a wrong one at any position adds
    // no dependency.
    std::vector<TaskDef*> deps;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
      if (!PyObject_TypeCheck(item, task_type())) {
        PyErr_Format(PyExc_TypeError, "argument 'tasks': '%.200s' object cannot be converted to 'Task'",
                     Py_TYPE(item)->tp_name);
        throw PyErrAlreadySet();
      }
      deps.push_back(as_task(item)->def);
    }
    EngineDag& dag = as_dag(as_task(self)->dag)->state->dag;
    // Added one by one: if the third is rejected, the first two stay in the graph and the
    // ValueError describes the third.
    for (TaskDef* dep : deps) {
      try {
        TaskDef* one[] = {dep};
        dag.add_deps(def, one);
      } catch (const scheduler::DagError& e) {
        raise_py(PyExc_ValueError, e.message());
      }
    }
    Py_RETURN_NONE;
  });
}

PyObject* task_repr(PyObject* self) {
  return py_entry([&]() -> PyObject* {
    const std::string r = fmt::format("Task({})", task_def(self).path());
    return PyUnicode_FromStringAndSize(r.data(), static_cast<Py_ssize_t>(r.size()));
  });
}

void task_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // If this was the last reference to the Dag, the graph goes away here and def with it, so def
  // must not be used afterwards.
  Py_CLEAR(as_task(self)->dag);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// ---- EarlyInit ----

struct EarlyObject {
  // The shared_ptr is allocated on the heap and held by a raw pointer because this struct gets no
  // constructor or destructor calls; early_dealloc deletes it.
  PyObject_HEAD
  std::shared_ptr<SessionLink>* link;  // the session's handle
  int32_t pid;
  int read_fd;  // -1 once waited for or aborted
  unsigned long owner;
};

EarlyObject* as_early(PyObject* o) { return reinterpret_cast<EarlyObject*>(o); }

// What the pipe gave, and whether the child was reaped meanwhile (its wait status then).
struct Collected {
  std::vector<uint8_t> bytes;
  // status has a meaning only once reaped is true. The errno fields stay 0 unless a call failed;
  // they carry the failure out of the part that runs without the interpreter lock, where no Python
  // exception can be raised.
  bool reaped = false;
  int status = 0;
  int read_errno = 0;
  int wait_errno = 0;
};

// True means the caller may try again, either after data or after an interrupted call. False means
// stop: the pipe ended (eof), nothing is available on a non-blocking descriptor, or err holds the
// error.
bool read_some(int fd, std::vector<uint8_t>& out, bool& eof, int& err) {
  uint8_t buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    out.insert(out.end(), buf, buf + n);
    return true;
  }
  if (n == 0) {
    eof = true;
    return false;
  }
  if (errno == EINTR) return true;
  if (errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
  return false;
}

// Reads the report until the pipe ends or the child is reaped. A task that started a server
// by forking (multiprocessing without exec) leaves the pipe's write end open in a grandchild:
// the end of the pipe alone would wait as long as that server lives. So the pipe is polled
// beside the child, and once the child is reaped what is readable is drained.
void read_report(int fd, pid_t pid, Collected& c) {
  bool eof = false;
  while (!eof && !c.reaped) {
    struct pollfd p {fd, POLLIN, 0};
    // The 50 ms limit bounds how long the child's exit goes unnoticed while another process keeps
    // the pipe open and silent.
    const int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) {
      c.read_errno = errno;
      return;
    }
    if (r > 0) {
      // The descriptor still blocks at this point, so each further read waits for a poll with zero
      // timeout to report something. A report of 200000 bytes takes at least four reads of up to
      // 65536 bytes.
      while (read_some(fd, c.bytes, eof, c.read_errno) && !eof) {
        struct pollfd again {fd, POLLIN, 0};
        if (::poll(&again, 1, 0) <= 0) break;
      }
      if (c.read_errno != 0) return;
    }
    // The end of the pipe says nothing about the child's exit, so reaped stays false and reap()
    // collects the child later.
    if (eof) return;
    // WNOHANG returns 0 while the child still runs, which matches neither branch and polls again.
    const pid_t w = ::waitpid(pid, &c.status, WNOHANG);
    if (w == pid) {
      c.reaped = true;
    } else if (w < 0 && errno != EINTR) {
      c.wait_errno = errno;
      return;
    }
  }
  // Bytes may have arrived between the last read and the child's exit, so the pipe is drained once
  // more. In non-blocking mode an empty pipe ends the loop with EAGAIN; a blocking read would hang
  // if a grandchild still held the write end.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  while (read_some(fd, c.bytes, eof, c.read_errno) && !eof) {
  }
}

// Waits for the child unless it was reaped already.
void reap(pid_t pid, Collected& c) {
  // A second waitpid on a reaped child would fail with ECHILD. This early return lets early_wait
  // call reap() again without tracking whether it already did.
  if (c.reaped || c.wait_errno != 0) return;
  while (::waitpid(pid, &c.status, 0) < 0) {
    if (errno != EINTR) {
      c.wait_errno = errno;
      return;
    }
  }
  c.reaped = true;
}

PyObject* early_wait(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    EarlyObject* e = as_early(self);
    check_owner(e->owner, "EarlyInitJ4");
    // The descriptor is claimed before anything can fail, so after this a second wait() raises and
    // an abort() does nothing.
    const int fd = std::exchange(e->read_fd, -1);
    if (fd < 0) raise_py(PyExc_RuntimeError, "the early init was already waited for or aborted");
    const pid_t pid = e->pid;
    Collected c;
    {
      // Reading lasts as long as the child's work, so other Python threads may run meanwhile.
      GilRelease release;
      read_report(fd, pid, c);
      ::close(fd);
      // With a whole report the child's own ending overlaps the decode and merge below.
      if (c.read_errno != 0 || c.bytes.empty()) reap(pid, c);
    }
    auto check_wait = [&] {
      if (c.wait_errno != 0)
        raise_py(PyExc_RuntimeError, fmt::format("wait for the early init process {}: {}", pid, errno_text(c.wait_errno)));
    };
    if (c.read_errno != 0) {
      // The saved value is put back because close and waitpid have run since the failed read and
      // may have changed errno.
      errno = c.read_errno;
      PyErr_SetFromErrno(PyExc_OSError);
      throw PyErrAlreadySet();
    }
    // Has to come before the empty-report case, which prints c.status: that is filled in only if
    // the wait succeeded.
    check_wait();
    OwnedRef list = OwnedRef::steal(check_py(PyList_New(0)));
    auto append = [&](const std::string& text) {
      OwnedRef s = str_lossy(text);
      check_py(PyList_Append(list.get(), s.get()));
    };
    // The child ended before it wrote anything, as it does through die in run_child. The list then
    // holds a text with its wait status, such as "Exited(Pid(42), 1)".
    if (c.bytes.empty()) {
      append(fmt::format("the early init process {} exited without a report: {}", pid, wait_status_text(pid, c.status)));
      return list.release();
    }
    // A decode or merge failure is stored and raised only after the child is reaped, so that
    // neither leaves a zombie behind.
    std::optional<std::string> failure;
    EarlyInitReport report;
    try {
      report = decode_early_init_report(c.bytes);
    } catch (const Error& err) {
      failure = fmt::format("decode the early init report: {}", err.message());
    }
    CoverageSession* session = (*e->link)->session;
    std::optional<IoError> merge_error;
    // A report that carries a task error is merged too, so the coverage gathered before the
    // failure is kept.
    if (!failure && session != nullptr) {
      py_source::PySessionLock::Guard g = lock_py_session(session->py_session());
      GilRelease release;  // the merge may load modules, whose loader takes the interpreter lock
      try {
        std::unique_ptr<live::CoverageSyncer> syncer = live::CoverageSyncer::create("early_init", *g);
        syncer->sync_baseline(report.coverage);
      } catch (const IoError& err) {
        merge_error = err;
      }
    }
    {
      GilRelease release;
      reap(pid, c);
    }
    if (failure) raise_py(PyExc_RuntimeError, *failure);
    check_wait();
    if (session == nullptr) throw InternalError("SessionJ4 not installed");
    if (merge_error) raise_py(os_error_class(merge_error->code()), merge_error->chain());
    // An empty list means the graph succeeded; otherwise it holds the graph's error text.
    if (report.error) append(*report.error);
    return list.release();
  });
}

PyObject* early_abort(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    EarlyObject* e = as_early(self);
    check_owner(e->owner, "EarlyInitJ4");
    // Calling abort() again, or after wait(), finds -1 and returns without signalling, so a pid
    // that was already reaped is not hit.
    const int fd = std::exchange(e->read_fd, -1);
    if (fd < 0) Py_RETURN_NONE;
    ::close(fd);
    std::optional<std::string> failure;
    {
      GilRelease release;
      const pid_t pid = e->pid;
      // ESRCH means the process is already gone, which is what abort wants, so it goes on to the
      // waiting loop.
      if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) {
        failure = fmt::format("stop the early init process {}: {}", pid, errno_text(errno));
      } else {
        // SIGTERM gets one second to work, checked every 50 ms, so about 20 times at most, before
        // SIGKILL follows.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        bool done = false;
        while (!done && !failure && std::chrono::steady_clock::now() < deadline) {
          int status = 0;
          const pid_t w = ::waitpid(pid, &status, WNOHANG);
          // ECHILD means there is no such child left to wait for, which counts as done just like
          // reaping it here.
          if (w == pid || (w < 0 && errno == ECHILD)) {
            done = true;
          } else if (w < 0 && errno != EINTR) {
            failure = fmt::format("wait for the early init process {}: {}", pid, errno_text(errno));
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }
        if (!done && !failure) {
          if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) {
            failure = fmt::format("kill the early init process {}: {}", pid, errno_text(errno));
          } else {
            int status = 0;
            pid_t w;
            // This wait needs no deadline, since a process can neither catch nor ignore SIGKILL.
            while ((w = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
            if (w < 0) failure = fmt::format("wait for the early init process {}: {}", pid, errno_text(errno));
          }
        }
      }
    }
    if (failure) raise_py(PyExc_RuntimeError, *failure);
    Py_RETURN_NONE;
  });
}

void early_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  EarlyObject* e = as_early(self);
  // wait() and abort() leave -1 here. Closing their descriptor a second time could close an
  // unrelated file that has since been given the same number.
  if (e->read_fd >= 0) ::close(std::exchange(e->read_fd, -1));
  delete std::exchange(e->link, nullptr);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// A function taking keyword names does not have the PyCFunction signature, so it is cast through
// void (*)(), and the flags tell the interpreter how to call it. The text up to "--" is what
// Python shows as the signature.
#define FAST(name, fn, sig) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS, sig}

PyMethodDef kDagMethods[] = {
    FAST("add_task", dag_add_task, "add_task($self, name, func, on_worker_slots)\n--\n\n"),
    {"is_empty", dag_is_empty, METH_NOARGS, "is_empty($self)\n--\n\n"},
    {"run", dag_run, METH_NOARGS, "run($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kDagSlots[] = {
    {Py_tp_methods, kDagMethods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dag_dealloc)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};
// Python code cannot call the type, which would give it an object whose state and owner were never
// set. The same holds for the Task and EarlyInit types below.
PyType_Spec kDagSpec = {"vorn.sensor.j4.Dag", sizeof(DagObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kDagSlots};

PyMethodDef kTaskMethods[] = {
    FAST("add_deps", task_add_deps, "add_deps($self, tasks)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef kTaskGetSet[] = {
    {"path", task_path, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot kTaskSlots[] = {
    {Py_tp_methods, kTaskMethods},
    {Py_tp_getset, kTaskGetSet},
    {Py_tp_repr, reinterpret_cast<void*>(task_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(task_dealloc)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};
PyType_Spec kTaskSpec = {"vorn.sensor.j4.Task", sizeof(TaskObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kTaskSlots};

PyMethodDef kEarlyMethods[] = {
    {"wait", early_wait, METH_NOARGS, "wait($self)\n--\n\n"},
    {"abort", early_abort, METH_NOARGS, "abort($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot kEarlySlots[] = {
    {Py_tp_methods, kEarlyMethods},
    {Py_tp_dealloc, reinterpret_cast<void*>(early_dealloc)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};
PyType_Spec kEarlySpec = {"vorn.sensor.j4.EarlyInit", sizeof(EarlyObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kEarlySlots};

#undef FAST

// Counts on a Python error being set when the type is null, as PyErrAlreadySet promises one to
// whoever catches it.
PyTypeObject* require(PyTypeObject* t) {
  if (t == nullptr) throw PyErrAlreadySet();
  return t;
}

// The child's side: never returns.
[[noreturn]] void run_child(DagState& s, SessionLink& link, int write_fd, OwnedRef span) {
  // Ends the child with status 1 and the reason on stderr. It is used only before the pipe is
  // written, so the parent finds an empty pipe and reports the wait status, not a truncated
  // report.
  auto die = [](const std::string& text) {
    const std::string line = "vorn: " + text + "\n";
    (void)!::write(2, line.data(), line.size());
    ::_exit(1);
  };
  run::GlobalCoverage::instance().clear_main_root();
  // A failed graph does not stop the child here: the error travels in the report beside the
  // coverage, and also sets the span's result and the exit status.
  const std::optional<std::string> err = run_without_gil(s);
  const uint8_t result = err ? kError : kOk;
  if (!span) die("the forker starts the early init span in the child");
  CoverageSession* session = link.session;
  if (session == nullptr) die("SessionJ4 not installed");
  // A Python error while finishing the span is dropped and the report still goes out; other
  // exceptions end the child without one.
  try {
    (void)finish_span_impl(*session, span.get(), result, db::StrMap{});
  } catch (const PyErrAlreadySet&) {
    PyErr_Clear();
  } catch (const std::exception& e) {
    die(e.what());
  }
  span.reset();
  EarlyInitReport report;
  report.error = err;
  try {
    // The graph is serialized under the session lock, so no other holder of the lock can change it
    // halfway. The lock is released before the report is encoded and written.
    py_source::PySessionLock::Guard g = lock_py_session(session->py_session());
    graph_serde::SerializeSession ser;
    report.coverage = graph_serde::to_bytes(g->session().pgraph.core, ser);
  } catch (const std::exception& e) {
    die(fmt::format("serialize the early init coverage: {}", e.what()));
  }
  std::vector<uint8_t> bytes;
  try {
    bytes = encode_early_init_report(report);
  } catch (const std::exception& e) {
    die(fmt::format("serialize the early init report: {}", e.what()));
  }
  bool written = true;
  size_t off = 0;
  // A pipe holds a limited amount, so write may take only part of the buffer; off marks where the
  // next call continues. Interrupted calls are repeated.
  while (off < bytes.size()) {
    const ssize_t n = ::write(write_fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // There is no way left to tell the parent more, so a failed write shows only in the exit
      // status.
      written = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(write_fd);
  {
    // The write end is closed by now, so the parent can decode and merge while this session shuts
    // down. The _exit that follows skips the exit handlers and static destructors inherited from
    // the parent.
    py_source::PySessionLock::Guard g = lock_py_session(session->py_session());
    g->session().close(result);
  }
  ::_exit(!err && written ? 0 : 1);
}

}  // namespace

PyTypeObject* dag_type() { return type_from_spec(&g_dag_type, &kDagSpec); }
PyTypeObject* task_type() { return type_from_spec(&g_task_type, &kTaskSpec); }
PyTypeObject* early_init_type() { return type_from_spec(&g_early_type, &kEarlySpec); }

// Worker 3 gives "jw03", 12 gives "jw12" and 123 gives "jw123": two digits are a minimum, not a
// limit.
std::string worker_slot_label(int32_t worker) { return fmt::format("jw{:02}", worker); }

std::string wait_status_text(int32_t pid, int status) {
  // Exit code 1 of process 42 reads "Exited(Pid(42), 1)"; a kill without a core dump reads
  // "Signaled(Pid(42), SIGKILL, false)".
  if (WIFEXITED(status)) return fmt::format("Exited(Pid({}), {})", pid, WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // sigabbrev_np returns "KILL" without the prefix, and null for a signal it has no name for,
    // which is then shown as a number.
    const char* abbrev = sigabbrev_np(WTERMSIG(status));
    const std::string sig = abbrev != nullptr ? fmt::format("SIG{}", abbrev) : std::to_string(WTERMSIG(status));
    return fmt::format("Signaled(Pid({}), {}, {})", pid, sig, WCOREDUMP(status) ? "true" : "false");
  }
  return fmt::format("Unknown(Pid({}), {})", pid, status);
}

OwnedRef new_dag() {
  (void)require_coverage_session();
  // The unique_ptr owns the state until the Python object exists, so a failed allocation frees the
  // graph and the executor.
  auto state = std::make_unique<DagState>();
  state->executor = std::make_unique<ThreadsExecutor>(active_coverage_link());
  state->slots_axis = &state->dag.add_axis();
  // The worker slots are not known yet; start_early_init replaces this empty list.
  state->dag.set_axis_labels(*state->slots_axis, {});
  DagObject* d = PyObject_New(DagObject, require(dag_type()));
  if (d == nullptr) throw PyErrAlreadySet();
  d->state = state.release();
  d->owner = this_thread_ident();
  return OwnedRef::steal(reinterpret_cast<PyObject*>(d));
}

OwnedRef start_early_init(PyObject* dag, const std::vector<std::shared_ptr<run::TaskContext>>& tasks) {
  if (!PyObject_TypeCheck(dag, require(dag_type()))) throw InternalError("start_early_init needs a Dag");
  DagState& s = dag_state(dag);
  const std::shared_ptr<SessionLink>& link = active_coverage_link();
  if (!link || link->session == nullptr) throw InternalError("SessionJ4 not installed");
  // 1-3. Worker slots.
  std::vector<std::string> labels;
  std::map<std::string, std::shared_ptr<run::TaskContext>> slots;
  // Workers 0 and 3 give the labels jw00 and jw03, each also the key of its task context.
  // start_task looks contexts up by task name, so labels and keys have to be the same strings.
  for (const auto& t : tasks) {
    labels.push_back(worker_slot_label(t->worker_num()));
    slots.emplace(labels.back(), t);
  }
  try {
    // Labels and slots have to be set before the fork, because the graph runs on the child's copy
    // of this memory.
    s.dag.set_axis_labels(*s.slots_axis, labels);
  } catch (const scheduler::DagError& e) {
    raise_py(PyExc_ValueError, e.message());
  }
  s.executor->set_slots(std::move(slots));
  // 4. The pipe.
  int fds[2];
  // With O_CLOEXEC, programs that tasks start through exec do not inherit the write end and cannot
  // hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw PyErrAlreadySet();
  }
  // 5-7. The child.
  db::Span row = db::Span::create("program.load", "early_init");
  row.flags = kSharedSpanFlags;
  tracer::Tracer& tracer = tracer::Tracer::instance();
  // A fork copies only the calling thread, so a tracer thread caught holding a lock would leave it
  // locked forever in the child. The threads are stopped first and restarted in the parent on both
  // the failure and the success path.
  tracer.stop_threads();
  LiveSlot spans;
  spans.set(&session_spans());
  std::pair<int32_t, OwnedRef> forked;
  try {
    forked = fork_process_j4(spans, "early_init", std::nullopt, "vassal", std::nullopt, std::move(row), false);
  } catch (const Error& e) {
    tracer.start_threads();
    tracer.start_pty_logger();
    ::close(fds[0]);
    ::close(fds[1]);
    raise_py(PyExc_RuntimeError, fmt::format("fork the early init process: {}", e.message()));
  }
  // The child drops the read end and goes into run_child, which ends the process, so what follows
  // runs in the parent only.
  if (forked.first == 0) {
    ::close(fds[0]);
    run_child(s, *link, fds[1], std::move(forked.second));
  }
  // After the restart the parent closes its own write end. While that stayed open the pipe would
  // never end, and wait() would notice a finished child only through waitpid.
  tracer.start_threads();
  tracer.start_pty_logger();
  ::close(fds[1]);
  EarlyObject* e = PyObject_New(EarlyObject, require(early_init_type()));
  if (e == nullptr) {
    ::close(fds[0]);
    throw PyErrAlreadySet();
  }
  // The object gets its own share of the session link, so wait() can still check for the session
  // after other holders have let go.
  e->link = new std::shared_ptr<SessionLink>(link);
  e->pid = forked.first;
  e->read_fd = fds[0];
  e->owner = this_thread_ident();
  return OwnedRef::steal(reinterpret_cast<PyObject*>(e));
}

}  // namespace vorn::j4
