/*
 * Builds a symbol's list of alias targets and converts symbols to and from the stored graph form.
 * Both add methods drop duplicates by address before calling push_alias_target, which appends
 * without checking. Decoding takes the same path, so a decoded symbol holds each target once. The
 * field order set in build_type must be matched by serialize and by the decoder's switch.
 */
#include "pgraph/scope.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace vorn::pgraph {

SymbolCore& SymbolCore::create(StableAlloc& arena, std::string_view name) {
  return arena.alloc(SymbolCore(arena, arena.intern_str(name)));
}

void SymbolCore::add_alias_target(SymbolCore* target) {
  for (size_t i = 0; i < len_; ++i)
    if (alias_target(i) == target) return;
  push_alias_target(target);
}

void SymbolCore::add_alias_targets(std::span<SymbolCore* const> targets) {
  constexpr size_t kScanLimit = 16;
  // The limit counts held and new targets together: 10 held plus 6 new are still scanned one by
  // one, 10 plus 7 go through the set.
  if (len_ + targets.size() <= kScanLimit) {
    for (SymbolCore* t : targets) add_alias_target(t);
    return;
  }
  std::unordered_set<const SymbolCore*> seen;
  seen.reserve(len_ + targets.size());
  for (size_t i = 0; i < len_; ++i) seen.insert(alias_target(i));
  for (SymbolCore* t : targets)
    if (seen.insert(t).second) push_alias_target(t);
}

void SymbolCore::push_alias_target(SymbolCore* target) {
  if (len_ == 0) {
    first_ = target;
    len_ = 1;
    return;
  }
  const uint32_t extra = len_ - 1;
  // The first target sits inline, so more_ holds len_ - 1 entries. The second target finds extra 0
  // and capacity 0 and allocates 2 slots; the fourth finds both at 2 and grows to 4.
  if (extra == more_cap_) {
    const uint32_t cap = more_cap_ == 0 ? 2 : more_cap_ * 2;
    auto** grown = static_cast<SymbolCore**>(arena_->alloc_layout(cap * sizeof(SymbolCore*), alignof(SymbolCore*)));
    if (extra != 0) std::memcpy(grown, more_, extra * sizeof(SymbolCore*));
    more_ = grown;
    more_cap_ = cap;
  }
  more_[extra] = target;
  ++len_;
}

}  // namespace vorn::pgraph

namespace vorn::graph_serde {

using pgraph::SymbolCore;
using AliasList = std::vector<SymbolCore*>;

const LogicalType* GraphSerde<SymbolCore>::build_type(Schema& schema) {
  return schema.build_named(type_name, [](Schema& s) {
    std::vector<Field> fields;
    fields.push_back(Field{"name", {}, GraphSerde<std::string_view>::build_type(s), std::nullopt});
    fields.push_back(Field{"flags", {}, GraphSerde<uint16_t>::build_type(s), std::nullopt});
    fields.push_back(Field{"alias_targets", {}, GraphSerde<AliasList>::build_type(s), std::nullopt});
    return NamedBody::structure(std::move(fields));
  });
}

void GraphSerde<SymbolCore>::serialize(const SymbolCore& v, SerializeSession& session, serialize::Sink& sink) {
  GraphSerde<std::string_view>::serialize(v.name, session, sink);
  GraphSerde<uint16_t>::serialize(v.flags, session, sink);
  session.write_usize(sink, v.alias_count());
  for (SymbolCore* t : v.alias_targets()) write_shared(t, session, sink);
}

SymbolCore GraphSerde<SymbolCore>::deserialize(DeserializeSession& session, Source& source,
                                              const LogicalType& stored) {
  if (stored.kind != Kind::Struct) [[unlikely]] {
    if (auto w = decode_wrapped<SymbolCore>(session, source, stored)) return *w;
    detail::fail_not_struct(stored, type_name);
  }
  DeserializeSession::DepthGuard guard(session);
  std::string_view name;
  uint16_t flags = 0;
  AliasList targets;
  for (const Field& f : stored.fields) {
    // The index is the field's position in build_type: 0 name, 1 flags, 2 alias_targets. A stored
    // field without one falls to the default case, which must still read past its bytes so that
    // the next field starts in the right place. Absent fields keep the empty or zero values above.
    switch (f.target_index.value_or(UINT32_MAX)) {
      case 0: name = GraphSerde<std::string_view>::deserialize(session, source, *f.type); break;
      case 1: flags = GraphSerde<uint16_t>::deserialize(session, source, *f.type); break;
      case 2: targets = GraphSerde<AliasList>::deserialize(session, source, *f.type); break;
      default: f.type->skip_decode(session, source); break;
    }
  }
  SymbolCore s(session.arena(), name);
  s.flags = flags;
  s.add_alias_targets(targets);
  return s;
}

}  // namespace vorn::graph_serde
