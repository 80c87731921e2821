/*
 * Builds the two texts of a session error from its variant: describe makes the display text given
 * to the base class, debug the variant name with its fields. Both visit the variant with one
 * lambda per alternative, so a newly added kind does not compile until both handle it. The static
 * conversions wrap other errors, mostly reduced to text.
 */
#include "live/error.h"

#include <cstring>

#include <fmt/format.h>

#include "api/error.h"
#include "base/fmt_util.h"
#include "live/errors.h"

namespace vorn::live {
namespace {

// Joins the lambdas into one callable whose overload is picked by the alternative's type. Without
// the using line, the call operators of the separate bases would be ambiguous.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 14 does not deduce aggregates

// As the platform words an OS error: "No such file or directory (os error 2)".
std::string os_error_text(int e) {
  // Null for a number the C library does not know, so 9999 reads "Unknown error (os error 9999)".
  const char* desc = strerrordesc_np(e);
  return fmt::format("{} (os error {})", desc ? desc : "Unknown error", e);
}

// Errors held as objects are written with their whole chain of causes. An ErrnoVariant with
// "opening the log" and 2 gives "Errno when opening the log: No such file or directory (os error
// 2)".
std::string describe(const SessionErrorKind& kind) {
  return std::visit(
      Overload{
          [](const IoVariant& v) { return fmt::format("Io error when {}: {}", v.when, v.source.chain()); },
          [](const MasterDown& v) { return fmt::format("Master is down when {}", v.when); },
          [](const ErrnoVariant& v) { return fmt::format("Errno when {}: {}", v.when, os_error_text(v.errno_value)); },
          [](const PyVariant& v) { return fmt::format("Python error when {}: {}", v.when, v.message); },
          [](const Generic& v) { return v.error.chain(); },
          [](const ModuleVariant& v) { return fmt::format("Module load error: {}", v.text); },
          [](const Signaled&) { return std::string("Signaled"); },
          [](const InitFailed&) { return std::string("Worker init failed"); },
          [](const MsgBus& v) { return fmt::format("MsgBus error: {}", v.text); },
          [](const Encoding& v) { return fmt::format("Encoding error: {}", v.text); },
      },
      kind);
}

}  // namespace

// The base is initialised before kind_, so describe reads the kind before it is moved from.
SessionError::SessionError(SessionErrorKind kind) : Error(describe(kind)), kind_(std::move(kind)) {}

SessionError SessionError::module(const ModuleError& e) { return SessionError(ModuleVariant{e.text()}); }

// The causes survive only as text, joined into one string here.
SessionError SessionError::encoding(const vorn::Error& e) { return SessionError(Encoding{e.chain()}); }

// Copies just the vorn::Error part: a derived error passed in loses its own type and fields, such
// as a SessionError its kind.
SessionError SessionError::other(const vorn::Error& e) { return SessionError(Generic{e}); }

SessionError SessionError::from_db(const api::Error& e) { return SessionError(Generic{vorn::Error(e.message())}); }

// Doubled braces in the formats print as single ones. Generic appears under the name Other, and
// the text fields go through debug_str.
std::string SessionError::debug() const {
  return std::visit(
      Overload{
          [](const IoVariant& v) {
            return fmt::format("Io {{ source: {}, when: {} }}", debug_str(v.source.chain()), debug_str(v.when));
          },
          [](const MasterDown& v) { return fmt::format("MasterDown {{ when: {} }}", debug_str(v.when)); },
          [](const ErrnoVariant& v) {
            // The symbolic name, as ENOENT for 2; it is null for an unknown number, which is then
            // printed itself.
            const char* name = strerrorname_np(v.errno_value);
            return fmt::format("Errno {{ source: {}, when: {} }}", name ? std::string(name) : fmt::format("{}", v.errno_value),
                               debug_str(v.when));
          },
          [](const PyVariant& v) {
            // The exception object is opaque here, so a fixed placeholder stands in its place.
            return fmt::format("Py {{ exc: <exception>, message: {}, when: {} }}", debug_str(v.message), debug_str(v.when));
          },
          [](const Generic& v) { return fmt::format("Other({})", debug_str(v.error.chain())); },
          [](const ModuleVariant& v) { return fmt::format("Module({})", debug_str(v.text)); },
          [](const Signaled&) { return std::string("Signaled"); },
          [](const InitFailed&) { return std::string("InitFailed"); },
          [](const MsgBus& v) { return fmt::format("MsgBus({})", debug_str(v.text)); },
          [](const Encoding& v) { return fmt::format("Encoding({})", debug_str(v.text)); },
      },
      kind_);
}

}  // namespace vorn::live
