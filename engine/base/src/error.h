// The engine's one form of recoverable error, and the fatal check for broken invariants.
//
// Recoverable failures are thrown as `vorn::Error` (or a subclass carrying a component's
// error code). Each error has its own fixed text and, optionally, the error that caused it;
// callers add context by wrapping (`Error::wrap`), never by editing the text. Formatting with
// fmt: "{}" prints the error's own text, "{:#}" the text followed by every cause, joined by ": ".
//
// Broken invariants are not errors: `fatal` prints the fixed text and aborts. Data from
// outside the process (files, frames, blobs, settings) must never reach a fatal check.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace vorn {

class Error : public std::exception {
 public:
  explicit Error(std::string message, std::exception_ptr cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  // Wraps the exception being handled (call inside a catch block) under a context text.
  static Error wrap(std::string context) { return Error(std::move(context), std::current_exception()); }

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

  // The "{:#}" form: this text and every cause's, joined by ": ".
  std::string chain() const;

 private:
  std::string message_;
  std::exception_ptr cause_;
};

// An error of one component: its code from the component's closed enumeration plus the text.
template <class Code>
class CodedError : public Error {
 public:
  CodedError(Code code, std::string message, std::exception_ptr cause = nullptr)
      : Error(std::move(message), std::move(cause)), code_(code) {}
  Code code() const noexcept { return code_; }

 private:
  Code code_;
};

// Kinds of I/O-style errors (file, socket and stored-format failures).
enum class IoErrorKind : uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Unsupported,
  TimedOut,
  Interrupted,
  WouldBlock,
  BrokenPipe,
  ConnectionRefused,
  ConnectionReset,
  OutOfMemory,
  NotConnected,
  WriteZero,
};

std::string_view io_error_kind_name(IoErrorKind kind);

using IoError = CodedError<IoErrorKind>;

// An IoError built from errno, with the system's text: "<context>: <strerror> (os error N)".
IoError io_error_from_errno(int err, std::string_view context);

// Text of any caught exception in the "{:#}" form.
std::string error_chain(const std::exception_ptr& e);

// Prints "fatal: <text>" to stderr (or runs the installed hook) and aborts. For broken
// invariants only.
[[noreturn]] void fatal(std::string_view text);

// What `fatal` does before it aborts: the tracer installs its panic report here. A hook
// must not throw. nullptr restores the default; returns the previous hook.
using FatalHook = void (*)(std::string_view text);
FatalHook set_fatal_hook(FatalHook hook);

// Always-on invariant check with a fixed text (kept in every build type).
inline void check(bool ok, std::string_view text) {
  if (!ok) [[unlikely]]
    fatal(text);
}

}  // namespace vorn

template <class T>
  requires std::is_base_of_v<vorn::Error, T>
struct fmt::formatter<T> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const vorn::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.message());
  }
};
