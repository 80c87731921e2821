// The methods through which the product's Python code reports to the live session (imports,
// module execution, code rewriting, log records), one implementation for every Python session
// class: a class's instance struct starts with `SessionObject`, and its method table takes the
// entries of `session_methods()`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <memory>

#include "j4/bind/ref.h"

namespace vorn::j4 {

class SessionJ4;
struct LiveSpan;

// The head of every session class's instance: the object shares the live session.
struct SessionObject {
  PyObject_HEAD
  std::shared_ptr<SessionJ4> j4;
};

// The session of `self`; InternalError "SessionJ4 not installed" when it has none (any more).
SessionJ4& session_of(PyObject* self);

// The shared method entries, null-terminated.
PyMethodDef* session_methods();
// The entries of null-terminated tables, in order, as one null-terminated table that lives as
// long as the process (a class's own methods, then the shared ones).
PyMethodDef* join_method_tables(std::initializer_list<const PyMethodDef*> tables);
// The same for attribute tables.
PyGetSetDef* join_getset_tables(std::initializer_list<const PyGetSetDef*> tables);

// How an open span crosses into Python and back. The span classes install their own; until
// then a small private span object is used.
struct SpanBridge {
  OwnedRef (*wrap)(std::shared_ptr<LiveSpan> span, std::weak_ptr<SessionJ4> session);
  // Throws the argument error naming `param` for an object that is not a span.
  std::shared_ptr<LiveSpan> (*unwrap)(PyObject* obj, const char* param);
};
void set_span_bridge(SpanBridge bridge);
const SpanBridge& span_bridge();

}  // namespace vorn::j4
