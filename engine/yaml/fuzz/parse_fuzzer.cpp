// Tokenizes and parses arbitrary bytes: every input either parses or fails with yaml::Error
// (anything else escapes and is reported), and parsing is deterministic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "yaml/parser.h"
#include "yaml/tokenizer.h"

namespace {

struct Outcome {
  bool ok = false;
  std::string text;  // the value's debug form, or the error's text
  size_t tracked = 0;
};

Outcome parse_once(std::string_view text) {
  Outcome out;
  vorn::yaml::Metadata metadata;
  try {
    const vorn::yaml::Value value = vorn::yaml::Parser::parse(text, metadata);
    out.ok = true;
    vorn::yaml::append_debug(out.text, value);
    out.tracked = metadata.tracked_paths.size();
  } catch (const vorn::yaml::Error& e) {
    out.text = e.message();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto tokens = vorn::yaml::Tokenizer(text).tokenize();
    if (tokens.empty() || !tokens.back().token.is(vorn::yaml::TokenKind::Eof)) std::abort();
  } catch (const vorn::yaml::Error&) {
  }
  const Outcome first = parse_once(text);
  const Outcome second = parse_once(text);
  if (first.ok != second.ok || first.text != second.text || first.tracked != second.tracked) std::abort();
  return 0;
}
