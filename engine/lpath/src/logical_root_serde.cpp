/*
 * Writes and reads logical roots in the graph format, and logical paths in the message format.
 * Decoding in both ends in the registry's intern, so the registry must exist first and decoded
 * roots are the same objects the rest of the process uses. In the graph format a reference is a
 * mark byte followed by either the id of a root already seen in the session or the full root.
 * Writer and reader must therefore number roots in the same order.
 */
#include "lpath/logical_root_serde.h"

#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/utf8.h"
#include "graph_serde/core/record.h"
#include "graph_serde/core/string.h"

namespace vorn::lpath {

// Builds references from interned roots found in a deserialize session.
struct LogicalRootSerdeAccess {
  // The pointer must come from the registry, since references compare by address.
  static LogicalRootRef make(const LogicalRoot* root) { return LogicalRootRef(root); }
};

}  // namespace vorn::lpath

namespace vorn::graph_serde {

using lpath::LogicalRoot;
using lpath::LogicalRootRef;
using lpath::LogicalRootRegistry;
using lpath::RootTag;

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The decoded objects of the type are the interned roots themselves, which live for the
// whole process: nothing is placed in the session's arena and nothing is ever destroyed.
class LogicalRootMeta final : public GraphSerdeMeta {
 public:
  // Takes the next cache slot before reading the root, so ids follow the order in which roots
  // begin, as on the writing side. The slot stays null until the root is interned.
  void* decode(DeserializeSession& session, Source& source, const LogicalType& stored_target) const override {
    DeserializeSession::DepthGuard guard(session);
    const size_t id = session.cache(this).size();
    session.cache(this).push_back(nullptr);
    try {
      LogicalRoot root = GraphSerde<LogicalRoot>::deserialize(session, source, stored_target);
      const LogicalRoot* interned = LogicalRootRegistry::get().intern(std::move(root)).get();
      void* object = const_cast<LogicalRoot*>(interned);
      // The cache is looked up again by index, as no reference into it is kept across the nested
      // decode.
      session.cache(this)[id] = object;
      return object;
    } catch (...) {
      // Drops the reserved slot and any added after it, so a failed decode does not shift later
      // ids. The size test keeps resize from growing the cache.
      std::vector<void*>& again = session.cache(this);
      if (again.size() > id) again.resize(id);
      throw;
    }
  }
  std::string_view type_name() const override { return GraphSerde<LogicalRoot>::type_name; }
  void destroy(void*) const override {}
};

// Its address is the key of the session caches, so the schema, the writer and the reader must all
// use this one object.
constexpr LogicalRootMeta kLogicalRootMeta{};

}  // namespace

const GraphSerdeMeta& lpath_detail::logical_root_meta() { return kLogicalRootMeta; }

// The payload types listed here must match what serialize writes after the tag. Discriminants are
// given explicitly because the tags have a gap.
const LogicalType* GraphSerde<LogicalRoot>::build_type(Schema& schema) {
  return schema.build_named(type_name, [](Schema& s) {
    using Path = std::filesystem::path;
    std::vector<Variant> variants;
    variants.push_back(Variant{{GraphSerde<Path>::build_type(s)}, static_cast<uint8_t>(RootTag::External)});
    variants.push_back(Variant{{GraphSerde<std::string>::build_type(s)}, static_cast<uint8_t>(RootTag::ProjectUri)});
    variants.push_back(Variant{{}, static_cast<uint8_t>(RootTag::Named)});
    variants.push_back(Variant{{GraphSerde<Path>::build_type(s)}, static_cast<uint8_t>(RootTag::ProjectPath)});
    return NamedBody::enumeration(std::move(variants));
  });
}

// Writes the tag, not the variant index: a ProjectUri is stored as 2 although its index is 1.
// Named is the tag alone.
void GraphSerde<LogicalRoot>::serialize(const LogicalRoot& v, SerializeSession& session, serialize::Sink& sink) {
  session.write_byte(sink, static_cast<uint8_t>(v.tag()));
  std::visit(Overloaded{
                 [&](const LogicalRoot::External& e) { GraphSerde<std::filesystem::path>::serialize(e.path, session, sink); },
                 [&](const LogicalRoot::ProjectUri& u) { GraphSerde<std::string>::serialize(u.uri, session, sink); },
                 [&](const LogicalRoot::Named&) {},
                 [&](const LogicalRoot::ProjectPath& p) {
                   GraphSerde<std::filesystem::path>::serialize(p.path, session, sink);
                 },
             },
             v.value());
}

LogicalRoot GraphSerde<LogicalRoot>::deserialize(DeserializeSession& session, Source& source,
                                                 const LogicalType& stored) {
  // Each variant takes its first stored payload value (an empty path or text when the stored
  // variant has none); further payload values are skipped.
  using Path = std::filesystem::path;
  return decode_enum<LogicalRoot>(
      session, source, stored, type_name, [](uint8_t d, EnumPayload& payload) -> std::optional<LogicalRoot> {
        switch (static_cast<RootTag>(d)) {
          case RootTag::External: return LogicalRoot::external(payload.read<Path>());
          case RootTag::ProjectUri: return LogicalRoot::project_uri(payload.read<std::string>());
          case RootTag::Named: return LogicalRoot::named();
          case RootTag::ProjectPath: return LogicalRoot::project_path(payload.read<Path>());
        }
        // A byte that is no RootTag, such as 1, matches no case and ends here without a root.
        return std::nullopt;
      });
}

const LogicalType* GraphSerde<LogicalRootRef>::build_type(Schema& schema) {
  return schema.build_shared_ref(GraphSerde<LogicalRoot>::build_type(schema), &kLogicalRootMeta);
}

// Writing roots A, B, A in one session gives mark 2 with A, mark 2 with B, then mark 1 with A's
// id.
void GraphSerde<LogicalRootRef>::serialize(const LogicalRootRef& v, SerializeSession& session,
                                           serialize::Sink& sink) {
  check(v.get() != nullptr, "LogicalRootRef assigned before it is written");
  ObjCache& cache = session.get_cache(&kLogicalRootMeta);
  if (std::optional<uint64_t> id = cache.get(v.get())) {
    session.write_byte(sink, 1);
    session.write_usize(sink, *id);
    return;
  }
  // Registered before the body is written, matching the reader, which reserves its slot before
  // reading the body.
  cache.insert_next(v.get());
  session.write_byte(sink, 2);
  GraphSerde<LogicalRoot>::serialize(*v, session, sink);
}

LogicalRootRef GraphSerde<LogicalRootRef>::deserialize(DeserializeSession& session, Source& source,
                                                       const LogicalType& stored) {
  // Data stored as a plain root has no mark byte and takes no cache slot, but the result is
  // interned all the same.
  if (stored.kind != Kind::SharedRef) {
    LogicalRoot root = GraphSerde<LogicalRoot>::deserialize(session, source, stored);
    return LogicalRootRegistry::get().intern(std::move(root));
  }
  const uint8_t mark = session.read_byte(source);
  if (mark == 1) {
    const uint64_t id = session.read_usize(source);
    if (void* obj = session.cached(&kLogicalRootMeta, id))
      return lpath::LogicalRootSerdeAccess::make(static_cast<const LogicalRoot*>(obj));
    detail::fail_not_cached(GraphSerde<LogicalRoot>::type_name, id);
  }
  // Only 1 and 2 are valid marks, so anything else fails before a root is read.
  if (mark != 2) detail::fail_shared_mark(mark);
  return lpath::LogicalRootSerdeAccess::make(
      static_cast<const LogicalRoot*>(kLogicalRootMeta.decode(session, source, *stored.inner)));
}

}  // namespace vorn::graph_serde

namespace vorn::lpath {

namespace {
[[noreturn]] void fail_not_utf8() { throw IoError(IoErrorKind::InvalidData, "path contains invalid UTF-8 characters"); }
}  // namespace

// Writes the variant index, the root's text unless it is Named, then the relative path. The
// payload is a view into the interned root, so nothing is copied before the checks.
void encode(MsgWriter& w, const LogicalPathBuf& p) {
  const LogicalRoot::Value& v = p.root->value();
  std::string_view payload;
  if (auto* e = std::get_if<LogicalRoot::External>(&v)) payload = e->path.native();
  if (auto* u = std::get_if<LogicalRoot::ProjectUri>(&v)) payload = u->uri;
  if (auto* pp = std::get_if<LogicalRoot::ProjectPath>(&v)) payload = pp->path.native();
  // Checked before anything is written, so a failed encode leaves the writer as it was.
  if (!utf8_valid(payload) || !utf8_valid(p.rel_path.native())) fail_not_utf8();
  // This is the variant index, not the tag: a ProjectUri is 1 here but 2 in the graph format.
  // Reordering the variant would change the message format.
  w.put_variant_index(static_cast<uint32_t>(v.index()));
  if (!std::holds_alternative<LogicalRoot::Named>(v)) w.put_str(payload);
  w.put_str(p.rel_path.native());
}

// Reads the fields in the order encode wrote them. Index 3, ProjectPath, is handled by the default
// branch.
void decode(MsgReader& r, LogicalPathBuf& p) {
  const uint32_t index = r.get_variant_index(std::variant_size_v<LogicalRoot::Value>);
  std::optional<LogicalRoot> root;
  switch (index) {
    case 0: root = LogicalRoot::external(std::filesystem::path(r.get_str())); break;
    case 1: root = LogicalRoot::project_uri(r.get_str()); break;
    case 2: root = LogicalRoot::named(); break;
    default: root = LogicalRoot::project_path(std::filesystem::path(r.get_str())); break;
  }
  // Interning may normalize a URI, so the root can differ in text from the one in the message.
  p.root = LogicalRootRegistry::get().intern(std::move(*root));
  p.rel_path = std::filesystem::path(r.get_str());
}

}  // namespace vorn::lpath
