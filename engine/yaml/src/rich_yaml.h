// The one entry point through which the program reads its YAML files: the typed record
// together with what a rewrite needs (comments, templates and the file's key order).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "yaml/deserializer.h"
#include "yaml/error.h"
#include "yaml/metadata.h"
#include "yaml/parser.h"
#include "yaml/record.h"

namespace vorn::yaml {

template <class T>
struct RichYaml {
  T value;
  Metadata metadata;  // its field_order holds the finalized key order of this file
};

namespace rich_yaml {

// The file's text; a failure (missing, unreadable, not UTF-8) is Serialization with the
// system's text, e.g. "No such file or directory (os error 2)".
std::string read_text(const std::filesystem::path& path);

// Reads and parses the file and reads its value as T. Every failure is InFile around the
// failing step's error.
template <Described T>
RichYaml<T> from_file(const std::filesystem::path& path) {
  try {
    const std::string text = read_text(path);
    Metadata metadata;
    auto field_order = std::make_shared<FieldOrder>();
    Value value = Parser::parse(text, metadata);
    T record = Deserializer(std::move(value), field_order).template read<T>();
    metadata.field_order = std::move(*field_order);
    metadata.field_order.finalize();
    return RichYaml<T>{std::move(record), std::move(metadata)};
  } catch (const Error& e) {
    throw Error::in_file(path, e);
  }
}

}  // namespace rich_yaml

}  // namespace vorn::yaml
