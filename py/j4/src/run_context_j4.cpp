/*
 * Exposes a run context to Python and makes asyncio tasks, asyncio handles and Twisted inline
 * callbacks run under the context that belongs to them. The asyncio and Twisted functions store
 * that context in an attribute of the object concerned: bind_to writes it, read_bound reads it
 * back, and run_under makes it current around the original call. While a task is being created its
 * context waits in a thread-local slot, from which the task's initialisation or its first handle
 * takes it. The mark checks work on the task behind a context, and what a failed one does also
 * depends on the process-wide application session flag.
 */
#include "j4/run_context_j4.h"
#include "run/run_context.h"

#include <atomic>
#include <new>
#include <string>

#include <fmt/format.h>

#include "base/log.h"
#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/types.h"
#include "j4/coverage_session.h"
#include "j4/imports.h"
#include "run/global_coverage.h"
#include "run/task_context.h"

namespace vorn::j4 {
namespace {

constexpr const char* kRunContextJ4Log = "vorn::j4::run_context";

using RcPtr = std::shared_ptr<run::RunContext>;

// Python allocates this as raw memory, so ctx is constructed by placement new in ensure_py_object
// and destroyed by hand in rc_dealloc.
struct RcObject {
  PyObject_HEAD
  RcPtr ctx;
};

RcObject* as_rc(PyObject* o) { return reinterpret_cast<RcObject*>(o); }

PyTypeObject* g_rc_type = nullptr;
// Process-wide, and atomic because it is read and written without any lock of its own.
std::atomic<bool> g_app_session{false};
// The context prepared by `create_asyncio_task` for the task it is creating on this thread.
thread_local RcPtr t_new_task_ctx;

// The interned name is made on first use and kept for the rest of the process.
PyObject* attr_name() {
  static PyObject* name = PyUnicode_InternFromString("vorn_run_context");
  if (name == nullptr) throw PyErrAlreadySet();
  return name;
}

void rc_dealloc(PyObject* self) {
  RcObject* o = as_rc(self);
  // The back-link goes before the handle: the context must never name a freed object.
  if (o->ctx && o->ctx->py_object() == self) o->ctx->set_py_object(nullptr);
  // tp_free runs no C++ destructor, so without this line the share in the context would never be
  // given up.
  o->ctx.~RcPtr();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type. It goes last, since the type is still
  // needed for tp_free.
  Py_DECREF(type);
}

// Needs no null check: the type cannot be instantiated from Python, and ensure_py_object sets ctx
// in each object it makes.
const run::RunContext& ctx_of(PyObject* self) { return *as_rc(self)->ctx; }

// Null when the context has no task. Callers have their own answer for that, such as None, False
// or an empty list.
std::shared_ptr<run::TaskContext> task_of(PyObject* self) { return ctx_of(self).task_ctx(); }

RcPtr require_current() {
  // Checked first, so that Python code outside a session gets a RuntimeError instead of a context.
  if (!run::GlobalCoverage::process_installed()) raise_py(PyExc_RuntimeError, "no vorn session in this process");
  return run::RunContext::current();
}

// Calls `fn` with `ctx` current on this thread, the previous one back afterwards.
template <class F>
PyObject* run_under(const RcPtr& ctx, F&& fn) {
  // A null result of the Python call passes through with its error still set; the callers check
  // for it.
  return run::RunContext::run(ctx, std::forward<F>(fn));
}

// ---- static methods

PyObject* rc_current(PyObject*, PyObject*) {
  return py_entry([&] { return ensure_py_object(require_current()).release(); });
}

PyObject* rc_main_root(PyObject*, PyObject*) {
  return py_entry([&] {
    RcPtr root = run::GlobalCoverage::instance().main_root();
    if (!root) raise_py(PyExc_RuntimeError, "no vorn main root in this process");
    return ensure_py_object(root).release();
  });
}

PyObject* rc_create_from_current(PyObject*, PyObject*) {
  return py_entry([&] { return ensure_py_object(run::RunContext::create_from_current()).release(); });
}

PyObject* rc_check_is_concurrent(PyObject*, PyObject*) {
  return py_entry([&] {
    // Outside an application session the answer is False, whatever the task says.
    if (!app_session_active()) Py_RETURN_FALSE;
    std::shared_ptr<run::TaskContext> task = run::GlobalCoverage::instance().process_task();
    // A missing process task or a task without a span id counts as concurrent, and so does either
    // of the two low flag bits. With a span id, flags of 4 give False and flags of 2 give True.
    const bool concurrent = !task || !task->span_id() || (task->flags() & 3) != 0;
    return PyBool_FromLong(concurrent);
  });
}

// ---- instance methods

PyObject* rc_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    // func is accepted by position only, so passing it as a keyword ends here too.
    if (nargs < 1) raise_py(PyExc_TypeError, "run() missing required positional argument 'func'");
    PyObject* func = args[0];
    return check_py(run_under(as_rc(self)->ctx, [&] {
      // Keyword values follow the positional ones in the same array, so stepping over func keeps
      // them in place. For run(f, 1, k=2) the array is f, 1, 2 with nargs 2; the call receives 1,
      // 2 with a count of 1 and the name k.
      return PyObject_Vectorcall(func, args + 1, static_cast<size_t>(nargs - 1), kwnames);
    }));
  });
}

template <size_t N>
void parse(const char* function, std::initializer_list<const char*> names, PyObject* const* args, Py_ssize_t nargs,
           PyObject* kwnames, PyObject* (&out)[N]) {
  const ParamSpec spec{function, names};
  // Turns the failure return into an exception, so callers go on only with parsed arguments.
  if (!parse_args(spec, args, nargs, kwnames, out)) throw PyErrAlreadySet();
}

PyObject* rc_has_mark(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&] {
    PyObject* a[1];
    parse("has_mark()", {"mark_name"}, args, nargs, kwnames, a);
    std::string_view mark = arg_str(a[0], "mark_name");
    auto task = task_of(self);
    // Only looks: the mark is not consumed, unlike in is_mark_active.
    return PyBool_FromLong(task && task->has_mark(mark));
  });
}

PyObject* rc_is_mark_active(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&] {
    PyObject* a[1];
    parse("is_mark_active()", {"mark_name"}, args, nargs, kwnames, a);
    return PyBool_FromLong(is_mark_active(ctx_of(self), arg_str(a[0], "mark_name")));
  });
}

PyObject* rc_assert_mark(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&] {
    PyObject* a[2];
    parse("assert_mark()", {"mark_name", "flow_name"}, args, nargs, kwnames, a);
    std::string_view mark = arg_str(a[0], "mark_name");
    assert_mark(ctx_of(self), mark, arg_str(a[1], "flow_name"));
    return py_none();
  });
}

// One body for both guards. The method name used in argument errors is picked by the first letter
// of the mark, m for main_worker and n for node_mutex, so another mark would need a different test
// here.
template <const char* Mark>
PyObject* rc_assert_guard(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&] {
    PyObject* a[1];
    parse(Mark[0] == 'm' ? "assert_main_worker()" : "assert_node_mutex()", {"flow_name"}, args, nargs, kwnames, a);
    assert_mark(ctx_of(self), Mark, arg_str(a[0], "flow_name"));
    return py_none();
  });
}

// Named arrays, because a string literal cannot be a template argument for rc_assert_guard.
constexpr char kMainWorker[] = "main_worker";
constexpr char kNodeMutex[] = "node_mutex";

PyObject* rc_take_violations(PyObject* self, PyObject*) {
  return py_entry([&] {
    // Created before the task is looked at, so a context without a task gives an empty list and
    // not None.
    OwnedRef list = OwnedRef::steal(check_py(PyList_New(0)));
    if (auto task = task_of(self)) {
      for (const std::string& v : task->drain_violations()) {
        OwnedRef s = OwnedRef::steal(check_py(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()))));
        check_py(PyList_Append(list.get(), s.get()));
      }
    }
    return list.release();
  });
}

PyObject* rc_warn_unconsumed_marks(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&] {
    PyObject* a[1];
    parse("warn_unconsumed_marks()", {"test_name"}, args, nargs, kwnames, a);
    std::string_view name = arg_str(a[0], "test_name");
    if (auto task = task_of(self)) task->warn_unconsumed_marks(name);
    return py_none();
  });
}

PyObject* rc_repr(PyObject* self) {
  return py_entry([&] {
    auto task = task_of(self);
    std::string text = "RunContext(no task context)";
    if (task) {
      std::string markers;
      // The separator depends on whether text is there already, so the first marker gets none: a
      // and b become "a", "b".
      for (const std::string& m : task->markers()) markers += fmt::format("{}\"{}\"", markers.empty() ? "" : ", ", m);
      text = fmt::format("RunContext(worker_num={}, is_main={}, markers=[{}])", task->worker_num(),
                         task->is_main() ? "true" : "false", markers);
    }
    return check_py(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  });
}

// ---- properties

PyObject* get_worker_num(PyObject* self, void*) {
  return py_entry([&] {
    auto task = task_of(self);
    return task ? check_py(PyLong_FromLong(task->worker_num())) : py_none();
  });
}

PyObject* get_is_main(PyObject* self, void*) {
  return py_entry([&] {
    auto task = task_of(self);
    return PyBool_FromLong(task && task->is_main());
  });
}

PyObject* get_scope_key(PyObject* self, void*) {
  return py_entry([&] {
    auto task = task_of(self);
    // The main worker has no key of its own and gives None, the same as no task; worker 3 gives 3.
    return task && !task->is_main() ? check_py(PyLong_FromLong(task->worker_num())) : py_none();
  });
}

PyObject* get_worker_suffix(PyObject* self, void*) {
  return py_entry([&] {
    auto task = task_of(self);
    if (!task) return py_none();
    const std::string s = task->format_worker_suffix();
    return check_py(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  });
}

PyObject* get_node_mutex(PyObject* self, void*) {
  // Reading this property has an effect: a mark that is found is consumed by is_mark_active.
  return py_entry([&] { return PyBool_FromLong(is_mark_active(ctx_of(self), kNodeMutex)); });
}

PyObject* get_in_looping_call(PyObject* self, void*) {
  return py_entry([&] {
    auto task = task_of(self);
    // Independent of the two low bits tested by the next getter: flags of 5 make both properties
    // True, flags of 4 only this one.
    return PyBool_FromLong(task && (task->flags() & 4) != 0);
  });
}

PyObject* get_in_setup_or_teardown(PyObject* self, void*) {
  return py_entry([&] {
    auto task = task_of(self);
    return PyBool_FromLong(task && (task->flags() & 3) != 0);
  });
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// The signature line ending in -- at the start of each doc string is the form from which Python
// builds __text_signature__.
PyMethodDef kMethods[] = {
    {"current", rc_current, METH_NOARGS | METH_STATIC, "current()\n--\n\n"},
    {"main_root", rc_main_root, METH_NOARGS | METH_STATIC, "main_root()\n--\n\n"},
    {"create_from_current", rc_create_from_current, METH_NOARGS | METH_STATIC, "create_from_current()\n--\n\n"},
    {"check_is_concurrent", rc_check_is_concurrent, METH_NOARGS | METH_STATIC, "check_is_concurrent()\n--\n\n"},
    {"run", fastcall_fn<rc_run>(), kFast, "run($self, func, /, *args, **kwargs)\n--\n\n"},
    {"has_mark", fastcall_fn<rc_has_mark>(), kFast, "has_mark($self, mark_name)\n--\n\n"},
    {"is_mark_active", fastcall_fn<rc_is_mark_active>(), kFast, "is_mark_active($self, mark_name)\n--\n\n"},
    {"assert_mark", fastcall_fn<rc_assert_mark>(), kFast, "assert_mark($self, mark_name, flow_name)\n--\n\n"},
    {"assert_main_worker", fastcall_fn<rc_assert_guard<kMainWorker>>(), kFast, "assert_main_worker($self, flow_name)\n--\n\n"},
    {"assert_node_mutex", fastcall_fn<rc_assert_guard<kNodeMutex>>(), kFast, "assert_node_mutex($self, flow_name)\n--\n\n"},
    {"take_violations", rc_take_violations, METH_NOARGS, "take_violations($self)\n--\n\n"},
    {"warn_unconsumed_marks", fastcall_fn<rc_warn_unconsumed_marks>(), kFast,
     "warn_unconsumed_marks($self, test_name)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The setter column is null throughout, so assigning to one of these from Python raises
// AttributeError.
PyGetSetDef kGetSet[] = {
    {"worker_num", get_worker_num, nullptr, nullptr, nullptr},
    {"is_main", get_is_main, nullptr, nullptr, nullptr},
    {"scope_key", get_scope_key, nullptr, nullptr, nullptr},
    {"worker_suffix", get_worker_suffix, nullptr, nullptr, nullptr},
    {"node_mutex", get_node_mutex, nullptr, nullptr, nullptr},
    {"in_looping_call", get_in_looping_call, nullptr, nullptr, nullptr},
    {"in_setup_or_teardown", get_in_setup_or_teardown, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kRcSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(rc_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(rc_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// Not a garbage-collected type: an instance holds a C++ pointer and no Python reference of its
// own, so there is nothing to traverse and rc_dealloc has nothing to untrack.
PyType_Spec kRcSpec = {"vorn.sensor.j4.RunContext", sizeof(RcObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kRcSlots};

// ---- module functions

PyObject* call_with_kwargs(PyObject* fn, std::initializer_list<PyObject*> positional, PyObject* kwargs) {
  OwnedRef args = OwnedRef::steal(check_py(PyTuple_New(static_cast<Py_ssize_t>(positional.size()))));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM takes over a reference, and the arguments are only borrowed, hence the new
  // one for each.
  for (PyObject* p : positional) PyTuple_SET_ITEM(args.get(), i++, Py_NewRef(p));
  return PyObject_Call(fn, args.get(), PyDict_GET_SIZE(kwargs) > 0 ? kwargs : nullptr);
}

PyObject* arg_dict(PyObject* obj, const char* name) {
  if (!PyDict_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be dict, not %.200s", name, Py_TYPE(obj)->tp_name);
    throw PyErrAlreadySet();
  }
  // Returned as borrowed; the caller's argument array keeps it alive.
  return obj;
}

PyObject* create_asyncio_task(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* a[4];
    parse("create_asyncio_task()", {"orig_create_task", "event_loop", "coro", "kwargs"}, args, nargs, kwnames, a);
    PyObject* kwargs = arg_dict(a[3], "kwargs");
    RcPtr ctx = run::RunContext::create_from_current();
    // The previous value is kept because creations can nest: a task made while another is being
    // created must not lose the outer one's context.
    RcPtr prev = std::exchange(t_new_task_ctx, ctx);
    // The result is deliberately not checked yet. The slot has to get its previous value back
    // first, also when the creation failed.
    OwnedRef task =
        OwnedRef::steal(run_under(ctx, [&] { return call_with_kwargs(a[0], {a[1], a[2]}, kwargs); }));
    // A context no initialisation took is released here.
    RcPtr left = std::exchange(t_new_task_ctx, std::move(prev));
    left.reset();
    if (!task) throw PyErrAlreadySet();
    // A task that took the context during its creation is bound by now and keeps what it has. This
    // covers one whose creation passed through neither init_asyncio_task nor init_asyncio_handle.
    if (!read_bound(task.get())) bind_to(task.get(), ctx);
    return task.release();
  });
}

PyObject* init_asyncio_task(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* a[4];
    parse("init_asyncio_task()", {"orig_init", "asyncio_task", "coro", "kwargs"}, args, nargs, kwnames, a);
    PyObject* kwargs = arg_dict(a[3], "kwargs");
    RcPtr ctx = take_new_asyncio_task_run_ctx();
    // Bound before the original initialiser runs, since asyncio's Task schedules its first step in
    // there, and init_asyncio_handle looks on the task for the context of that step.
    bind_to(a[1], ctx);
    OwnedRef r = OwnedRef::steal(check_py(run_under(ctx, [&] { return call_with_kwargs(a[0], {a[1], a[2]}, kwargs); })));
    return py_none();
  });
}

PyObject* init_asyncio_handle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* a[1];
    parse("init_asyncio_handle()", {"handle"}, args, nargs, kwnames, a);
    PyObject* handle = a[0];
    OwnedRef callback = attr_of(handle, "_callback");
    PyObject* task_types = require_coverage_session().imports().asyncio_tasks();
    RcPtr ctx;
    // Without any known task types the owner is not looked up, and the handle gets a context of
    // its own.
    if (task_types != nullptr && PyTuple_Check(task_types) && PyTuple_GET_SIZE(task_types) > 0) {
      // A bound method names its object here, while a plain function has no such attribute. Only
      // that AttributeError is cleared; any other error is passed on.
      OwnedRef owner = OwnedRef::steal(PyObject_GetAttrString(callback.get(), "__self__"));
      if (!owner) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrAlreadySet();
        PyErr_Clear();
      } else if (check_py(PyObject_IsInstance(owner.get(), task_types)) != 0) {
        // A step of that task: it runs as the task's context.
        ctx = read_bound(owner.get());
        if (!ctx) {
          // Reached when the task's initialisation did not go through init_asyncio_task. If
          // create_asyncio_task is still running on this thread, its waiting context is taken, and
          // after the binding it finds the task already bound.
          ctx = take_new_asyncio_task_run_ctx();
          bind_to(owner.get(), ctx);
        }
      }
    }
    // Covers callbacks that are not a step of a task: no task types, no owner, or an owner of
    // another type.
    if (!ctx) ctx = run::RunContext::create_from_current();
    bind_to(handle, ctx);
    return py_none();
  });
}

PyObject* run_asyncio_handle(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* a[2];
    parse("run_asyncio_handle()", {"handle", "orig_run"}, args, nargs, kwnames, a);
    // Expects a handle that init_asyncio_handle has bound; there is no fallback to the current
    // context, which here would be that of whoever runs the loop.
    RcPtr ctx = read_bound(a[0]);
    if (!ctx) raise_py(PyExc_RuntimeError, "vorn: an asyncio handle runs without its vorn_run_context");
    // orig_run is called with the handle as its only argument, as a method taken from its class
    // would be.
    return check_py(run_under(ctx, [&] { return PyObject_CallOneArg(a[1], a[0]); }));
  });
}

PyObject* run_inline_callbacks_step(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* a[2];
    parse("run_inline_callbacks_step()", {"orig_inline_callbacks", "args"}, args, nargs, kwnames, a);
    PyObject* step_args = a[1];
    if (!PyTuple_Check(step_args)) {
      PyErr_Format(PyExc_TypeError, "argument 'args' must be tuple, not %.200s", Py_TYPE(step_args)->tp_name);
      throw PyErrAlreadySet();
    }
    // Only index 2 is read here, so three items are enough; the rest of the tuple is left for the
    // original function to judge.
    if (PyTuple_GET_SIZE(step_args) < 3) raise_py(PyExc_IndexError, "tuple index out of range");
    PyObject* status = PyTuple_GET_ITEM(step_args, 2);
    // Later steps of the chain find the context bound by the first one, so they share it whatever
    // is current when they resume.
    RcPtr ctx = read_bound(status);
    if (!ctx) {
      // The chain's first step: its context comes from the one current now.
      ctx = run::RunContext::create_from_current();
      bind_to(status, ctx);
    }
    return check_py(run_under(ctx, [&] { return PyObject_Call(a[0], step_args, nullptr); }));
  });
}

PyMethodDef kCreateTask = {"create_asyncio_task", fastcall_fn<create_asyncio_task>(), kFast,
                           "create_asyncio_task(orig_create_task, event_loop, coro, kwargs)\n--\n\n"};
PyMethodDef kInitTask = {"init_asyncio_task", fastcall_fn<init_asyncio_task>(), kFast,
                         "init_asyncio_task(orig_init, asyncio_task, coro, kwargs)\n--\n\n"};
PyMethodDef kInitHandle = {
    "init_asyncio_handle", fastcall_fn<init_asyncio_handle>(), kFast,
    "init_asyncio_handle(handle)\n--\n\n"
    "A handle of an asyncio task step runs as the task's RunContext (bound to the task here\n"
    "when it has none yet); any other handle gets its own from the current one."};
PyMethodDef kRunHandle = {"run_asyncio_handle", fastcall_fn<run_asyncio_handle>(), kFast,
                          "run_asyncio_handle(handle, orig_run)\n--\n\n"};
PyMethodDef kInlineStep = {
    "run_inline_callbacks_step", fastcall_fn<run_inline_callbacks_step>(), kFast,
    "run_inline_callbacks_step(orig_inline_callbacks, args)\n--\n\n"
    "A Twisted `_inlineCallbacks(result, gen, status, context)` step runs as the status\n"
    "object's RunContext, created from the first step's current one."};

}  // namespace

PyTypeObject* run_context_type() {
  return type_with_texts(&g_rc_type, &kRcSpec,
                         {{"NODE_MUTEX_MARK", kNodeMutex},
                          {"MAIN_WORKER_MARK", kMainWorker},
                          {"RUN_CONTEXT_BAGGAGE", run::kRunContextBaggageKey.data()}});
}

// Gives a context one Python object for as long as that object lives, so repeated calls return the
// identical object. Once it has been freed, the next call makes a new one.
OwnedRef ensure_py_object(const RcPtr& ctx) {
  if (PyObject* existing = ctx->py_object()) return OwnedRef::borrow(existing);
  PyTypeObject* type = run_context_type();
  if (type == nullptr) throw InternalError("Creating RunContext must succeed");
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (obj == nullptr) {
    // The Python error is dropped because the InternalError thrown next reports the failure.
    PyErr_Clear();
    throw InternalError("Creating RunContext must succeed");
  }
  // The allocated memory is only zeroed, so the shared pointer has to be constructed in place; a
  // plain assignment would work on an object that does not exist yet.
  new (&as_rc(obj)->ctx) RcPtr(ctx);
  // The link back holds no reference. The object already shares ownership of the context, and
  // owning in both directions would keep the pair alive for good.
  ctx->set_py_object(obj);
  return OwnedRef::steal(obj);
}

// Null means that the object has no such attribute. An attribute of a foreign type is an error,
// not a missing binding, and raises TypeError.
RcPtr read_bound(PyObject* obj) {
  OwnedRef value = OwnedRef::steal(PyObject_GetAttr(obj, attr_name()));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrAlreadySet();
    PyErr_Clear();
    return nullptr;
  }
  PyTypeObject* type = run_context_type();
  if (type == nullptr) throw PyErrAlreadySet();
  if (!PyObject_TypeCheck(value.get(), type)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'RunContext'", Py_TYPE(value.get())->tp_name);
    throw PyErrAlreadySet();
  }
  // Copies the shared pointer, so the context stays alive even if the attribute is replaced after
  // the return.
  return as_rc(value.get())->ctx;
}

void bind_to(PyObject* obj, const RcPtr& ctx) {
  OwnedRef py = ensure_py_object(ctx);
  // The attribute owns the Python object and, through it, a share in the context, so a binding
  // lasts as long as the object it is set on. An object that refuses attributes makes this throw.
  check_py(PyObject_SetAttr(obj, attr_name(), py.get()));
}

// A query with an effect: a mark that is present is consumed, and an absent one or a missing task
// changes nothing.
bool is_mark_active(const run::RunContext& ctx, std::string_view mark) {
  auto task = ctx.task_ctx();
  if (!task || !task->has_mark(mark)) return false;
  task->consume_mark(std::string(mark));
  return true;
}

void assert_mark(const run::RunContext& ctx, std::string_view mark, std::string_view flow) {
  auto task = ctx.task_ctx();
  if (task) {
    // The mark that satisfies the request may bear another name than the one asked for, so it is
    // the found one that is consumed.
    if (std::optional<std::string> found = task->satisfying_mark(mark)) {
      task->consume_mark(std::move(*found));
      return;
    }
  }
  const std::string message = fmt::format("Pytest mark '{}' required but not set on test, flow: {}", mark, flow);
  OwnedRef errors = OwnedRef::steal(check_py(PyImport_ImportModule("vorn.sensor.errors")));
  OwnedRef cls = attr_of(errors.get(), "VornAssertionError");
  OwnedRef text = OwnedRef::steal(check_py(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()))));
  // Built before the outcome is decided, because the text that gets logged is the exception's own
  // str, in the warning case too.
  OwnedRef exc = OwnedRef::steal(check_py(PyObject_CallOneArg(cls.get(), text.get())));
  OwnedRef shown = OwnedRef::steal(check_py(PyObject_Str(exc.get())));
  // Points into the string object, which is held by shown until the function ends.
  const char* shown_text = PyUnicode_AsUTF8(shown.get());
  if (shown_text == nullptr) throw PyErrAlreadySet();
  // Four outcomes follow. In an application session, no task means a warning and a normal return,
  // while a task without the mark means an error log and a raise. Outside one, both cases log an
  // error and raise, and with a task the exception is also stored on the test session's worker.
  const bool app = app_session_active();
  if (!task && app) {
    // Application code without a test's task: guards only warn there.
    log::warn(kRunContextJ4Log, "{}", shown_text);
    return;
  }
  log::error(kRunContextJ4Log, "{}", shown_text);
  if (!app && task) {
    // The plugin fails the test even if the test code swallows the exception.
    OwnedRef mod = OwnedRef::steal(check_py(PyImport_ImportModule("vorn.pytest.test_session")));
    OwnedRef session = attr_of(mod.get(), "TestSession");
    OwnedRef instance = attr_of(session.get(), "instance");
    OwnedRef worker = attr_of(instance.get(), "worker");
    check_py(PyObject_SetAttrString(worker.get(), "force_test_error", exc.get()));
  }
  // Raises the same object that was stored on the worker, not a second exception with equal text.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  throw PyErrAlreadySet();
}

// Emptying the slot means a waiting context is handed out once. A second task initialised during
// the same creation gets a fresh context made from the current one.
RcPtr take_new_asyncio_task_run_ctx() {
  RcPtr ctx = std::exchange(t_new_task_ctx, nullptr);
  return ctx ? ctx : run::RunContext::create_from_current();
}

// The acquire load pairs with the release store below: a thread that sees the flag set also sees
// what the setting thread wrote before it.
bool app_session_active() { return g_app_session.load(std::memory_order_acquire); }
void set_app_session_active(bool active) { g_app_session.store(active, std::memory_order_release); }

// Python function objects keep a pointer to their definition, so these hand out addresses of
// static tables that last as long as the process.
PyMethodDef* create_asyncio_task_def() { return &kCreateTask; }
PyMethodDef* init_asyncio_task_def() { return &kInitTask; }
PyMethodDef* init_asyncio_handle_def() { return &kInitHandle; }
PyMethodDef* run_asyncio_handle_def() { return &kRunHandle; }
PyMethodDef* run_inline_callbacks_step_def() { return &kInlineStep; }

}  // namespace vorn::j4
