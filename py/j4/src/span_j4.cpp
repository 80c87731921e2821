/*
 * Provides the Python span types and the span methods shared by the session classes. A session
 * method converts its arguments, then start_span_impl opens the span under the Python session's
 * lock and wrap_span packs the tracer's handle and the coverage span into a SpanJ4.
 * finish_span_impl closes it, called by a session method, by the OpenTelemetry variant or, for a
 * span still open, by the object's deallocator. The Python objects share a SessionLink whose
 * session pointer is null once the session has ended; pointers into the program graph may be
 * followed only while it is set.
 */
#include "j4/coverage_session.h"
#include "j4/span_j4.h"
#include "py_source/py_session.h"
#include "tracer/trace_context.h"

#include <new>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/types.h"
#include "j4/j4_loader.h"
#include "j4/lib.h"
#include "j4/session_j4.h"
#include "j4/session_methods.h"
#include "live/session.h"
#include "pgraph/coverage_span.h"
#include "pgraph/span_flags.h"
#include "py_infra/span_result.h"
#include "run/global_coverage.h"
#include "run/run_context.h"
#include "run/task_context.h"

namespace vorn::j4 {
namespace {

constexpr const char* kSpanJ4Log = "vorn::j4::span";
constexpr std::string_view kOtelPrefix = "opentelemetry.instrumentation.";

// Both members are built by placement new in wrap_span and destroyed by hand in span_dealloc.
struct SpanObject {
  PyObject_HEAD
  std::shared_ptr<SessionLink> link;
  std::shared_ptr<LiveSpan> live;  // never null: the tracer's handle and the coverage span
};

struct RefObject {
  PyObject_HEAD
  std::shared_ptr<SessionLink> link;
  // Points into the program graph and is not owned; usable only while link->session is set, which
  // coverage_span_of checks.
  pgraph::CoverageSpan* coverage;
};

SpanObject* as_span(PyObject* o) { return reinterpret_cast<SpanObject*>(o); }
RefObject* as_ref(PyObject* o) { return reinterpret_cast<RefObject*>(o); }

PyTypeObject* g_span = nullptr;
PyTypeObject* g_ref = nullptr;

PyObject* str_of(std::string_view s) {
  return check_py(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// The span's coverage span while its session (and so the program graph) lives.
pgraph::CoverageSpan* live_coverage(const SpanObject* s) {
  // Null can also mean that the span has no coverage span although its session lives.
  return s->link && s->link->session != nullptr ? s->live->coverage : nullptr;
}

// The object's reference count is already zero here, so finish_span_impl must not take a reference
// to `self`; it just reads the struct. Passing 255 keeps the result recorded so far. Both members
// are then destroyed by hand, because tp_free releases only raw memory.
void span_dealloc(PyObject* self) {
  SpanObject* s = as_span(self);
  py_entry_unraisable(self, [&] {
    // Through the session that opened it: the process's active one may be another.
    if (!s->live->ref.finished() && s->link && s->link->session != nullptr)
      finish_span_impl(*s->link->session, self, 255, {});
  });
  // Without its session only the tracer's handle remains; releasing it closes the frame.
  s->live.~shared_ptr();
  s->link.~shared_ptr();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* get_name(PyObject* self, void*) {
  return py_entry([&] {
    pgraph::CoverageSpan* c = live_coverage(as_span(self));
    return c != nullptr ? str_of(c->name) : py_none();
  });
}

// Reads the tracer's handle, so it still answers after the session has ended.
PyObject* get_result(PyObject* self, void*) {
  return py_entry([&] {
    const uint8_t code = as_span(self)->live->ref.get_result();
    uint8_t shown = 0;
    // Codes 1 to 10 and 13 map to themselves, 11 and 12 both to 11, the rest to 0: a stored 12
    // reads back as 11 and a stored 200 as 0.
    if ((code >= 1 && code <= 10) || code == 13) shown = code;
    if (code == 11 || code == 12) shown = 11;
    return check_py(py_infra::span_result_to_python(shown));
  });
}

int set_result(PyObject* self, PyObject* value, void*) {
  return py_entry_int([&] {
    // Python passes a null value for `del span.result`.
    if (value == nullptr) {
      PyErr_SetString(PyExc_TypeError, "can't delete attribute 'result'");
      throw PyErrAlreadySet();
    }
    PyTypeObject* type = py_infra::span_result_type();
    if (type == nullptr) throw PyErrAlreadySet();
    if (!PyObject_TypeCheck(value, type)) {
      PyErr_Format(PyExc_TypeError, "argument 'result' must be SpanResult, not %.200s", Py_TYPE(value)->tp_name);
      throw PyErrAlreadySet();
    }
    std::optional<uint8_t> number = py_infra::span_result_from_python(value);
    if (!number) throw PyErrAlreadySet();
    SpanObject* s = as_span(self);
    // The result is kept twice, in the graph and in the tracer's handle. With a live coverage span
    // both are written under the session lock; otherwise the handle alone is updated.
    if (pgraph::CoverageSpan* c = live_coverage(s)) {
      py_source::PySessionLock::Guard lock = lock_py_session(s->link->session->py_session());
      // A byte with no matching SpanResult is stored in the graph as NotSet, while the handle
      // takes the number unchanged.
      c->result = pgraph::span_result_from_byte(*number).value_or(pgraph::SpanResult::NotSet);
      s->live->ref.set_result(*number);
    } else {
      s->live->ref.set_result(*number);
    }
    return 0;
  });
}

// Builds a new CoverageSpanRef on each access, so two reads of the attribute give different Python
// objects. It copies the link, which lets the reference notice the session's end without the span
// object.
PyObject* get_coverage_span(PyObject* self, void*) {
  return py_entry([&]() -> PyObject* {
    SpanObject* s = as_span(self);
    pgraph::CoverageSpan* c = live_coverage(s);
    if (c == nullptr) return py_none();
    PyTypeObject* type = coverage_span_ref_type();
    if (type == nullptr) throw PyErrAlreadySet();
    PyObject* obj = check_py(PyType_GenericAlloc(type, 0));
    new (&as_ref(obj)->link) std::shared_ptr<SessionLink>(s->link);
    as_ref(obj)->coverage = c;
    return obj;
  });
}

PyObject* is_coverage_empty(PyObject* self, PyObject*) {
  return py_entry([&] {
    pgraph::CoverageSpan* c = live_coverage(as_span(self));
    return PyBool_FromLong(c == nullptr || c->collector.empty());
  });
}

PyObject* set_error(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&] {
    PyObject* a[1];
    if (!parse_args(ParamSpec{"set_error()", {"error"}}, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    // Goes to the tracer's handle alone, so no live session is required.
    as_span(self)->live->ref.set_error(std::string(arg_str(a[0], "error")));
    return py_none();
  });
}

// Resolves each (name, flags) pair to a coverage span of type `typ`, then adds those to this
// span's own collector, unlike add_called_span, which writes to the current one.
PyObject* add_called_spans(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&] {
    PyObject* a[2];
    if (!parse_args(ParamSpec{"add_called_spans()", {"typ", "name_flags"}}, args, nargs, kwnames, a))
      throw PyErrAlreadySet();
    std::string typ(arg_str(a[0], "typ"));
    if (!PyList_Check(a[1])) {
      PyErr_Format(PyExc_TypeError, "argument 'name_flags' must be list, not %.200s", Py_TYPE(a[1])->tp_name);
      throw PyErrAlreadySet();
    }
    // Every pair converted before anything is recorded.
    std::vector<std::pair<std::string, uint64_t>> pairs;
    // The size is read again on each pass and the item is held, because PySequence_GetItem may run
    // Python code that alters the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(a[1]); ++i) {
      OwnedRef item = OwnedRef::borrow(PyList_GET_ITEM(a[1], i));
      OwnedRef name = OwnedRef::steal(check_py(PySequence_GetItem(item.get(), 0)));
      OwnedRef flags = OwnedRef::steal(check_py(PySequence_GetItem(item.get(), 1)));
      if (!PyUnicode_Check(name.get())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'", Py_TYPE(name.get())->tp_name);
        throw PyErrAlreadySet();
      }
      const uint64_t word = PyLong_AsUnsignedLongLong(flags.get());
      // All bits set is a legal value as well as the error marker, so PyErr_Occurred decides.
      // Negative or oversized ints and objects that are not ints end here as errors.
      if (word == static_cast<uint64_t>(-1) && PyErr_Occurred()) throw PyErrAlreadySet();
      Py_ssize_t n = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name.get(), &n);
      if (text == nullptr) throw PyErrAlreadySet();
      pairs.emplace_back(std::string(text, static_cast<size_t>(n)), word);
    }
    SpanObject* s = as_span(self);
    pgraph::CoverageSpan* own = live_coverage(s);
    // The getters answer without a live session, but recording would have nowhere to write, so
    // this throws.
    if (own == nullptr) throw InternalError("add_called_spans on a span without a coverage span");
    py_source::PySessionLock::Guard lock = lock_py_session(s->link->session->py_session());
    std::vector<pgraph::CoverageSpan*> found;
    for (const auto& [name, word] : pairs) found.push_back(lock->session().pgraph.get_span(typ, name, word));
    // Taken after the session lock and after the lookups; code that needs both locks must keep
    // this order to avoid a deadlock.
    std::unique_lock cov = run::GlobalCoverage::instance().lock_coverage();
    for (pgraph::CoverageSpan* span : found) own->collector.called_spans.insert(span);
    return py_none();
  });
}

PyMethodDef kSpanMethods[] = {
    {"is_coverage_empty", is_coverage_empty, METH_NOARGS, "is_coverage_empty($self)\n--\n\n"},
    {"set_error", fastcall_fn<set_error>(), METH_FASTCALL | METH_KEYWORDS, "set_error($self, error)\n--\n\n"},
    {"add_called_spans", fastcall_fn<add_called_spans>(), METH_FASTCALL | METH_KEYWORDS,
     "add_called_spans($self, typ, name_flags)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSpanGetSet[] = {
    {"name", get_name, nullptr, nullptr, nullptr},
    {"result", get_result, set_result, nullptr, nullptr},
    {"coverage_span", get_coverage_span, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSpanSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(span_dealloc)},
    {Py_tp_methods, kSpanMethods},
    {Py_tp_getset, kSpanGetSet},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

// Instantiation is disallowed, and so is subclassing, since Py_TPFLAGS_BASETYPE is absent. Python
// code therefore cannot create a SpanJ4 that skipped wrap_span and has unset members.
PyType_Spec kSpanSpec = {"vorn.sensor.j4.j4.SpanJ4", sizeof(SpanObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         kSpanSlots};

// Releases the link alone, because the coverage span belongs to the program graph.
void ref_dealloc(PyObject* self) {
  as_ref(self)->link.~shared_ptr();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot kRefSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(ref_dealloc)},
    {Py_tp_doc, const_cast<char*>("")},
    {0, nullptr},
};

PyType_Spec kRefSpec = {"vorn.sensor.j4.CoverageSpanRef", sizeof(RefObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kRefSlots};

// ---- OpenTelemetry attributes

std::string scope_name(PyObject* otel_span) {
  OwnedRef scope = attr_of(otel_span, "instrumentation_scope");
  return text_attr(scope.get(), "name");
}

// "opentelemetry.instrumentation.redis" becomes "redis"; a name without the prefix passes
// unchanged. The result is a view into the storage of `s`.
std::string_view strip_prefix(std::string_view s) {
  return s.starts_with(kOtelPrefix) ? s.substr(kOtelPrefix.size()) : s;
}

// A str value of the attributes, or none.
std::optional<std::string> str_item(PyObject* attrs, const char* key) {
  PyObject* v = PyDict_GetItemString(attrs, key);  // borrowed
  if (v == nullptr || !PyUnicode_Check(v)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(v, &n);
  // A str that cannot be encoded, such as one with a lone surrogate, counts as missing, like a
  // value of another type. The error is cleared so that it does not surface in a later Python
  // call.
  if (s == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(s, static_cast<size_t>(n));
}

// The first whitespace-delimited word of a statement when it starts with a letter (Unicode).
std::optional<std::string> statement_word(const std::string& statement) {
  // Goes through a Python str so that whitespace and letters follow Unicode rules, not byte rules.
  // For "  SELECT 1" `i` becomes 2 and `end` 8, giving "SELECT"; "(SELECT 1)" gives nothing.
  OwnedRef text = OwnedRef::steal(check_py(PyUnicode_FromStringAndSize(statement.data(),
                                                                        static_cast<Py_ssize_t>(statement.size()))));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
  Py_ssize_t i = 0;
  while (i < n && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.get(), i))) ++i;
  Py_ssize_t end = i;
  while (end < n && !Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.get(), end))) ++end;
  // For empty or blank text `end == i` holds and is tested first, so no character past the end is
  // read.
  if (end == i || !Py_UNICODE_ISALPHA(PyUnicode_READ_CHAR(text.get(), i))) return std::nullopt;
  OwnedRef word = OwnedRef::steal(check_py(PyUnicode_Substring(text.get(), i, end)));
  return utf8_text(word.get());
}

}  // namespace

// Both getters may return null with a Python error set, which callers must turn into a throw.
PyTypeObject* span_j4_type() { return type_from_spec(&g_span, &kSpanSpec); }
PyTypeObject* coverage_span_ref_type() { return type_from_spec(&g_ref, &kRefSpec); }

// The pointer returned is borrowed from the program graph and must not be kept beyond the
// session's life.
pgraph::CoverageSpan* coverage_span_of(PyObject* ref, const char* name) {
  PyTypeObject* type = coverage_span_ref_type();
  if (type == nullptr) throw PyErrAlreadySet();
  if (!PyObject_TypeCheck(ref, type)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be CoverageSpanRef, not %.200s", name, Py_TYPE(ref)->tp_name);
    throw PyErrAlreadySet();
  }
  RefObject* r = as_ref(ref);
  // A reference can outlive its session, and `coverage` could then dangle.
  if (!r->link || r->link->session == nullptr) throw InternalError("SessionJ4 not installed");
  return r->coverage;
}

PyObject* arg_span(PyObject* obj, const char* name) {
  PyTypeObject* type = span_j4_type();
  if (type == nullptr) throw PyErrAlreadySet();
  if (!PyObject_TypeCheck(obj, type)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be SpanJ4, not %.200s", name, Py_TYPE(obj)->tp_name);
    throw PyErrAlreadySet();
  }
  return obj;
}

OwnedRef wrap_span(std::shared_ptr<LiveSpan> live) {
  PyTypeObject* type = span_j4_type();
  if (type == nullptr) throw PyErrAlreadySet();
  OwnedRef obj = OwnedRef::steal(check_py(PyType_GenericAlloc(type, 0)));
  SpanObject* s = as_span(obj.get());
  // The link comes from the session active at this moment, and the object keeps it even if another
  // session becomes active later.
  new (&s->link) std::shared_ptr<SessionLink>(active_coverage_link());
  new (&s->live) std::shared_ptr<LiveSpan>(std::move(live));
  return obj;
}

// Replaces the default pair of the bridge. The weak session pointer is ignored, as the SessionLink
// does its job here.
void install_span_bridge() {
  set_span_bridge(SpanBridge{
      [](std::shared_ptr<LiveSpan> span, std::weak_ptr<SessionJ4>) { return wrap_span(std::move(span)); },
      [](PyObject* obj, const char* param) { return as_span(arg_span(obj, param))->live; }});
}

OwnedRef start_span_impl(CoverageSession& session, db::Span row, std::optional<std::string> slug) {
  std::shared_ptr<run::RunContext> rc = run::RunContext::current_owned();
  // Optional so that it can be filled inside the locked block and used after it. Wrapping, which
  // allocates a Python object, runs once the lock is released.
  std::optional<live::StartedSpan> started;
  {
    py_source::PySessionLock::Guard lock = lock_py_session(session.py_session());
    started.emplace(lock->session().start_span(*rc, std::move(row), std::move(slug), std::nullopt, nullptr));
  }
  return wrap_span(std::make_shared<LiveSpan>(LiveSpan{std::move(started->ref), started->coverage}));
}

std::optional<tracer::SpanFrame> finish_span_impl(CoverageSession& session, PyObject* span, uint8_t result,
                                                  const db::StrMap& attribs) {
  SpanObject* s = as_span(span);
  // Read before finish_span, which may merge the coverage span into another and leave the old
  // pointer unusable.
  const bool provisional =
      s->live->coverage != nullptr && s->live->coverage->span_flags().coverage() >= pgraph::CoverageMode::Provisional;
  std::shared_ptr<run::RunContext> rc = run::RunContext::current();
  std::optional<live::FinishedSpan> fin;
  {
    py_source::PySessionLock::Guard lock = lock_py_session(session.py_session());
    fin = lock->session().finish_span(*rc, s->live->ref, result, attribs);
  }
  // No finished span came back, so the coverage pointer stays as it was and there is no frame to
  // return.
  if (!fin) return std::nullopt;
  // A provisional span merged into an equal one is that one from now on.
  if (provisional) s->live->coverage = fin->coverage;
  return std::move(fin->frame);
}

// Adds the span to the collector of whatever is running now. A missing collector is not raised as
// an error but logged, and then only when the run context asks for such reports.
void add_called_span(CoverageSession& session, pgraph::CoverageSpan* span) {
  PySessionLockable lock(session.py_session());
  if (run::RunContext::write_current_collector(lock, session.arena(),
                                               [&](pgraph::DepsCollector& c) { c.add_called_span(span); }))
    return;
  if (!run::RunContext::current()->reports_missing_collector()) return;
  OwnedRef tb = OwnedRef::steal(PyImport_ImportModule("traceback"));
  // A failed import skips the call, and both failures end in the check below, which swaps the
  // Python error for an InternalError.
  OwnedRef stack = tb ? OwnedRef::steal(PyObject_CallMethod(tb.get(), "format_stack", nullptr)) : OwnedRef();
  if (!stack || !PyList_Check(stack.get())) {
    if (PyErr_Occurred()) PyErr_Clear();
    throw InternalError("traceback.format_stack() must give a list of str");
  }
  std::string text;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stack.get()); ++i) {
    const char* line = PyUnicode_AsUTF8(PyList_GET_ITEM(stack.get(), i));
    if (line == nullptr) {
      PyErr_Clear();
      throw InternalError("traceback.format_stack() must give a list of str");
    }
    text += line;
  }
  log::debug(kSpanJ4Log, "Python backtrace:\n{}", text);
  log::error(kSpanJ4Log, "Cannot record called span {}: no active collector", span->display());
}

std::string get_otel_span_kind(PyObject* otel_span) {
  OwnedRef kind = attr_of(otel_span, "kind");
  // The name is compared exactly, so "SERVER" gives "server" while "Server" is rejected with a
  // TypeError.
  const std::string name = text_attr(kind.get(), "name");
  for (const char* k : {"SERVER", "CLIENT", "PRODUCER", "CONSUMER", "INTERNAL"}) {
    if (name == k) {
      std::string lower = name;
      // Plain ASCII arithmetic suffices because the five accepted names contain just A to Z: 'S'
      // is 83, and 83 - 65 + 97 = 115, 's'.
      for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
      return lower;
    }
  }
  PyErr_SetString(PyExc_TypeError, "vorn: unknown otel span kind");
  throw PyErrAlreadySet();
}

std::string read_scope_short_name(PyObject* otel_span) { return std::string(strip_prefix(scope_name(otel_span))); }

OwnedRef start_otel_span(CoverageSession& session, PyObject* otel_span, const std::string& span_type) {
  // The row is named after the instrumentation scope, not after the OpenTelemetry span; that
  // span's own name is stored on finishing, as `otel_name`.
  db::Span row = db::Span::create(span_type, read_scope_short_name(otel_span));
  row.flags = 0x10000;  // a sub-span
  return start_span_impl(session, std::move(row), std::nullopt);
}

std::string finish_otel_span(CoverageSession& session, PyObject* span, uint8_t result, PyObject* otel_span,
                             db::StrMap* written) {
  if (std::shared_ptr<run::TaskContext> task = run::RunContext::current()->task_ctx()) {
    std::vector<std::string> violations = task->drain_violations();
    if (!violations.empty()) {
      // The span is closed first, with result 3 in place of the caller's, so that the throw below
      // does not leave it open. The violations then form one message, a line break between them.
      finish_span_impl(session, span, 3, {});
      std::string text;
      for (const std::string& v : violations) text += (text.empty() ? "" : "\n") + v;
      PyErr_SetString(vorn_user_error_type(), text.c_str());
      throw PyErrAlreadySet();
    }
  }
  const std::string scope = scope_name(otel_span);
  const std::string name = text_attr(otel_span, "name");
  OwnedRef attrs = attr_of(otel_span, "attributes");
  OwnedRef dict;
  if (attrs.get() != Py_None) {
    // str_item uses PyDict calls, so a real dict is needed. Mappings whose copy() fails or gives
    // another type are rebuilt from items(), where a later pair replaces an earlier one with the
    // same key.
    OwnedRef copy = OwnedRef::steal(PyObject_CallMethod(attrs.get(), "copy", nullptr));
    if (copy && PyDict_Check(copy.get())) {
      dict = std::move(copy);
    } else {
      PyErr_Clear();
      OwnedRef items = OwnedRef::steal(check_py(PyObject_CallMethod(attrs.get(), "items", nullptr)));
      dict = OwnedRef::steal(check_py(PyDict_New()));
      check_py(PyDict_MergeFromSeq2(dict.get(), items.get(), 1));
    }
  }
  std::optional<std::string> op, statement;
  if (dict) {
    op = str_item(dict.get(), "db.operation");
    statement = str_item(dict.get(), "db.statement");
  }
  const std::string otel_type = build_otel_type(scope, name, op, statement);
  db::StrMap row_attrs;
  row_attrs.emplace_back("otel_type", otel_type);
  row_attrs.emplace_back("otel_name", name);
  // `op` counts here even when it is an empty str, so a span with either database key gets none of
  // the attributes below.
  if (dict && !op && !statement) {
    for (const char* key : {"rpc.system", "rpc.service", "rpc.method", "http.url", "http.route",
                            "messaging.destination", "messaging.destination.name"}) {
      if (std::optional<std::string> v = str_item(dict.get(), key)) row_attrs.emplace_back(key, std::move(*v));
    }
  }
  finish_span_impl(session, span, result, row_attrs);
  // Moved only now, after finish_span_impl has read the map.
  if (written != nullptr) *written = std::move(row_attrs);
  return otel_type;
}

// The word after the scope comes from the operation, else from the statement, else from the span
// name. An empty operation falls through to the statement. Scope
// "opentelemetry.instrumentation.redis" with statement "GET key" and no operation gives
// "redis.GET".
std::string build_otel_type(std::string_view scope, std::string_view span_name,
                            const std::optional<std::string>& db_operation,
                            const std::optional<std::string>& db_statement) {
  std::optional<std::string> word;
  if (db_operation && !db_operation->empty()) {
    word = *db_operation;
  } else if (db_statement) {
    word = statement_word(*db_statement);
  }
  if (!word) {
    // Keeps the text before the first space, or the whole name without one, then the part after
    // its last dot: "pkg.Svc.Get now" becomes "pkg.Svc.Get", then "Get". A name such as "a."
    // leaves nothing, and the type is then the short scope alone.
    std::string_view w = span_name.substr(0, span_name.find(' '));
    if (const size_t dot = w.rfind('.'); dot != std::string_view::npos) w = w.substr(dot + 1);
    if (!w.empty()) word = std::string(w);
  }
  const std::string_view short_name = strip_prefix(scope);
  return word ? fmt::format("{}.{}", short_name, *word) : std::string(short_name);
}

}  // namespace vorn::j4

// ---- the span methods of the session classes

namespace vorn::j4 {
namespace {

uint8_t arg_u8(PyObject* obj, const char* name) {
  const int64_t v = arg_int(obj, name);
  // Checked before the cast, which would otherwise turn 256 into 0.
  if (v < 0 || v > 255) {
    PyErr_Format(PyExc_OverflowError, "argument '%s' out of range for an unsigned 8-bit integer", name);
    throw PyErrAlreadySet();
  }
  return static_cast<uint8_t>(v);
}

// A SpanResult, or None (255: the recorded result stays).
uint8_t arg_result(PyObject* obj) {
  if (obj == Py_None) return 255;
  PyTypeObject* type = py_infra::span_result_type();
  if (type == nullptr) throw PyErrAlreadySet();
  if (!PyObject_TypeCheck(obj, type)) {
    PyErr_Format(PyExc_TypeError, "argument 'result' must be SpanResult, not %.200s", Py_TYPE(obj)->tp_name);
    throw PyErrAlreadySet();
  }
  std::optional<uint8_t> v = py_infra::span_result_from_python(obj);
  if (!v) throw PyErrAlreadySet();
  return *v;
}

// Callers pass an uninitialised array and test optional slots against null, so parse_args must
// fill each slot, and N must cover the names in the spec.
template <size_t N>
void parse_into(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* (&out)[N]) {
  if (!parse_args(spec, args, nargs, kwnames, out)) throw PyErrAlreadySet();
}

// The session object must still have its live session.
CoverageSession& session_for(PyObject* self) {
  (void)session_of(self);
  // session_of merely checks `self`; the session returned does not come from that object but from
  // require_coverage_session().
  return require_coverage_session();
}

}  // namespace

// The cast is unchecked, so pass an object that arg_span accepted. The reference holds as long as
// that object lives.
LiveSpan& live_span_of(PyObject* span) { return *as_span(span)->live; }

// Packs the scope into bits 0 to 4, the coverage mode into bits 5 and 6, and the two booleans into
// single higher bits. Scope 18, coverage 2 and sub_span give 18 + 64 + 65536 = 65618 (0x10052).
uint64_t span_flag_word(uint8_t fixture_scope, uint8_t coverage, bool sub_span, bool self_timed) {
  if (coverage > 3) throw InternalError(fmt::format("invalid coverage mode {}", coverage));
  // A scope outside 16 to 20 is stored as 0 without an error, whereas a coverage mode above 3
  // throws.
  uint64_t flags = fixture_scope >= 16 && fixture_scope <= 20 ? fixture_scope : 0;
  flags |= static_cast<uint64_t>(coverage) << 5;
  if (sub_span) flags += 0x10000;
  if (self_timed) flags += 0x800000;
  return flags;
}

PyObject* session_start_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    // `optional_from` marks optional parameters, not keyword-only ones, so the `*` in the Python
    // signature is enforced here.
    if (nargs > 2) {
      PyErr_Format(PyExc_TypeError, "start_span() takes 2 positional arguments but %zd were given", nargs);
      throw PyErrAlreadySet();
    }
    PyObject* a[7];
    ParamSpec spec{"start_span()", {"typ", "name", "slug", "fixture_scope", "coverage", "sub_span", "self_timed"}};
    spec.optional_from = 2;
    parse_into(spec, args, nargs, kwnames, a);
    std::string typ(arg_str(a[0], "typ"));
    std::string name(arg_str(a[1], "name"));
    std::optional<std::string> slug;
    if (a[2] != nullptr && a[2] != Py_None) slug = std::string(arg_str(a[2], "slug"));
    const uint8_t fixture_scope = a[3] != nullptr ? arg_u8(a[3], "fixture_scope") : 0;
    const uint8_t coverage = a[4] != nullptr ? arg_u8(a[4], "coverage") : 0;
    const bool sub_span = a[5] != nullptr && arg_bool(a[5], "sub_span");
    const bool self_timed = a[6] != nullptr && arg_bool(a[6], "self_timed");
    db::Span row = db::Span::create(std::move(typ), std::move(name));
    row.flags = span_flag_word(fixture_scope, coverage, sub_span, self_timed);
    // The session is looked up after the conversions, so a bad argument raises before a span is
    // opened.
    return start_span_impl(session_for(self), std::move(row), std::move(slug)).release();
  });
}

PyObject* session_finish_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* a[3];
    ParamSpec spec{"finish_span()", {"span", "result", "attribs"}};
    spec.optional_from = 2;
    parse_into(spec, args, nargs, kwnames, a);
    PyObject* span = arg_span(a[0], "span");
    const uint8_t result = arg_result(a[1]);
    db::StrMap attribs;
    if (a[2] != nullptr && a[2] != Py_None) {
      if (!PyDict_Check(a[2])) {
        PyErr_Format(PyExc_TypeError, "argument 'attribs' must be dict, not %.200s", Py_TYPE(a[2])->tp_name);
        throw PyErrAlreadySet();
      }
      PyObject *k, *v;
      Py_ssize_t pos = 0;
      while (PyDict_Next(a[2], &pos, &k, &v))
        attribs.emplace_back(std::string(arg_str(k, "attribs")), std::string(arg_str(v, "attribs")));
    }
    // Reached once all attributes are converted; a bad one raises earlier and leaves the span
    // open. The returned frame is not needed here.
    finish_span_impl(session_for(self), span, result, attribs);
    Py_RETURN_NONE;
  });
}

PyObject* session_start_otel_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* a[2];
    parse_into(ParamSpec{"start_otel_span()", {"otel_span", "_py_baggage"}}, args, nargs, kwnames, a);
    // The baggage is checked for its type and otherwise unused.
    if (a[1] != Py_None && !PyObject_TypeCheck(a[1], &PyDictProxy_Type)) {
      PyErr_Format(PyExc_TypeError, "argument '_py_baggage' must be mappingproxy, not %.200s", Py_TYPE(a[1])->tp_name);
      throw PyErrAlreadySet();
    }
    CoverageSession& s = session_for(self);
    // An unknown kind raises here, before a span exists.
    const std::string kind = get_otel_span_kind(a[0]);
    OwnedRef span = start_otel_span(s, a[0], kind);
    return check_py(PyTuple_Pack(2, span.get(), Py_False));
  });
}

PyObject* session_finish_otel_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* a[3];
    parse_into(ParamSpec{"finish_otel_span()", {"span", "result", "otel_span"}}, args, nargs, kwnames, a);
    PyObject* span = arg_span(a[0], "span");
    const uint8_t result = arg_result(a[1]);
    const std::string type = finish_otel_span(session_for(self), span, result, a[2]);
    return str_of(type);
  });
}

PyObject* session_add_called_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* a[1];
    parse_into(ParamSpec{"add_called_span()", {"span_ref"}}, args, nargs, kwnames, a);
    // Throws if the reference's session has ended, so the raw pointer is not used after that.
    pgraph::CoverageSpan* span = coverage_span_of(a[0], "span_ref");
    add_called_span(session_for(self), span);
    Py_RETURN_NONE;
  });
}

// The table is static because CPython's method objects keep pointers to its rows.
PyMethodDef* session_span_methods() {
  static PyMethodDef methods[] = {
    // start_otel_span is not shared: the classes name its second parameter differently.
    {"start_span", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_start_span)),
     METH_FASTCALL | METH_KEYWORDS,
     "start_span($self, typ, name, *, slug=None, fixture_scope=0, coverage=0, sub_span=False, "
     "self_timed=False)\n--\n\n"},
    {"finish_span", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_finish_span)),
     METH_FASTCALL | METH_KEYWORDS, "finish_span($self, span, result, attribs=None)\n--\n\n"},
    {"finish_otel_span", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_finish_otel_span)),
     METH_FASTCALL | METH_KEYWORDS, "finish_otel_span($self, span, result, otel_span)\n--\n\n"},
    {"add_called_span", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(session_add_called_span)),
     METH_FASTCALL | METH_KEYWORDS, "add_called_span($self, span_ref)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
  };
  return methods;
}

}  // namespace vorn::j4
