// Encodings of strings (borrowed and owned) and file-system paths: the session's string
// form, mark 2 + u32 length + UTF-8 bytes the first time a string storage is written, then
// mark 1 + u32 string id (session.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "graph_serde/core/graph_serde.h"

namespace vorn::graph_serde {

namespace detail {
[[noreturn]] void fail_not_str(const LogicalType& stored);

inline std::string_view read_str_value(DeserializeSession& session, Source& source, const LogicalType& stored);
}  // namespace detail

// A borrowed string; decoded views point into the session's arena.
template <>
struct GraphSerde<std::string_view> {
  static const LogicalType* build_type(Schema& schema) { return schema.leak(LogicalType::of(Kind::Str)); }
  static void serialize(std::string_view v, SerializeSession& session, serialize::Sink& sink) {
    session.write_str(sink, v);
  }
  static std::string_view deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    return detail::read_str_value(session, source, stored);
  }
  static std::optional<std::string_view> try_default() { return std::string_view(); }
};

template <>
struct GraphSerde<std::string> {
  static const LogicalType* build_type(Schema& schema) { return schema.leak(LogicalType::of(Kind::Str)); }
  static void serialize(const std::string& v, SerializeSession& session, serialize::Sink& sink) {
    session.write_str(sink, v);
  }
  static std::string deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    return std::string(detail::read_str_value(session, source, stored));
  }
  static std::optional<std::string> try_default() { return std::string(); }
};

// A path's bytes need not be UTF-8: such a path is written converted (each invalid sequence
// replaced by U+FFFD), inline and outside the string cache, so it reads back changed.
template <>
struct GraphSerde<std::filesystem::path> {
  static const LogicalType* build_type(Schema& schema) { return schema.leak(LogicalType::of(Kind::Str)); }
  static void serialize(const std::filesystem::path& v, SerializeSession& session, serialize::Sink& sink);
  static std::filesystem::path deserialize(DeserializeSession& session, Source& source, const LogicalType& stored) {
    return std::filesystem::path(std::string(detail::read_str_value(session, source, stored)));
  }
  static std::optional<std::filesystem::path> try_default() { return std::filesystem::path(); }
};

inline std::string_view detail::read_str_value(DeserializeSession& session, Source& source,
                                               const LogicalType& stored) {
  if (stored.kind != Kind::Str) [[unlikely]] {
    if (auto w = decode_wrapped<std::string_view>(session, source, stored)) return *w;
    fail_not_str(stored);
  }
  return session.read_str(source);
}

}  // namespace vorn::graph_serde
