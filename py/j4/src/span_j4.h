// Live spans as Python sees them: SpanJ4 (an open span of the live session, with its coverage
// span), CoverageSpanRef (an opaque handle to a coverage span), and the live session's span
// operations: open and finish, record a called span, mirror OpenTelemetry spans.
//
// A SpanJ4 keeps the link of the session that opened it. Once that session went, the span's
// coverage span is gone with the program graph: it reads as absent, and a late release only
// lets go of the tracer's handle.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/telemetry.h"
#include "j4/bind/ref.h"

namespace vorn::pgraph {
class CoverageSpan;
}

namespace vorn::tracer {
struct SpanFrame;
}  // namespace vorn::tracer

namespace vorn::j4 {

class CoverageSession;

struct LiveSpan;

// The classes "vorn.sensor.j4.j4.SpanJ4" and "vorn.sensor.j4.CoverageSpanRef" (neither registered).
PyTypeObject* span_j4_type();
PyTypeObject* coverage_span_ref_type();

// The coverage span of a CoverageSpanRef (or subclass); TypeError naming `name` otherwise,
// InternalError when its session went. Throws PyErrAlreadySet.
pgraph::CoverageSpan* coverage_span_of(PyObject* ref, const char* name);
// A SpanJ4 argument (or subclass); TypeError naming `name` otherwise.
PyObject* arg_span(PyObject* obj, const char* name);
// The open span a SpanJ4 (checked by `arg_span`) holds.
LiveSpan& live_span_of(PyObject* span);

// The flag word `start_span` stores in the span row: the fixture scope when it is 16 to 20, the
// coverage mode (0 to 3, else InternalError) from bit 5, 0x10000 for a sub-span, 0x800000 for
// a self-timed span.
uint64_t span_flag_word(uint8_t fixture_scope, uint8_t coverage, bool sub_span, bool self_timed);

// A new SpanJ4 around an open span, linked to the active session; and the bridge through
// which the session methods hand spans over as SpanJ4 (set when the module is executed).
OwnedRef wrap_span(std::shared_ptr<LiveSpan> live);
void install_span_bridge();

// ---- the live session's span operations (need the interpreter lock)

// Opens `row` on the current run context; `slug` is the key its aggregate-only children fold
// under. A new SpanJ4.
OwnedRef start_span_impl(CoverageSession& session, db::Span row, std::optional<std::string> slug);
// Finishes a SpanJ4 (`result` 255 keeps the recorded one); none when it was finished before.
std::optional<tracer::SpanFrame> finish_span_impl(CoverageSession& session, PyObject* span, uint8_t result,
                                                  const db::StrMap& attribs);
// Records a call of the span in the running code's collector. Never fails (logs instead).
void add_called_span(CoverageSession& session, pgraph::CoverageSpan* span);

// OpenTelemetry spans, read through `kind.name`, `instrumentation_scope.name`, `name` and
// `attributes`. Errors throw PyErrAlreadySet.
std::string get_otel_span_kind(PyObject* otel_span);
std::string read_scope_short_name(PyObject* otel_span);
OwnedRef start_otel_span(CoverageSession& session, PyObject* otel_span, const std::string& span_type);
// `written` (optional) receives the attributes written to the row.
std::string finish_otel_span(CoverageSession& session, PyObject* span, uint8_t result, PyObject* otel_span,
                             db::StrMap* written = nullptr);
std::string build_otel_type(std::string_view scope, std::string_view span_name,
                            const std::optional<std::string>& db_operation,
                            const std::optional<std::string>& db_statement);

// The span methods the session classes add to `session_methods()` (null-terminated; the test kit,
// which has no span classes, goes without them), and each class's own `start_otel_span`.
PyMethodDef* session_span_methods();
PyObject* session_start_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* session_finish_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* session_start_otel_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* session_finish_otel_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* session_add_called_span(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vorn::j4
