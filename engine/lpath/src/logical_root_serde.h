// Stored form of logical roots (graph format) and message form of logical paths (binary
// message encoding).
//
// Stored: the enum "LogicalRoot" with discriminants 0 External(str), 2 ProjectUri(str),
// 3 Named, 4 ProjectPath(str); a `LogicalRootRef` is a shared reference to it, keyed by the
// interned root. Decoded roots are interned in the process registry, so roots read from a
// baseline are the same references as the checkout's own.
//
// Message: a LogicalPathBuf is the root's variant index as a varint (0 External,
// 1 ProjectUri, 2 Named, 3 ProjectPath), its path or URI as a string (nothing for Named),
// then the relative path as a string.
#pragma once

#include <optional>
#include <string_view>

#include "base/msg_codec.h"
#include "graph_serde/core/graph_serde.h"
#include "lpath/logical_path.h"
#include "lpath/logical_root.h"

namespace vorn::graph_serde {

template <>
struct GraphSerde<lpath::LogicalRoot> {
  static constexpr std::string_view type_name = "LogicalRoot";
  static const LogicalType* build_type(Schema& schema);
  static void serialize(const lpath::LogicalRoot& v, SerializeSession& session, serialize::Sink& sink);
  // The root as stored; not interned.
  static lpath::LogicalRoot deserialize(DeserializeSession& session, Source& source, const LogicalType& stored);
  static std::optional<lpath::LogicalRoot> try_default() { return std::nullopt; }
};

template <>
struct GraphSerde<lpath::LogicalRootRef> {
  static const LogicalType* build_type(Schema& schema);
  static void serialize(const lpath::LogicalRootRef& v, SerializeSession& session, serialize::Sink& sink);
  // Reads a shared or plain stored root and interns it (the registry must exist).
  static lpath::LogicalRootRef deserialize(DeserializeSession& session, Source& source, const LogicalType& stored);
  static std::optional<lpath::LogicalRootRef> try_default() { return std::nullopt; }
};

namespace lpath_detail {
// The decoder of shared roots: registers the interned root under the next object id.
const GraphSerdeMeta& logical_root_meta();
}  // namespace lpath_detail

}  // namespace vorn::graph_serde

namespace vorn::lpath {

// Fails (IoError, InvalidData) for a root path or relative path that is not UTF-8.
void encode(MsgWriter& w, const LogicalPathBuf& p);
// Interns the root (the registry must exist) before reading the relative path.
void decode(MsgReader& r, LogicalPathBuf& p);

}  // namespace vorn::lpath
