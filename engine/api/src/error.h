// The error of the service-query layer: database failures, the caller's bad requests,
// local I/O and general errors with a cause chain.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/error.h"

namespace vorn::api {

enum class ErrorKind : uint8_t { Db, BadRequest, Io, NotFound, Forbidden, Other };

class Error : public vorn::Error {
 public:
  static Error db(const db::ChError& e);
  static Error bad_request(std::string text);
  static Error io(const IoError& e);
  static Error not_found();
  static Error forbidden(std::string text);
  // A general error (with its causes); the text is its whole chain.
  static Error other(const vorn::Error& e);
  static Error other(std::string message) { return other(vorn::Error(std::move(message))); }

  ErrorKind kind() const { return kind_; }
  // "Db(...)", "BadRequest(\"…\")", "NotFound", ...
  std::string debug() const;
  // The underlying error (Db: the client's, Io: the I/O error, Other: the general error);
  // none for the others.
  const std::exception_ptr& source() const { return cause(); }

 private:
  Error(ErrorKind kind, std::string text, std::exception_ptr source, std::string payload_debug)
      : vorn::Error(std::move(text), std::move(source)), kind_(kind), payload_debug_(std::move(payload_debug)) {}
  ErrorKind kind_;
  std::string payload_debug_;
};

// The general error's own message, then each cause's, outermost first, joined by ": ".
std::string format_error_chain(const vorn::Error& e);

// The debug form of a client error: the kind alone for a time-out, else Kind("text").
std::string ch_error_debug(const db::ChError& e);

}  // namespace vorn::api
