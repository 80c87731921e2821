// The engine's callbacks into the plugin's hook objects, and the PytestItem class.
#include <fmt/format.h>

#include "j4/bind/entry.h"
#include "j4/bind/types.h"
#include "j4/coverage_session.h"
#include "j4/fs_reroute.h"
#include "j4/py_err.h"
#include "j4/test_session_j4.h"
#include "pgraph/span_flags.h"
#include "run/global_coverage.h"

namespace vorn::j4 {

namespace {

// ---- PytestItem ----

struct PyItem {
  // The object owns its four references; they are set once, in new_pytest_item, and not changed
  // afterwards.
  PyObject_HEAD
  PyObject* name;
  PyObject* max_attempts;
  PyObject* attempt;
  PyObject* reasons;  // a tuple of str
};

PyItem* as_item(PyObject* self) { return reinterpret_cast<PyItem*>(self); }

PyObject* get_field(PyObject* field) {
  // A getter has to return a new reference; a borrowed one would be released by the caller and
  // free the field under the item.
  Py_INCREF(field);
  return field;
}

PyObject* item_name(PyObject* self, void*) { return get_field(as_item(self)->name); }
PyObject* item_max_attempts(PyObject* self, void*) { return get_field(as_item(self)->max_attempts); }
PyObject* item_attempt(PyObject* self, void*) { return get_field(as_item(self)->attempt); }
PyObject* item_reasons(PyObject* self, void*) { return get_field(as_item(self)->reasons); }

void item_dealloc(PyObject* self) {
  PyItem* item = as_item(self);
  Py_XDECREF(item->name);
  Py_XDECREF(item->max_attempts);
  Py_XDECREF(item->attempt);
  Py_XDECREF(item->reasons);
  // Kept because `self` is gone after `tp_free`; the item's reference to its heap type is dropped
  // last.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// The null setters make the attributes read-only: assigning to one from Python raises
// AttributeError.
PyGetSetDef kItemGetSet[] = {
    {"name", item_name, nullptr, nullptr, nullptr},
    {"max_attempts", item_max_attempts, nullptr, nullptr, nullptr},
    {"attempt", item_attempt, nullptr, nullptr, nullptr},
    {"reasons", item_reasons, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kItemSlots[] = {
    {Py_tp_getset, kItemGetSet},
    {Py_tp_dealloc, reinterpret_cast<void*>(item_dealloc)},
    {0, nullptr},
};

// No garbage collector support is needed: the fields are strings, integers and a tuple of strings,
// which can't form a cycle back to the item.
PyType_Spec kItemSpec = {"vorn.sensor.j4.j4.PytestItem", sizeof(PyItem), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         kItemSlots};

PyTypeObject* g_item_type = nullptr;

// Calls fn with the interpreter lock; a Python error becomes the session error.
template <class F>
auto with_python(F&& fn) {
  // Declared outside the try, so the lock is still held while the handler takes and converts the
  // exception. Errors other than PyErrAlreadySet pass through unchanged.
  GilGuard gil;
  try {
    return fn();
  } catch (const PyErrAlreadySet&) {
    OwnedRef exc = take_py_exc();
    if (!exc) throw InternalError("a Python call failed without an error set");
    throw from_py_err(std::move(exc));
  }
}

OwnedRef call_method0(PyObject* obj, const char* name) {
  return OwnedRef::steal(check_py(PyObject_CallMethod(obj, name, nullptr)));
}

OwnedRef call_with(PyObject* fn, std::initializer_list<PyObject*> args) {
  OwnedRef tuple = OwnedRef::steal(check_py(PyTuple_New(static_cast<Py_ssize_t>(args.size()))));
  Py_ssize_t i = 0;
  for (PyObject* a : args) {
    // PyTuple_SET_ITEM takes over a reference, so one is added first and the caller keeps its own.
    // The arguments must not be null.
    Py_INCREF(a);
    PyTuple_SET_ITEM(tuple.get(), i++, a);
  }
  return OwnedRef::steal(check_py(PyObject_Call(fn, tuple.get(), nullptr)));
}

// Releases the hook's return value at once, while the caller still holds the interpreter lock.
void call_dropping(PyObject* fn, std::initializer_list<PyObject*> args) { call_with(fn, args); }

bool check_truth(int r) {
  // Python's truth test gives 1 or 0, and -1 with an error set.
  if (r < 0) throw PyErrAlreadySet();
  return r != 0;
}

// (slug, markers): a str and a sequence of str that is not a str.
std::pair<std::string, std::vector<std::string>> slug_and_markers(PyObject* result) {
  // A list of two is refused with TypeError, a tuple of three with ValueError; ("t1", ["slow"])
  // gives the slug t1 and one marker.
  if (!PyTuple_Check(result)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyTuple'", Py_TYPE(result)->tp_name);
    throw PyErrAlreadySet();
  }
  if (PyTuple_GET_SIZE(result) != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_GET_SIZE(result));
    throw PyErrAlreadySet();
  }
  // The items are only borrowed from the tuple; their text is copied out, so the result can be
  // released afterwards.
  std::string slug = py_text(PyTuple_GET_ITEM(result, 0));
  std::vector<std::string> markers = text_sequence(PyTuple_GET_ITEM(result, 1));
  return {std::move(slug), std::move(markers)};
}

}  // namespace

PyTypeObject* pytest_item_type() { return type_from_spec(&g_item_type, &kItemSpec); }

// Needs the interpreter lock. A Python failure comes out as an InternalError with a fixed message,
// so callers have no pending Python error to deal with.
OwnedRef new_pytest_item(const scheduler::WorkerTask& task) {
  auto build = [&]() -> OwnedRef {
    PyTypeObject* tp = pytest_item_type();
    if (tp == nullptr) throw PyErrAlreadySet();
    OwnedRef name = str_lossy(task.name);
    OwnedRef max_attempts = OwnedRef::steal(check_py(PyLong_FromUnsignedLong(task.max_attempts)));
    OwnedRef attempt = OwnedRef::steal(check_py(PyLong_FromUnsignedLong(task.attempt)));
    OwnedRef reasons = OwnedRef::steal(check_py(PyTuple_New(static_cast<Py_ssize_t>(task.select.reasons.size()))));
    // The tuple takes over each new string, hence the release. If a conversion throws halfway, the
    // unfilled slots are still null, which the tuple's deallocator accepts.
    for (size_t i = 0; i < task.select.reasons.size(); ++i)
      PyTuple_SET_ITEM(reasons.get(), static_cast<Py_ssize_t>(i), str_lossy(task.select.reasons[i]).release());
    // Allocated last, after the steps that can fail: its fields start out unset, and item_dealloc
    // would read garbage from a half-filled item.
    PyItem* item = PyObject_New(PyItem, tp);
    if (item == nullptr) throw PyErrAlreadySet();
    item->name = name.release();
    item->max_attempts = max_attempts.release();
    item->attempt = attempt.release();
    item->reasons = reasons.release();
    return OwnedRef::steal(reinterpret_cast<PyObject*>(item));
  };
  try {
    return build();
  } catch (const PyErrAlreadySet&) {
    PyErr_Clear();
    throw InternalError("Failed to create test item");
  }
}

// ---- hooks ----

bool J4MasterHooks::handle_finished(const run::FinishedTest& test) {
  return with_python([&] {
    const std::span<const uint8_t> report = test.report;
    // Copies the report, so the hook may keep the bytes after `test` is gone. An empty report
    // becomes an empty bytes object.
    OwnedRef bytes = OwnedRef::steal(check_py(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(report.data()),
                                                                        static_cast<Py_ssize_t>(report.size()))));
    // The span's name, result and error stand in for a report the worker never sent.
    const uint8_t r = test.span.result;
    // The number is checked before the cast: one at or above the count has no enumerator and is
    // passed as "NOT_SET".
    const std::string_view result =
        r < pgraph::kSpanResultCount ? pgraph::span_result_name(static_cast<pgraph::SpanResult>(r)) : "NOT_SET";
    OwnedRef name = str_lossy(test.span.name);
    OwnedRef result_name = str_lossy(std::string(result));
    OwnedRef error = str_lossy(test.span.error);
    // a true answer ends the run (pytest's -x/--maxfail, a test's KeyboardInterrupt)
    OwnedRef stop = call_with(master_item_finished_.get(),
                              {bytes.get(), name.get(), result_name.get(), error.get(), test.rerun ? Py_True : Py_False});
    // Any object will do as the answer: None or 0 lets the run go on, 1 ends it. The truth test
    // can itself run Python code and raise.
    return check_truth(PyObject_IsTrue(stop.get()));
  });
}

std::shared_ptr<run::MasterHooks> J4SessionHooks::start_master() {
  return with_python([&]() -> std::shared_ptr<run::MasterHooks> {
    OwnedRef hooks = call_method0(session_hooks_.get(), "start_master");
    // Only the attribute is kept; a bound method holds its hooks object alive by itself.
    return std::make_shared<J4MasterHooks>(attr_of(hooks.get(), "master_item_finished"));
  });
}

std::shared_ptr<run::WorkerHooks> J4SessionHooks::start_vassal() {
  return with_python([&]() -> std::shared_ptr<run::WorkerHooks> {
    OwnedRef hooks = call_method0(session_hooks_.get(), "start_vassal");
    // All five callables are looked up now, so a missing one fails at the start and not in the
    // middle of a run.
    J4WorkerHooks::Callables c;
    c.init_worker = attr_of(hooks.get(), "init_worker");
    c.close_worker = attr_of(hooks.get(), "close_worker");
    c.start_worker_task = attr_of(hooks.get(), "start_worker_task");
    c.run_worker_task = attr_of(hooks.get(), "run_worker_task");
    c.finish_worker_batch = attr_of(hooks.get(), "finish_worker_batch");
    // Hands on the slot and not a live session: construction creates the hooks with an empty slot
    // and fills it at its end.
    return std::make_shared<J4WorkerHooks>(std::move(c), slot_);
  });
}

void J4WorkerHooks::seed_isolated_paths(uint64_t worker) {
  try {
    fs_reroute::seed_isolated_copies(static_cast<int32_t>(worker));
  } catch (const live::SessionError&) {
    // A session error goes on as it is; other engine errors are wrapped below, so that the caller
    // has one type to handle.
    throw;
  } catch (const Error& e) {
    throw live::SessionError::other(e);
  }
}

void J4WorkerHooks::init_worker(uint64_t worker, bool respawned) {
  with_python([&] {
    // A test's child interpreter the engine does not follow runs code no record names: the
    // test must say it started one.
    watch_started_processes();
    // The watch is already in place here, so it also covers processes the hook itself starts.
    OwnedRef num = OwnedRef::steal(check_py(PyLong_FromUnsignedLongLong(worker)));
    call_dropping(c_.init_worker.get(), {num.get(), respawned ? Py_True : Py_False});
  });
}

void J4WorkerHooks::close_worker() {
  with_python([&] { call_dropping(c_.close_worker.get(), {}); });
}

void J4WorkerHooks::finish_batch() {
  with_python([&] { call_dropping(c_.finish_worker_batch.get(), {}); });
}

// Runs one test in a fixed order: the start hook gives slug and markers, the process's task is set
// to the test, the span opens, the run hook returns the report and the span closes. Both the
// report and the finished span are returned.
run::TestRunOutput J4WorkerHooks::run_test(const scheduler::WorkerTask& item, std::optional<std::string> next_name,
                                           db::Span span, run::StartNotify start_notify) {
  // Held for the whole function and declared first, so the Python references below are released
  // before the lock is.
  GilGuard gil;
  // Returns the error for the caller to throw; it must be called while the Python error is still
  // pending.
  auto py_error = []() -> live::SessionError {
    OwnedRef exc = take_py_exc();
    if (!exc) throw InternalError("a Python call failed without an error set");
    return from_py_err(std::move(exc));
  };
  OwnedRef first = new_pytest_item(item);
  std::pair<std::string, std::vector<std::string>> slug_markers;
  // No span is open yet, so a failure here leaves nothing to close.
  try {
    OwnedRef r = OwnedRef::steal(check_py(PyObject_CallOneArg(c_.start_worker_task.get(), first.get())));
    slug_markers = slug_and_markers(r.get());
  } catch (const PyErrAlreadySet&) {
    throw py_error();
  }
  std::shared_ptr<run::TaskContext> task = run::GlobalCoverage::instance().process_task();
  if (!task) throw InternalError("the worker's task is set when the worker starts");
  // Copied out because `span` is moved into the live span further down.
  const uint64_t span_id = span.id;
  task->set_test(span_id, std::move(slug_markers.second));

  LiveSpans& live = slot_.require();
  OwnedRef span_obj;
  try {
    span_obj = live.start_span_impl(std::move(span), std::move(slug_markers.first));
  } catch (const PyErrAlreadySet&) {
    throw py_error();
  }

  // Steps after the span opened: a failure finishes the span with INTERNAL_ERROR and the
  // error's text before it is returned, so the next test does not nest inside an open span.
  std::vector<uint8_t> report;
  // The inner try turns a Python error into a session error; the outer one closes the span for
  // whatever is thrown, a failing `start_notify` included.
  try {
    try {
      if (start_notify) start_notify();
      OwnedRef second = new_pytest_item(item);
      OwnedRef next = next_name ? str_lossy(*next_name) : OwnedRef::borrow(Py_None);
      // The argument list ends at the first null pointer, so the last test passes None as its next
      // one; a null there would cut the span off the call.
      OwnedRef r = OwnedRef::steal(check_py(
          PyObject_CallFunctionObjArgs(c_.run_worker_task.get(), second.get(), next.get(), span_obj.get(), nullptr)));
      report = byte_sequence(r.get());
    } catch (const PyErrAlreadySet&) {
      throw py_error();
    }
  } catch (...) {
    // Taken before the span is finished, since that call can raise an error of its own.
    std::string text = error_chain(std::current_exception());
    try {
      (void)live.finish_span_impl(span_obj.get(), kSpanResultInternalError, std::nullopt, std::move(text));
    } catch (const PyErrAlreadySet&) {
      PyErr_Clear();  // the test's own error is the one reported
    } catch (...) {
    }
    // The inner handlers have ended by now, so this rethrows the test's error and not one from
    // closing the span.
    throw;
  }
  // Stands outside the try above, so a failure to finish the span doesn't lead to a second
  // attempt.
  std::optional<db::Span> finished = live.finish_span_impl(span_obj.get(), kSpanResultNone, std::nullopt, std::nullopt);
  if (!finished) throw InternalError("the test's live span yielded no finished span");
  return run::TestRunOutput{std::move(report), std::move(*finished)};
}

}  // namespace vorn::j4
