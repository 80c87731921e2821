/*
 * Builds the library's errors and prints them in debug form. Each factory formats the full display
 * text first, then stores the raw pieces in their own fields, so a caller can read either the
 * sentence or its parts. `append_debug` works from those fields and does not parse the text back.
 */
#include "yaml/error.h"

#include <fmt/format.h>

#include "base/fmt_util.h"

namespace vorn::yaml {

Error Error::syntax(std::string message, size_t line, size_t column) {
  Error e(ErrorKind::Syntax, fmt::format("Syntax error at line {}, column {}: {}", line, column, message));
  // Moved only after the display text was formatted from it; the other way round the text could
  // lose the message.
  e.detail_ = std::move(message);
  e.line_ = line;
  e.column_ = column;
  return e;
}

Error Error::unexpected_eof(std::string context) {
  Error e(ErrorKind::UnexpectedEof, fmt::format("Unexpected end of input while parsing {}", context));
  e.detail_ = std::move(context);
  return e;
}

Error Error::unsupported(std::string feature) {
  Error e(ErrorKind::Unsupported, fmt::format("Unsupported YAML feature: {}", feature));
  e.detail_ = std::move(feature);
  return e;
}

Error Error::invalid_value(std::string message) {
  Error e(ErrorKind::InvalidValue, fmt::format("Invalid value: {}", message));
  e.detail_ = std::move(message);
  return e;
}

Error Error::serialization(std::string message) {
  Error e(ErrorKind::Serialization, fmt::format("Serialization error: {}", message));
  e.detail_ = std::move(message);
  return e;
}

Error Error::in_file(std::filesystem::path path, const Error& source) {
  // The text already holds the source's text, so the source is not chained as a cause too:
  // "{:#}" would print it twice.
  Error e(ErrorKind::InFile, fmt::format("{}: {}", path.string(), source.message()));
  e.path_ = std::move(path);
  // A copy on the heap, so the inner error outlives the one the caller caught; copies of this
  // error share it.
  e.source_ = std::make_shared<const Error>(source);
  return e;
}

// Variants with one text field break out to the shared ending below; Syntax and InFile have more
// fields and return early.
void append_debug(std::string& out, const Error& e) {
  switch (e.kind()) {
    case ErrorKind::Syntax:
      out += "Syntax { message: ";
      append_debug_str(out, e.detail());
      fmt::format_to(std::back_inserter(out), ", line: {}, column: {} }}", e.line(), e.column());
      return;
    case ErrorKind::UnexpectedEof:
      out += "UnexpectedEof { context: ";
      break;
    case ErrorKind::Unsupported:
      out += "Unsupported { feature: ";
      break;
    case ErrorKind::InvalidValue:
      out += "InvalidValue { message: ";
      break;
    case ErrorKind::Serialization:
      out += "Serialization { message: ";
      break;
    case ErrorKind::InFile:
      out += "InFile { path: ";
      append_debug_str(out, e.path().string());
      out += ", source: ";
      // Recurses, so a file error around a syntax error prints as InFile { path: "a", source:
      // Syntax { ... } }.
      append_debug(out, *e.source());
      out += " }";
      return;
  }
  append_debug_str(out, e.detail());
  out += " }";
}

}  // namespace vorn::yaml
