// Tokenizes and parses arbitrary bytes: every input either parses or fails with yaml::Error
// (anything else escapes and is reported), and parsing is deterministic. What parses is also
// read as a project file; what reads is written, and the written text must read back to the
// same record and write to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "../tests/test_records.h"
#include "yaml/deserializer.h"
#include "yaml/parser.h"
#include "yaml/serializer.h"
#include "yaml/tokenizer.h"

namespace {

using vorn::yaml::testing::VornConfig;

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

// Reads `text` as the file reader does (value, metadata, learned key order); throws yaml::Error.
VornConfig read_config(std::string_view text, vorn::yaml::Metadata& metadata) {
  auto order = std::make_shared<vorn::yaml::FieldOrder>();
  VornConfig config = vorn::yaml::Deserializer(vorn::yaml::Parser::parse(text, metadata), order).read<VornConfig>();
  metadata.field_order = std::move(*order);
  metadata.field_order.finalize();
  return config;
}

std::string write_config(const VornConfig& config, const vorn::yaml::Metadata& metadata) {
  std::string out;
  vorn::yaml::Serializer(out, metadata).serialize_value(config);
  return out;
}

void write_then_read(std::string_view text) {
  vorn::yaml::Metadata metadata;
  VornConfig config;
  std::string written;
  try {
    config = read_config(text, metadata);
    written = write_config(config, metadata);
  } catch (const vorn::yaml::Error&) {
    return;  // not a project file, or metadata the writer reports
  }
  // From here on every failure is ours: the writer's text must read back.
  try {
    vorn::yaml::Metadata again;
    const VornConfig back = read_config(written, again);
    if (!(back == config)) std::abort();
    if (write_config(back, again) != written) std::abort();
  } catch (const vorn::yaml::Error&) {
    std::abort();
  }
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
  if (first.ok) write_then_read(text);
  return 0;
}
