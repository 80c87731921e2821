/*
 * Gives each kind of session error its message text. The constructor has describe() visit the
 * variant, passes the text to the base Error and keeps the kind for callers to inspect.
 */
#include "live/error.h"

#include <cstring>

#include <fmt/format.h>

namespace vorn::live {
namespace {

// Merges the lambdas' call operators into one overload set, so std::visit picks by type and an
// alternative without a lambda does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // clang 14 does not deduce aggregates

std::string describe(const SessionErrorKind& kind) {
  return std::visit(
      Overload{
          [](const IoVariant& v) { return fmt::format("I/O error in {}: {}", v.when, v.source.message()); },
          [](const MasterDown& v) { return fmt::format("Master is Down when {}", v.when); },
          [](const ErrnoVariant& v) {
            // Null for a number the C library does not know.
            const char* name = strerrordesc_np(v.errno_value);
            return fmt::format("Error in {}: {}", v.when, name ? name : "unknown error");
          },
          [](const PyVariant& v) { return fmt::format("Python error in {}: {}", v.when, v.message); },
          [](const Generic& v) { return v.error.chain(); },
          [](const ModuleVariant& v) { return fmt::format("Module error: {}", v.text); },
          [](const Signaled&) { return std::string("Process was killed"); },
          [](const InitFailed&) { return std::string("Process was killed"); },
          [](const MsgDecode& v) { return v.text; },
          [](const MsgBus& v) { return v.text; },
      },
      kind);
}

}  // namespace

// The base is initialised before kind_, so describe() reads kind before it is moved from.
SessionError::SessionError(SessionErrorKind kind) : Error(describe(kind)), kind_(std::move(kind)) {}

}  // namespace vorn::live
