/*
 * Exposes two Python functions that register a path pattern as shared or isolated in the reroute
 * rules. Both wrappers hand their own spec and policy to register_policy, which parses the
 * argument and turns a rejected pattern into a ValueError.
 */
#include "j4/fs_policy_py.h"

#include "base/error.h"
#include "j4/bind/args.h"
#include "j4/bind/entry.h"
#include "j4/bind/internal_error.h"
#include "j4/fs_reroute.h"
#include "j4/py_err.h"

namespace vorn::j4 {

namespace {

PyObject* register_policy(const ParamSpec& spec, fs_reroute::Policy policy, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  return py_entry([&]() -> PyObject* {
    PyObject* a[1];
    // A false result means the Python error is already set, so PyErrAlreadySet only carries it out
    // to py_entry.
    if (!parse_args(spec, args, nargs, kwnames, a)) throw PyErrAlreadySet();
    const std::string_view pattern = arg_str(a[0], "pattern");
    try {
      fs_reroute::register_rule(pattern, policy);
    } catch (const Error& e) {
      PyErr_SetString(PyExc_ValueError, e.message().c_str());
      throw PyErrAlreadySet();
    }
    Py_RETURN_NONE;
  });
}

PyObject* share_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ParamSpec spec{"share_path()", {"pattern"}};
  return register_policy(spec, fs_reroute::Policy::Share, args, nargs, kwnames);
}

PyObject* isolate_path(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ParamSpec spec{"isolate_path()", {"pattern"}};
  return register_policy(spec, fs_reroute::Policy::Isolate, args, nargs, kwnames);
}

// The detour through void (*)() avoids a compiler warning about casting between incompatible
// function types; METH_FASTCALL | METH_KEYWORDS tells Python the real signature.
#define VORN_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef kShareDef = {"share_path", VORN_FASTCALL(share_path), METH_FASTCALL | METH_KEYWORDS,
                         "share_path(pattern)\n--\n\n"};
PyMethodDef kIsolateDef = {"isolate_path", VORN_FASTCALL(isolate_path), METH_FASTCALL | METH_KEYWORDS,
                           "isolate_path(pattern)\n--\n\n"};

}  // namespace

// Points to static storage, so the caller must not free it.
PyMethodDef* share_path_def() { return &kShareDef; }
PyMethodDef* isolate_path_def() { return &kIsolateDef; }

}  // namespace vorn::j4
