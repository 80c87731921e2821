// The one error of the configuration YAML library: six variants, each with its fixed text.
//
//   Syntax         "Syntax error at line {}, column {}: {}"      malformed input at a position
//   UnexpectedEof  "Unexpected end of input while parsing {}"     input ended inside a construct
//   Unsupported    "Unsupported YAML feature: {}"                 tags, anchors, aliases
//   InvalidValue   "Invalid value: {}"                            a value of the wrong kind
//   Serialization  "Serialization error: {}"                      record-level and I/O failures
//   InFile         "{}: {}"                                       a failure while reading a file
//
// Lines count from 1, columns count characters (not bytes) from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace vorn::yaml {

enum class ErrorKind : uint8_t { Syntax, UnexpectedEof, Unsupported, InvalidValue, Serialization, InFile };

class Error : public CodedError<ErrorKind> {
 public:
  static Error syntax(std::string message, size_t line, size_t column);
  static Error unexpected_eof(std::string context);
  static Error unsupported(std::string feature);
  static Error invalid_value(std::string message);
  static Error serialization(std::string message);
  // The source is kept typed (`source()`); its text is already part of this error's text,
  // so it is not a cause in the error chain.
  static Error in_file(std::filesystem::path path, const Error& source);

  ErrorKind kind() const noexcept { return code(); }
  // The variant's text field: `message` of Syntax, InvalidValue and Serialization, `context`
  // of UnexpectedEof, `feature` of Unsupported; empty for InFile.
  const std::string& detail() const noexcept { return detail_; }
  size_t line() const noexcept { return line_; }
  size_t column() const noexcept { return column_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // The inner error of InFile; null for every other variant.
  const Error* source() const noexcept { return source_.get(); }

 private:
  Error(ErrorKind kind, std::string display, std::exception_ptr cause = nullptr)
      : CodedError(kind, std::move(display), std::move(cause)) {}

  std::string detail_;
  size_t line_ = 0;
  size_t column_ = 0;
  std::filesystem::path path_;
  std::shared_ptr<const Error> source_;
};

// The structured debug form (`vorn::debug(e)`): the variant name and its fields, e.g.
// Syntax { message: "x", line: 1, column: 0 }.
void append_debug(std::string& out, const Error& e);

}  // namespace vorn::yaml
