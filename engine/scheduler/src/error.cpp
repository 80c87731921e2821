/*
 * Builds the scheduler's errors, each with its full display text fixed at construction, and
 * renders their debug form from the parts kept beside that text.
 */
#include "scheduler/error.h"

#include <fmt/format.h>

namespace vorn::scheduler {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::Io: return "Io";
    case ErrorCode::MasterDown: return "MasterDown";
    case ErrorCode::Other: return "Other";
    case ErrorCode::Signaled: return "Signaled";
    case ErrorCode::WorkersFailed: return "WorkersFailed";
    case ErrorCode::Encoding: return "Encoding";
    case ErrorCode::MsgBus: return "MsgBus";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "Other";
}

Error Error::io(const IoError& source, std::string_view when) {
  Error e(ErrorCode::Io, fmt::format("Io error when {}: {:#}", when, source), std::make_exception_ptr(source));
  // The message holds its own copy of this text, but when_ is only a view, so the caller's string
  // must outlive the error and its copies; a literal does.
  e.when_ = when;
  return e;
}

Error Error::master_down(std::string_view when) {
  Error e(ErrorCode::MasterDown, fmt::format("Master is down when {}", when));
  e.when_ = when;
  return e;
}

Error Error::other(std::exception_ptr inner) {
  return Error(ErrorCode::Other, error_chain(inner), inner);
}

Error Error::signaled() { return Error(ErrorCode::Signaled, "Signaled"); }

Error Error::workers_failed(std::string error) {
  Error e(ErrorCode::WorkersFailed, fmt::format("All workers failed to initialize: {}", error));
  e.detail_ = std::move(error);
  return e;
}

std::string Error::debug() const {
  switch (code()) {
    case ErrorCode::Io:
      return fmt::format("Io {{ source: {:?}, when: {:?} }}", source_ ? error_chain(source_) : std::string(),
                         std::string(when_));
    case ErrorCode::MasterDown: return fmt::format("MasterDown({:?})", std::string(when_));
    case ErrorCode::WorkersFailed: return fmt::format("WorkersFailed {{ error: {:?} }}", detail_);
    case ErrorCode::Signaled: return "Signaled";
    case ErrorCode::Other:
    case ErrorCode::Encoding:
    case ErrorCode::MsgBus:
      // The source's chain is preferred because message() of an Encoding or MsgBus error already
      // starts with a prefix such as "Encoding error: ", which would repeat the variant name.
      return fmt::format("{}({:?})", error_code_name(code()), source_ ? error_chain(source_) : message());
  }
  return std::string(message());
}

}  // namespace vorn::scheduler
