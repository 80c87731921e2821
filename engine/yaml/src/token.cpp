/*
 * Renders tokens as short names and debugging text for messages. debug_text starts from the kind's
 * name and adds, in parentheses, the members that carry meaning for that kind.
 */
#include "yaml/token.h"

#include <fmt/format.h>

#include "base/fmt_util.h"

namespace vorn::yaml {

std::string_view kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::DocumentStart: return "DocumentStart";
    case TokenKind::DocumentEnd: return "DocumentEnd";
    case TokenKind::MappingStart: return "MappingStart";
    case TokenKind::MappingEnd: return "MappingEnd";
    case TokenKind::SequenceStart: return "SequenceStart";
    case TokenKind::SequenceEnd: return "SequenceEnd";
    case TokenKind::MappingKey: return "MappingKey";
    case TokenKind::MappingValue: return "MappingValue";
    case TokenKind::SequenceEntry: return "SequenceEntry";
    case TokenKind::Scalar: return "Scalar";
    case TokenKind::Null: return "Null";
    case TokenKind::Comment: return "Comment";
    case TokenKind::Template: return "Template";
    case TokenKind::Newline: return "Newline";
    case TokenKind::Indent: return "Indent";
    case TokenKind::Eof: return "Eof";
  }
  // Each kind has its case above, so this is reached only by a value outside the enumeration. A
  // kind added without a case would also come out as "Eof".
  return "Eof";
}

std::string_view style_name(ScalarStyle style) {
  switch (style) {
    case ScalarStyle::Plain: return "Plain";
    case ScalarStyle::SingleQuoted: return "SingleQuoted";
    case ScalarStyle::DoubleQuoted: return "DoubleQuoted";
    case ScalarStyle::Literal: return "Literal";
    case ScalarStyle::Folded: return "Folded";
  }
  return "Plain";
}

std::string debug_text(const Token& token) {
  std::string out(kind_name(token.kind));
  switch (token.kind) {
    case TokenKind::Scalar:
      out += '(';
      out += style_name(token.style);
      out += ", ";
      append_debug_str(out, token.text);
      out += ')';
      break;
    case TokenKind::Comment:
    case TokenKind::Template:
      out += '(';
      append_debug_str(out, token.text);
      out += ')';
      break;
    case TokenKind::Indent:
      out += fmt::format("({})", token.width);
      break;
    // A Null token may hold its text as written, such as "~", but is shown as plain Null.
    default:
      break;
  }
  return out;
}

}  // namespace vorn::yaml
