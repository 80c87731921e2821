// Test helper of the differential test: reads documents from stdin, separated by NUL bytes,
// and prints one JSON line per document: {"ok": <value>} or {"error": "<text>"}.
//
// Values: null, true/false, integers as JSON numbers, floats as {"float": "<C99 hex>"} (exact,
// and NaN and infinities survive), strings, sequences as arrays and mappings as
// {"map": [[key, value], ...]} in file order.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "yaml/error.h"
#include "yaml/parser.h"
#include "yaml/value.h"

namespace {

using vorn::yaml::Value;

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{:04x}", b);
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_json(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::Int: out += fmt::format("{}", v.as_int()); return;
    case Value::Kind::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%a", v.as_float());
      out += R"({"float": ")";
      out += buf;
      out += "\"}";
      return;
    }
    case Value::Kind::String: append_json_string(out, v.as_string()); return;
    case Value::Kind::Sequence: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_sequence()) {
        if (!first) out += ", ";
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::Mapping: {
      out += R"({"map": [)";
      bool first = true;
      for (const auto& [key, value] : v.as_mapping()) {
        if (!first) out += ", ";
        first = false;
        out += '[';
        append_json_string(out, key);
        out += ", ";
        append_json(out, value);
        out += ']';
      }
      out += "]}";
      return;
    }
  }
}

}  // namespace

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string_view rest(input);
  std::string out;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view doc = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    vorn::yaml::Metadata metadata;
    try {
      const Value value = vorn::yaml::Parser::parse(doc, metadata);
      out += R"({"ok": )";
      append_json(out, value);
      out += "}\n";
    } catch (const vorn::yaml::Error& e) {
      out += R"({"error": )";
      append_json_string(out, e.message());
      out += "}\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
