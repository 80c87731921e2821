// _j4_test: the binding layer and the error conversions, driven from the Python tests.
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/gil.h"
#include "j4/bind/internal_error.h"
#include "j4/bind/types.h"
#include "j4/imports.h"
#include "j4/lib.h"
#include "j4/py_err.h"

namespace vorn::j4 {
namespace {

// Lets Python tests push values and failures across the C++ boundary: C++ errors out to Python,
// Python exceptions into session errors, arguments through the parsers, and references across
// threads. Function bodies run inside py_entry, so a thrown C++ exception ends up as a Python
// error. The functions are independent of each other except for the probe type, which make_probe
// creates once and reuses. The init function at the end builds the module and then lets the other
// fixtures add their functions to it.
PyObject* none() { Py_RETURN_NONE; }

// raise_session_error(variant, text="", number=0): the session error of that variant, raised
// through to_py_err. For "Py" the text argument is the exception object to hold.
PyObject* raise_session_error(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    const char* variant = nullptr;
    PyObject* text_obj = Py_None;
    int number = 0;
    if (!PyArg_ParseTuple(args, "s|Oi", &variant, &text_obj, &number)) throw PyErrAlreadySet();
    std::string v = variant;
    // Falls back to an empty text for anything but a str, as when "Py" is given an exception
    // object.
    std::string text = PyUnicode_Check(text_obj) ? PyUnicode_AsUTF8(text_obj) : "";
    using namespace live;
    // Only builds the error; the throw comes after it returns. The return type is spelled out
    // because the branches yield different alternatives. An unknown name gives InternalError, so a
    // misspelt variant is not taken for a session error.
    auto make = [&]() -> SessionErrorKind {
      if (v == "Io") {
        // As the platform describes the error, without context.
        return IoVariant{IoError(IoErrorKind::Other, fmt::format("{} (os error {})", strerror(number), number)),
                         "when"};
      }
      if (v == "MasterDown") return MasterDown{text};
      if (v == "Errno") return ErrnoVariant{text, number};
      if (v == "Py") return PyVariant{std::make_shared<PyExcHolder>(OwnedRef::borrow(text_obj)), "msg", "when"};
      // The same variant as "Py" but with a null holder, for the case where no exception object is
      // at hand.
      if (v == "PyEmpty") return PyVariant{nullptr, "msg", "when"};
      if (v == "Generic") {
        // Builds a chain of three: text around "middle" around "inner cause". Error::wrap gets
        // only a message, so it has to be called inside the catch block whose exception it wraps.
        try {
          try {
            throw Error("inner cause");
          } catch (...) {
            throw Error::wrap("middle");
          }
        } catch (...) {
          return Generic{Error::wrap(text)};
        }
      }
      if (v == "Module") return ModuleVariant{text};
      if (v == "Signaled") return Signaled{};
      if (v == "InitFailed") return InitFailed{};
      if (v == "MsgDecode") return Encoding{text};
      if (v == "MsgBus") return MsgBus{text};
      throw InternalError("unknown variant " + v);
    };
    throw SessionError(make());
  });
}

// from_py_err(exc) -> ("Signaled", None) or ("Generic", the error's whole chain as text). The
// conversion must yield one of these two kinds, as std::get throws on another.
PyObject* from_py_err_py(PyObject*, PyObject* exc) {
  return py_entry([&]() -> PyObject* {
    live::SessionError err = from_py_err(OwnedRef::borrow(exc));
    if (std::holds_alternative<live::Signaled>(err.kind())) return Py_BuildValue("(sO)", "Signaled", Py_None);
    const auto& g = std::get<live::Generic>(err.kind());
    return Py_BuildValue("(ss)", "Generic", g.error.chain().c_str());
  });
}

// text_with_stream(exc, stream) -> the exception's text with its traceback. The exception must
// have been raised before, since PyException_GetTraceback gives null for one without a traceback.
PyObject* text_with_stream(PyObject*, PyObject* args) {
  return py_entry([&]() -> PyObject* {
    PyObject *exc = nullptr, *stream = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &exc, &stream)) throw PyErrAlreadySet();
    OwnedRef tb = OwnedRef::steal(check_py(PyException_GetTraceback(exc)));
    return PyUnicode_FromString(py_exception_text_with_traceback(exc, tb.get(), stream).c_str());
  });
}

// raise_internal(text): covers an InternalError leaving through py_entry; text must be a str.
PyObject* raise_internal(PyObject*, PyObject* arg) {
  return py_entry([&]() -> PyObject* { throw InternalError(PyUnicode_AsUTF8(arg)); });
}

// throw_std(): covers an exception from the standard library, which is none of the engine's own
// error types.
PyObject* throw_std(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* { throw std::runtime_error("plain C++ failure"); });
}

// user_error(text): here the Python error is set by raise() and the body returns null normally, so
// it covers the path without a C++ exception.
PyObject* user_error(PyObject*, PyObject* arg) {
  return py_entry([&]() -> PyObject* {
    vorn_user_error_new_err(PyUnicode_AsUTF8(arg)).raise();
    return nullptr;
  });
}

// session_imports() -> a tuple with one item per looked-up field, in field order.
PyObject* session_imports(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    SessionImports imports = SessionImports::create();
    OwnedRef t = OwnedRef::steal(check_py(PyTuple_New(SessionImports::kFieldCount)));
    for (int i = 0; i < SessionImports::kFieldCount; ++i) {
      const OwnedRef& f = imports.fields()[i];
      // PyTuple_SET_ITEM takes over the reference it is given, so each slot needs a new one: a
      // clone of the field, or a new None where the field is empty.
      PyTuple_SET_ITEM(t.get(), i, f ? f.clone().release() : none());
    }
    return t.release();
  });
}

// (asyncio imported before the lookup, the task classes or None).
PyObject* session_asyncio_tasks(PyObject*, PyObject*) {
  return py_entry([&]() -> PyObject* {
    SessionImports imports = SessionImports::create();
    OwnedRef sys = OwnedRef::steal(check_py(PyImport_ImportModule("sys")));
    OwnedRef modules = OwnedRef::steal(check_py(PyObject_GetAttrString(sys.get(), "modules")));
    // Looked up after create() but before asyncio_tasks(), so a False shows that creating the
    // imports did not load asyncio by itself.
    const int imported = check_py(PyDict_Contains(modules.get(), OwnedRef::steal(check_py(PyUnicode_FromString("asyncio"))).get()));
    PyObject* tasks = imports.asyncio_tasks();
    return Py_BuildValue("(OO)", imported ? Py_True : Py_False, tasks != nullptr ? tasks : Py_None);
  });
}

// fastcall(name, flag, count) -> the three values after conversion to C++ types and back.
PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    static const ParamSpec spec{"fastcall()", {"name", "flag", "count"}};
    // One slot per name in spec, in that order, so a[1] is the flag even when it was passed by
    // keyword.
    PyObject* a[3];
    if (!parse_args(spec, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    std::string_view name = arg_str(a[0], "name");
    bool flag = arg_bool(a[1], "flag");
    long long count = arg_int(a[2], "count");
    // "s#" takes a pointer with a Py_ssize_t length, because a string_view need not end in a null
    // character.
    return Py_BuildValue("(s#OL)", name.data(), static_cast<Py_ssize_t>(name.size()), flag ? Py_True : Py_False,
                         count);
  });
}

// kwonly(*, early_config, session_hooks) -> both arguments unchanged. The true in the spec is what
// makes them keyword-only.
PyObject* kwonly(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    static const ParamSpec spec{"kwonly()", {"early_config", "session_hooks"}, true};
    PyObject* a[2];
    if (!parse_args(spec, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    return Py_BuildValue("(OO)", a[0], a[1]);
  });
}

// Drops a reference to obj on a thread that does not hold the interpreter lock.
PyObject* drop_off_gil(PyObject*, PyObject* obj) {
  return py_entry([&]() -> PyObject* {
    OwnedRef ref = OwnedRef::borrow(obj);
    {
      // The inner block ends the release before None is returned. The join has to happen while the
      // lock is released, or a drop that needs the lock would wait on this thread for ever.
      GilRelease release;
      std::thread([r = std::move(ref)]() mutable { r.reset(); }).join();
    }
    return none();
  });
}

// Calls back into Python from an engine thread through GilGuard.
PyObject* call_from_thread(PyObject*, PyObject* fn) {
  return py_entry([&]() -> PyObject* {
    OwnedRef f = OwnedRef::borrow(fn);
    // Declared after f, so on the way out the lock is taken back first and f is dropped with it
    // held.
    GilRelease release;
    std::thread([&] {
      GilGuard gil;
      OwnedRef r = OwnedRef::steal(PyObject_CallNoArgs(f.get()));
      // An exception belongs to the thread that raised it, so it is cleared here and the caller
      // still gets None.
      if (!r) PyErr_Clear();
    }).join();
    return none();
  });
}

// noop(): crosses py_entry and back with no arguments to parse.
PyObject* noop(PyObject*, PyObject*) {
  return py_entry([]() -> PyObject* { return none(); });
}

// A type whose instances belong to their thread and whose destruction fails.
struct Probe {
  // Must come first, so that a PyObject pointer and a Probe pointer to the same instance can be
  // cast to each other.
  PyObject_HEAD
  OwnerThread owner;
  bool fail_on_dealloc;
};

// touch(): passes on the thread that made the probe, since owner is constructed in make_probe.
PyObject* probe_touch(PyObject* self, PyObject*) {
  return py_entry([&]() -> PyObject* {
    reinterpret_cast<Probe*>(self)->owner.check("Probe");
    return none();
  });
}

// A deallocator has no caller to raise to, so the failure is reported as unraisable and the memory
// is still freed. The type is read first because self is gone after tp_free; each instance of a
// heap type holds a reference to its type, which is dropped last.
void probe_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  py_entry_unraisable(self, [&] {
    if (reinterpret_cast<Probe*>(self)->fail_on_dealloc) throw InternalError("probe broke while dropped");
  });
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef kProbeMethods[] = {{"touch", probe_touch, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyType_Slot kProbeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(probe_dealloc)},
    {Py_tp_methods, kProbeMethods},
    {0, nullptr},
};
PyType_Spec kProbeSpec = {"_j4_test.Probe", sizeof(Probe), 0, Py_TPFLAGS_DEFAULT, kProbeSlots};
// Filled by the first make_probe and reused by later calls.
PyTypeObject* g_probe_type = nullptr;

// make_probe(fail) -> a new Probe whose destruction fails if fail is true.
PyObject* make_probe(PyObject*, PyObject* fail) {
  return py_entry([&]() -> PyObject* {
    PyTypeObject* tp = type_from_spec(&g_probe_type, &kProbeSpec);
    check_py(reinterpret_cast<PyObject*>(tp));
    auto* p = PyObject_New(Probe, tp);
    check_py(reinterpret_cast<PyObject*>(p));
    // PyObject_New sets up only the object header, so the C++ member is constructed in place and
    // the flag is set by hand before the object is handed out.
    new (&p->owner) OwnerThread();
    p->fail_on_dealloc = PyObject_IsTrue(fail) == 1;
    return reinterpret_cast<PyObject*>(p);
  });
}

PyObject* internal_error_class(PyObject*, PyObject*) {
  return py_entry([]() -> PyObject* {
    PyObject* t = check_py(internal_error_type());
    // The type is borrowed, and a returned object must be a new reference.
    Py_INCREF(t);
    return t;
  });
}

// fastcall and kwonly take four parameters, so they are cast to PyCFunction by way of a generic
// function pointer, and their flags tell the interpreter the real signature. Their doc strings, in
// the form "name(...)" followed by "--", give inspect the parameters.
PyMethodDef kMethods[] = {
    {"raise_session_error", raise_session_error, METH_VARARGS, nullptr},
    {"from_py_err", from_py_err_py, METH_O, nullptr},
    {"text_with_stream", text_with_stream, METH_VARARGS, nullptr},
    {"raise_internal", raise_internal, METH_O, nullptr},
    {"throw_std", throw_std, METH_NOARGS, nullptr},
    {"user_error", user_error, METH_O, nullptr},
    {"session_imports", session_imports, METH_NOARGS, nullptr},
    {"session_asyncio_tasks", session_asyncio_tasks, METH_NOARGS, nullptr},
    {"fastcall", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall)), METH_FASTCALL | METH_KEYWORDS,
     "fastcall(name, flag, count)\n--\n\n"},
    {"kwonly", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kwonly)), METH_FASTCALL | METH_KEYWORDS,
     "kwonly(*, early_config, session_hooks)\n--\n\n"},
    {"drop_off_gil", drop_off_gil, METH_O, nullptr},
    {"call_from_thread", call_from_thread, METH_O, nullptr},
    {"noop", noop, METH_NOARGS, nullptr},
    {"make_probe", make_probe, METH_O, nullptr},
    {"internal_error_class", internal_error_class, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in globals, so it does not support several
// interpreters.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_j4_test", nullptr, -1, kMethods};

}  // namespace

int add_session_test_functions(PyObject* module);  // j4_session_test_module.cpp
int add_coverage_fixture(PyObject* module);
int add_app_fixture(PyObject* module);  // j4_test_app.cpp

}  // namespace vorn::j4

PyMODINIT_FUNC PyInit__j4_test() {
  PyObject* m = PyModule_Create(&vorn::j4::kModule);
  // Py_CLEAR sets m to null on failure, so the remaining steps are skipped and the import fails
  // with the error that is pending.
  if (m != nullptr && vorn::j4::add_session_test_functions(m) != 0) Py_CLEAR(m);
  if (m != nullptr && vorn::j4::add_coverage_fixture(m) < 0) Py_CLEAR(m);
  if (m != nullptr && vorn::j4::add_app_fixture(m) < 0) Py_CLEAR(m);
  return m;
}
