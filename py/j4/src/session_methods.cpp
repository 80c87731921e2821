/*
 * Turns Python calls on a session object into calls on the live session behind it. A call enters
 * through a wrapper generated by SESSION_METHOD, which finds the session and runs the matching
 * `_impl` function inside py_entry; that function converts the arguments, calls the session or a
 * tracing helper, and returns a new reference. Open spans cross into Python through g_bridge, a
 * replaceable pair of functions that starts out with the small span type defined here. The table
 * builders at the end let a session class combine its own entries with the shared ones.
 */
#include "j4/session_j4.h"
#include "j4/session_methods.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "j4/ast_nodes.h"
#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/types.h"
#include "j4/dynamic_import.h"
#include "j4/fs_trace.h"

namespace vorn::j4 {
namespace {

namespace fs = std::filesystem;

// ---- the default span object: holds the span and a weak link to its session; dropping it
// unfinished leaves the span to the tracer (it finishes it when its stack unwinds).

struct DefaultSpanObject {
  PyObject_HEAD
  std::shared_ptr<LiveSpan> span;
  std::weak_ptr<SessionJ4> session;
};

// default_wrap builds both smart pointers by placement new, so they are destroyed by hand here;
// tp_free releases only the raw memory. An earlier reset() leaves an empty pointer, which the
// destructor accepts.
void default_span_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<DefaultSpanObject*>(self);
  PyTypeObject* tp = Py_TYPE(self);
  py_entry_unraisable(self, [&] {
    // The span's handle must not outlive the session's engine state.
    if (o->session.expired()) o->span.reset();
  });
  o->span.~shared_ptr();
  o->session.~weak_ptr();
  tp->tp_free(self);
  // An instance of a heap type owns a reference to its type, dropped after tp_free because that
  // function is read from the type.
  Py_DECREF(tp);
}

PyType_Slot kDefaultSpanSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(default_span_dealloc)},
    {0, nullptr},
};
PyType_Spec kDefaultSpanSpec = {"vorn.sensor.j4.LiveSpan", sizeof(DefaultSpanObject), 0, Py_TPFLAGS_DEFAULT, kDefaultSpanSlots};

PyTypeObject* span_type() {
  static PyTypeObject* type = nullptr;  // created under the interpreter lock, once per process
  // The static stays null if creation throws, so a later call tries again.
  if (type == nullptr) type = reinterpret_cast<PyTypeObject*>(check_py(PyType_FromSpec(&kDefaultSpanSpec)));
  return type;
}

// tp_alloc returns zeroed memory, not constructed members, so both pointers are built in place.
// Their moves cannot throw, so the deallocator does not meet a half-built object.
OwnedRef default_wrap(std::shared_ptr<LiveSpan> span, std::weak_ptr<SessionJ4> session) {
  PyTypeObject* tp = span_type();
  OwnedRef obj = OwnedRef::steal(check_py(tp->tp_alloc(tp, 0)));
  auto* o = reinterpret_cast<DefaultSpanObject*>(obj.get());
  new (&o->span) std::shared_ptr<LiveSpan>(std::move(span));
  new (&o->session) std::weak_ptr<SessionJ4>(std::move(session));
  return obj;
}

std::shared_ptr<LiveSpan> default_unwrap(PyObject* obj, const char* param) {
  if (!PyObject_TypeCheck(obj, span_type())) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be LiveSpan, not %.200s", param, Py_TYPE(obj)->tp_name);
    throw PyErrAlreadySet();
  }
  auto* o = reinterpret_cast<DefaultSpanObject*>(obj);
  // Callers dereference the result at once, as finish_module_load_impl does, so an empty pointer
  // must be refused here.
  if (!o->span) throw InternalError("span already released");
  return o->span;
}

// Both functions must be swapped together, because unwrap accepts just the type that its own wrap
// creates. A default span wrapped before install_span_bridge() runs fails that bridge's type check
// afterwards.
SpanBridge g_bridge{default_wrap, default_unwrap};

// ---- argument helpers

template <size_t N>
struct Args {
  // Starts as nulls, so an omitted optional argument can be told apart from None.
  PyObject* v[N] = {};
};

// parse_args receives a bare pointer, so N must be at least the number of names in the spec.
// Methods without parameters use N = 1, as C++ has no zero-length arrays.
template <size_t N>
Args<N> parse(const ParamSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<N> a;
  if (!parse_args(spec, args, nargs, kwnames, a.v)) throw PyErrAlreadySet();
  return a;
}

// PyUnicode_FSConverter yields bytes in the filesystem encoding. Whatever error it raised is
// replaced by a TypeError that names the argument.
fs::path arg_path(PyObject* obj, const char* name) {
  PyObject* raw = nullptr;
  if (!PyUnicode_FSConverter(obj, &raw)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "argument '%s' must be str or os.PathLike, not %.200s", name, Py_TYPE(obj)->tp_name);
    throw PyErrAlreadySet();
  }
  OwnedRef bytes = OwnedRef::steal(raw);
  return fs::path(std::string(PyBytes_AS_STRING(raw), static_cast<size_t>(PyBytes_GET_SIZE(raw))));
}

// session_of runs inside the lambda so that its InternalError is thrown within py_entry and does
// not unwind straight into the interpreter's C code.
#define SESSION_METHOD(fn)                                                                        \
  PyObject* fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {      \
    return py_entry([&]() -> PyObject* { return fn##_impl(session_of(self), args, nargs, kwnames); }); \
  }

PyObject* should_instrument_impl(SessionJ4& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = parse<1>({"should_instrument()", {"spec"}}, args, nargs, kwnames);
  return PyBool_FromLong(s.should_instrument(a.v[0]) ? 1 : 0);
}

// The scan state belongs to fs_trace, so the session argument is unused; the wrapper still
// resolves it, and the call fails on an object without a session.
PyObject* enter_import_scan_impl(SessionJ4&, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  parse<1>({"enter_import_scan()", {}}, args, nargs, kwnames);
  fs_trace::enter_import_scan();
  return py_none();
}

PyObject* leave_import_scan_impl(SessionJ4&, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  parse<1>({"leave_import_scan()", {}}, args, nargs, kwnames);
  fs_trace::leave_import_scan();
  return py_none();
}

PyObject* start_module_load_impl(SessionJ4& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = parse<1>({"start_module_load()", {"module_or_spec"}}, args, nargs, kwnames);
  ModuleLoad load = s.start_module_load(a.v[0]);
  OwnedRef span = g_bridge.wrap(std::move(load.span), s.weak_from_this());
  OwnedRef hash = u128_object(load.hash);
  // PyTuple_Pack takes its own references, so both OwnedRefs may drop theirs on return.
  return check_py(PyTuple_Pack(2, span.get(), hash.get()));
}

PyObject* register_package_impl(SessionJ4& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = parse<2>({"register_package()", {"name", "path"}}, args, nargs, kwnames);
  std::string_view name = arg_str(a.v[0], "name");
  fs::path path = arg_path(a.v[1], "path");
  s.register_package(name, path);
  return py_none();
}

PyObject* instrument_module_code_impl(SessionJ4& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = parse<2>({"instrument_module_code()", {"py_code", "module_hash"}}, args, nargs, kwnames);
  if (!PyCode_Check(a.v[0])) {
    PyErr_Format(PyExc_TypeError, "argument 'py_code' must be code, not %.200s", Py_TYPE(a.v[0])->tp_name);
    throw PyErrAlreadySet();
  }
  u128 hash = arg_u128(a.v[1], "module_hash");
  return s.instrument_module_code(a.v[0], hash).release();
}

PyObject* finish_module_load_impl(SessionJ4& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = parse<3>({"finish_module_load()", {"span", "mod_dict", "module_hash"}}, args, nargs, kwnames);
  // Held as a local share, so the span stays alive through the call whatever happens to the Python
  // object.
  std::shared_ptr<LiveSpan> span = g_bridge.unwrap(a.v[0], "span");
  PyObject* dict = a.v[1] == Py_None ? nullptr : a.v[1];
  u128 hash = arg_u128(a.v[2], "module_hash");
  s.finish_module_load(*span, dict, hash);
  return py_none();
}

PyObject* log_impl(SessionJ4& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  ParamSpec spec{"log()", {"record", "exc_dump"}};
  spec.optional_from = 1;
  auto a = parse<2>(spec, args, nargs, kwnames);
  std::optional<std::string_view> dump;
  // Omitted and None both leave `dump` unset, while an empty str sets it to an empty view.
  if (a.v[1] != nullptr && a.v[1] != Py_None) dump = arg_str(a.v[1], "exc_dump");
  s.log(a.v[0], dump);
  return py_none();
}

PyObject* inject_ast_hooks_impl(SessionJ4& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = parse<2>({"inject_ast_hooks()", {"ast", "module_hash"}}, args, nargs, kwnames);
  u128 hash = arg_u128(a.v[1], "module_hash");
  s.inject_ast_hooks(a.v[0], hash);
  return py_none();
}

PyObject* wants_ast_hooks_impl(SessionJ4& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = parse<1>({"wants_ast_hooks()", {"module_hash"}}, args, nargs, kwnames);
  return PyBool_FromLong(s.wants_ast_hooks(arg_u128(a.v[0], "module_hash")) ? 1 : 0);
}

PyObject* install_hooks_impl(SessionJ4& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = parse<1>({"install_hooks()", {"import_hook"}}, args, nargs, kwnames);
  s.install_hooks(a.v[0]);
  return py_none();
}

PyObject* uninstall_hooks_impl(SessionJ4& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  parse<1>({"uninstall_hooks()", {}}, args, nargs, kwnames);
  s.uninstall_hooks();
  return py_none();
}

PyObject* record_import_impl(SessionJ4& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = parse<1>({"record_import()", {"module"}}, args, nargs, kwnames);
  s.record_import(a.v[0]);
  return py_none();
}

PyObject* mark_preloaded_impl(SessionJ4& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = parse<1>({"mark_preloaded()", {"module_hashes"}}, args, nargs, kwnames);
  // PySequence_Fast returns a list or tuple as it is and copies other iterables into a list; its
  // items are borrowed, so `seq` must outlive the loop.
  OwnedRef seq = OwnedRef::steal(check_py(PySequence_Fast(a.v[0], "argument 'module_hashes' must be a sequence")));
  std::vector<u128> hashes;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i)
    hashes.push_back(arg_u128(PySequence_Fast_GET_ITEM(seq.get(), i), "module_hashes"));
  // Reached once all hashes are converted, so one bad item raises before the session is told
  // anything.
  s.mark_preloaded(hashes);
  return py_none();
}

PyObject* wrap_dynamic_import_impl(SessionJ4& s, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = parse<1>({"wrap_dynamic_import()", {"py_module"}}, args, nargs, kwnames);
  if (!PyModule_Check(a.v[0])) {
    PyErr_Format(PyExc_TypeError, "argument 'py_module' must be module, not %.200s", Py_TYPE(a.v[0])->tp_name);
    throw PyErrAlreadySet();
  }
  // The two-argument call selects the free function, not the generated wrapper of the same name,
  // which takes four.
  return wrap_dynamic_import(s, a.v[0]).release();
}

// A new method needs three parts: its `_impl` above, a line here and an entry in kMethods.
SESSION_METHOD(should_instrument)
SESSION_METHOD(enter_import_scan)
SESSION_METHOD(leave_import_scan)
SESSION_METHOD(start_module_load)
SESSION_METHOD(register_package)
SESSION_METHOD(instrument_module_code)
SESSION_METHOD(finish_module_load)
SESSION_METHOD(log)
SESSION_METHOD(inject_ast_hooks)
SESSION_METHOD(wants_ast_hooks)
SESSION_METHOD(install_hooks)
SESSION_METHOD(uninstall_hooks)
SESSION_METHOD(record_import)
SESSION_METHOD(wrap_dynamic_import)
SESSION_METHOD(mark_preloaded)

#undef SESSION_METHOD

PyObject* import_hook(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Uses the tuple-and-dict calling convention instead of the fastcall one, so the session
  // receives the arguments whole. A call without keywords passes a null `kwargs`, which is
  // forwarded as null.
  return py_entry([&]() -> PyObject* {
    if (kwargs != nullptr && !PyDict_Check(kwargs)) {
      PyErr_Format(PyExc_TypeError, "argument 'kwargs' must be dict, not %.200s", Py_TYPE(kwargs)->tp_name);
      throw PyErrAlreadySet();
    }
    return session_of(self).import_hook(args, kwargs).release();
  });
}

// The cast goes through void (*)() because the real signature differs from PyCFunction. The flags
// tell the interpreter which signature to use, so they must match it.
#define FAST(name, sig) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_FASTCALL | METH_KEYWORDS, sig}

// CPython reads the text before "--" as the method's signature, so the parameter names should
// agree with the ParamSpec in the `_impl` function. The null row ends the table for CPython and
// for join_method_tables.
PyMethodDef kMethods[] = {
    FAST(should_instrument, "should_instrument($self, spec)\n--\n\n"),
    FAST(enter_import_scan, "enter_import_scan($self)\n--\n\n"),
    FAST(leave_import_scan, "leave_import_scan($self)\n--\n\n"),
    FAST(start_module_load, "start_module_load($self, module_or_spec)\n--\n\n"),
    FAST(register_package, "register_package($self, name, path)\n--\n\n"),
    FAST(instrument_module_code, "instrument_module_code($self, py_code, module_hash)\n--\n\n"),
    FAST(finish_module_load, "finish_module_load($self, span, mod_dict, module_hash)\n--\n\n"),
    FAST(log, "log($self, record, exc_dump=None)\n--\n\n"),
    FAST(inject_ast_hooks, "inject_ast_hooks($self, ast, module_hash)\n--\n\n"),
    FAST(wants_ast_hooks, "wants_ast_hooks($self, module_hash)\n--\n\n"),
    FAST(install_hooks, "install_hooks($self, import_hook)\n--\n\n"),
    FAST(uninstall_hooks, "uninstall_hooks($self)\n--\n\n"),
    {"import_hook", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(import_hook)),
     METH_VARARGS | METH_KEYWORDS, "import_hook($self, *args, **kwargs)\n--\n\n"},
    FAST(record_import, "record_import($self, module)\n--\n\n"),
    FAST(wrap_dynamic_import, "wrap_dynamic_import($self, py_module)\n--\n\n"),
    FAST(mark_preloaded, "mark_preloaded($self, module_hashes)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

#undef FAST

}  // namespace

// The cast is unchecked: `self` must begin with a SessionObject. The returned reference is
// borrowed and holds while the object keeps its session.
SessionJ4& session_of(PyObject* self) {
  auto* o = reinterpret_cast<SessionObject*>(self);
  if (!o->j4) throw InternalError("SessionJ4 not installed");
  return *o->j4;
}

PyMethodDef* session_methods() { return kMethods; }

// Method objects keep pointing at their PyMethodDef row, hence the lasting storage. Joining the 4
// rows of session_span_methods() with the 16 here gives 20 copies plus a null row, 21 in all.
PyMethodDef* join_method_tables(std::initializer_list<const PyMethodDef*> tables) {
  auto* all = new std::vector<PyMethodDef>();  // type tables are never freed
  for (const PyMethodDef* table : tables)
    for (const PyMethodDef* m = table; m->ml_name != nullptr; ++m) all->push_back(*m);
  all->push_back({nullptr, nullptr, 0, nullptr});
  // Taken after the last push_back, since growth can move the rows.
  return all->data();
}

PyGetSetDef* join_getset_tables(std::initializer_list<const PyGetSetDef*> tables) {
  auto* all = new std::vector<PyGetSetDef>();  // type tables are never freed
  for (const PyGetSetDef* table : tables)
    for (const PyGetSetDef* g = table; g->name != nullptr; ++g) all->push_back(*g);
  all->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  return all->data();
}

void set_span_bridge(SpanBridge bridge) { g_bridge = bridge; }
const SpanBridge& span_bridge() { return g_bridge; }

}  // namespace vorn::j4
