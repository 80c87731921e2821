// The error of the scheduler and of the code that opens the scheduler's connections.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace vorn::scheduler {

enum class ErrorCode : uint8_t { Io, MasterDown, Other, Signaled, WorkersFailed, Encoding, MsgBus };

// "Io", "MasterDown", ...
std::string_view error_code_name(ErrorCode code);

// The message is the whole display text (a wrapped error's text and causes included), so
// "{}" and "{:#}" print the same; `source` is the underlying error, where there is one.
class Error : public CodedError<ErrorCode> {
 public:
  // "Io error when {when}: {source}".
  static Error io(const IoError& source, std::string_view when);
  // "Master is down when {when}".
  static Error master_down(std::string_view when);
  // A general error: its text followed by its causes (call inside a catch block for the
  // current exception, or pass the error).
  template <class E>
    requires std::is_base_of_v<vorn::Error, E>
  static Error other(const E& e) {
    return Error(ErrorCode::Other, e.chain(), std::make_exception_ptr(e));
  }
  static Error other(std::exception_ptr e = std::current_exception());
  static Error other(std::string text) { return other(vorn::Error(std::move(text))); }
  static Error signaled();
  // "All workers failed to initialize: {error}".
  static Error workers_failed(std::string error);
  // "Encoding error: {}" with the codec's own text.
  template <class E>
    requires std::is_base_of_v<vorn::Error, E>
  static Error encoding(const E& e) {
    return Error(ErrorCode::Encoding, "Encoding error: " + e.chain(), std::make_exception_ptr(e));
  }
  // "MsgBus error: {}" with the transport error's text.
  template <class E>
    requires std::is_base_of_v<vorn::Error, E>
  static Error msg_bus(const E& e) {
    return Error(ErrorCode::MsgBus, "MsgBus error: " + e.chain(), std::make_exception_ptr(e));
  }

  const std::exception_ptr& source() const { return source_; }
  // WorkersFailed: the first failure's text.
  const std::string& detail() const { return detail_; }
  std::string_view when() const { return when_; }

  // Debug form: the variant name, with the fields of Io, MasterDown and WorkersFailed and
  // the inner value of the wrapping variants.
  std::string debug() const;

 private:
  Error(ErrorCode code, std::string message, std::exception_ptr source = nullptr)
      : CodedError(code, std::move(message)), source_(std::move(source)) {}

  std::exception_ptr source_;
  std::string detail_;
  std::string_view when_;
};

}  // namespace vorn::scheduler
