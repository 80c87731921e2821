/*
 * Builds, writes, reads and resolves the graph of type records that describes stored data. Writing
 * numbers the records from the root and emits each one with its parts given as indices. Reading
 * creates all records first, fills them from the block, checks the result, and only then lets the
 * resolver pair it with the program's own schema. The resolver leaves its findings in the decoded
 * records as field targets and decoders, which the value readers and skip_decode use later.
 */
#include "graph_serde/core/schema.h"

#include <unordered_map>

#include <fmt/format.h>

#include "base/error.h"
#include "graph_serde/core/errors.h"
#include "graph_serde/core/session.h"

namespace vorn::graph_serde {

// ---- building ----

LogicalType* Schema::new_record() { return &records_.emplace_back(); }

// Each call adds a new record, even for a shape that is already present, so two u32 fields built
// this way refer to two different addresses.
const LogicalType* Schema::leak(LogicalType value) { return &records_.emplace_back(std::move(value)); }

// Registers the record under its name before its body exists, so that a type that contains itself
// can be given this address while its parts are being built. Until finish_named runs, an enum also
// shows as a struct, but is_named() already holds for it.
LogicalType* Schema::begin_named(std::string_view name) {
  LogicalType* rec = new_record();
  rec->kind = Kind::Struct;  // completed by finish_named
  rec->name = name;
  named_.emplace(name, rec);
  return rec;
}

void Schema::finish_named(LogicalType* rec, NamedBody body) {
  rec->kind = body.kind;
  rec->fields = std::move(body.fields);
  rec->variants = std::move(body.variants);
  // In the program's own schema a field targets its own position: three fields get 0, 1 and 2.
  for (size_t i = 0; i < rec->fields.size(); ++i) rec->fields[i].target_index = static_cast<uint32_t>(i);
}

// Keeps one reference record per target. The decoder of the first call stays; a later call for the
// same target returns the existing record and ignores its argument.
const LogicalType* Schema::build_shared_ref(const LogicalType* target, const GraphSerdeMeta* decoder) {
  auto [it, inserted] = shared_refs_.try_emplace(target, nullptr);
  if (inserted) {
    it->second = new_record();
    it->second->kind = Kind::SharedRef;
    it->second->inner = target;
    it->second->decoder = decoder;
  }
  return it->second;
}

const LogicalType& Schema::root() const {
  check(root_ != nullptr, "schema root is not set");
  return *root_;
}

// ---- the schema block ----

namespace schema {

// Depth first from the root, pre-order: a record gets the next index the first time it is
// reached, then its components are visited in order.
std::vector<const LogicalType*> assign_index(const LogicalType* root,
                                             std::unordered_map<const LogicalType*, uint32_t>& index) {
  // Example: a struct with fields A and B, where A is a seq of C, is numbered struct 0, A 1, C 2,
  // B 3.
  std::vector<const LogicalType*> order;
  std::vector<const LogicalType*> stack{root};
  std::vector<const LogicalType*> children;
  while (!stack.empty()) {
    const LogicalType* t = stack.back();
    stack.pop_back();
    // A record can be pushed several times before it is popped. Only the first pop numbers it,
    // which also ends the walk on cyclic types.
    if (!index.try_emplace(t, static_cast<uint32_t>(order.size())).second) continue;
    order.push_back(t);
    children.clear();
    switch (t->kind) {
      case Kind::Seq:
      case Kind::Option:
      case Kind::Range:
      case Kind::SharedRef: children.push_back(t->inner); break;
      case Kind::Map:
        children.push_back(t->inner);
        children.push_back(t->value);
        break;
      case Kind::Struct:
        for (const Field& f : t->fields) children.push_back(f.type);
        break;
      case Kind::Enum:
        for (const Variant& v : t->variants) children.insert(children.end(), v.payload.begin(), v.payload.end());
        break;
      default: break;
    }
    // Reversed onto the stack, so the first component is numbered (and explored) first.
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  return order;
}

// The length goes first and there is no terminator; read_schema_name expects just this layout.
void write_name(SerializeSession& session, serialize::Sink& sink, std::string_view name) {
  session.write_usize(sink, name.size());
  session.write_bytes(sink, {reinterpret_cast<const uint8_t*>(name.data()), name.size()});
}

// The result is used directly as a subscript into the record table, so an index equal to the count
// is already refused.
uint32_t read_index(Source& source, uint32_t count) {
  const uint32_t index = source.read_u32();
  if (index >= count) fail("schema decode: type index {} out of range {}", index, count);
  return index;
}

std::string read_schema_name(Source& source) {
  const uint32_t len = source.read_u32();
  // The length is checked before the string is allocated, so a damaged length cannot ask for a
  // huge buffer.
  if (len > kMaxSchemaName) fail("schema decode: implausible name length {}", len);
  std::string name(len, '\0');
  source.read_exact({reinterpret_cast<uint8_t*>(name.data()), len});
  if (auto failure = utf8_failure({reinterpret_cast<const uint8_t*>(name.data()), len})) {
    throw_format_error(std::move(*failure));
  }
  return name;
}

}  // namespace schema

// Uses the same walk as write_schema, so a record's position here equals its index in the written
// block.
std::vector<const LogicalType*> Schema::numbered() const {
  std::unordered_map<const LogicalType*, uint32_t> index;
  return schema::assign_index(&root(), index);
}

void Schema::write_schema(SerializeSession& session, serialize::Sink& sink) const {
  std::unordered_map<const LogicalType*, uint32_t> index;
  // All indices are assigned before the first record is written, because a record may refer to a
  // later one or to itself.
  const std::vector<const LogicalType*> order = schema::assign_index(&root(), index);
  session.write_u32(sink, kSchemaVersion);
  session.write_usize(sink, order.size());
  // The root's index: the walk starts at the root, so it is 0 here. The reader accepts any index
  // within the count.
  session.write_u32(sink, 0);
  auto idx = [&](const LogicalType* t) { session.write_u32(sink, index.at(t)); };
  for (const LogicalType* t : order) {
    session.write_byte(sink, static_cast<uint8_t>(t->kind));
    switch (t->kind) {
      case Kind::Uint: session.write_byte(sink, t->width); break;
      case Kind::Bytes: {
        uint8_t le[8];
        // Lowest byte first: a length of 20 is written as hex 14 followed by seven zero bytes.
        for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(t->len >> (8 * i));
        session.write_bytes(sink, le);
        break;
      }
      case Kind::Seq:
      case Kind::Option:
      case Kind::Range:
      case Kind::SharedRef: idx(t->inner); break;
      case Kind::Map:
        idx(t->inner);
        idx(t->value);
        break;
      case Kind::Struct:
        schema::write_name(session, sink, t->name);
        session.write_usize(sink, t->fields.size());
        // Only name and type are stored. Aliases belong to the program's schema, and targets are
        // worked out anew by the resolver.
        for (const Field& f : t->fields) {
          schema::write_name(session, sink, f.name);
          idx(f.type);
        }
        break;
      case Kind::Enum:
        schema::write_name(session, sink, t->name);
        session.write_usize(sink, t->variants.size());
        for (const Variant& v : t->variants) {
          session.write_byte(sink, v.discriminant);
          session.write_usize(sink, v.payload.size());
          for (const LogicalType* p : v.payload) idx(p);
        }
        break;
      // The remaining kinds have no parameters, so the tag byte is their whole record.
      default: break;
    }
  }
}

namespace {

// A struct or range reads no byte of its own: one that holds itself through such types alone
// describes no finite value, and skipping a value of it would nest to the depth limit without
// reading the stream (a deep stack's worth of frames, for a few bytes of stored data).
void refuse_types_holding_themselves(const std::vector<LogicalType*>& recs) {
  // A record not seen yet reads as 0, since operator[] value-initialises the entry.
  std::unordered_map<const LogicalType*, uint8_t> state;  // 1 on the current path, 2 done
  std::vector<std::pair<const LogicalType*, size_t>> path;
  // Only structs and ranges pass the search on. The other composite kinds read a count, mark or
  // discriminant first, so a cycle through them consumes input. A range holds two values of one
  // type, but following that type once is enough.
  auto parts = [](const LogicalType* t) -> size_t {
    if (t->kind == Kind::Struct) return t->fields.size();
    return t->kind == Kind::Range ? 1 : 0;
  };
  auto part = [](const LogicalType* t, size_t i) { return t->kind == Kind::Struct ? t->fields[i].type : t->inner; };
  for (const LogicalType* start : recs) {
    // Starting from every record also covers those the root does not reach.
    if (state[start] != 0) continue;
    state[start] = 1;
    path.emplace_back(start, 0);
    while (!path.empty()) {
      auto& [t, next] = path.back();
      if (next == parts(t)) {
        // Marked before the pop, because t refers into the path entry that the pop destroys.
        state[t] = 2;
        path.pop_back();
        continue;
      }
      // The position is advanced before the push below, which may move the path's storage and
      // leave t and next dangling; neither is used after it.
      const LogicalType* child = part(t, next++);
      uint8_t& seen = state[child];
      // A struct A with a field of range of A comes back to A while A is still on the path, and
      // fails. With an option of A instead the search stops at the option, whose mark byte can end
      // the value.
      if (seen == 1) fail("schema decode: type {} holds itself with no byte between", child->describe());
      if (seen == 0) {
        seen = 1;
        path.emplace_back(child, 0);
      }
    }
  }
}

}  // namespace

// Fails on the first inconsistency and returns a schema already resolved against the predefined
// one. The predefined schema must have its root set, and the decoders taken from it are kept as
// plain pointers.
Schema Schema::read(const Schema& predefined, Source& source) {
  const uint32_t version = source.read_u32();
  if (version != kSchemaVersion) {
    throw IoError(IoErrorKind::Unsupported, fmt::format("schema decode: unsupported version {:#010x}, expected {:#010x}",
                                                        version, kSchemaVersion));
  }
  const uint32_t n = source.read_u32();
  // Zero is refused because there would be no root. The upper limit is applied before the table of
  // n records is allocated.
  if (n == 0 || n > kMaxSchemaTypes) fail("schema decode: implausible type count {}", n);
  source.reserve(n);
  const uint32_t root_index = source.read_u32();
  if (root_index >= n) fail("schema decode: type index {} out of range {}", root_index, n);

  Schema decoded;
  std::vector<LogicalType*> recs(n);
  // Every record exists before the first is filled, so an index may point forward, backward or to
  // the record itself.
  for (auto& r : recs) r = decoded.new_record();
  // The string is kept in names_, and the record's name is only a view of it.
  auto name = [&] { return std::string_view(decoded.names_.emplace_back(schema::read_schema_name(source))); };
  auto index = [&] { return recs[schema::read_index(source, n)]; };

  for (LogicalType* t : recs) {
    const uint8_t tag = source.read_byte();
    switch (tag) {
      case static_cast<uint8_t>(Kind::Uint): {
        const uint8_t w = source.read_byte();
        // Integer readers take this many bytes into 16-byte buffers, so a larger width must not
        // get past this point.
        if (w != 1 && w != 2 && w != 4 && w != 8 && w != 16) fail("schema decode: bad int width {}", w);
        t->width = w;
        break;
      }
      case static_cast<uint8_t>(Kind::Bytes): t->len = source.read_u64(); break;
      case static_cast<uint8_t>(Kind::Seq):
      case static_cast<uint8_t>(Kind::Option):
      case static_cast<uint8_t>(Kind::Range):
      case static_cast<uint8_t>(Kind::SharedRef): t->inner = index(); break;
      case static_cast<uint8_t>(Kind::Map):
        t->inner = index();
        t->value = index();
        break;
      case static_cast<uint8_t>(Kind::Struct): {
        t->name = name();
        const uint32_t count = source.read_u32();
        source.reserve(count);
        // Grown as fields arrive: the budget may be a forged size.
        for (uint32_t i = 0; i < count; ++i) {
          Field& f = t->fields.emplace_back();
          f.name = name();
          f.type = index();
        }
        break;
      }
      case static_cast<uint8_t>(Kind::Enum): {
        t->name = name();
        const uint32_t count = source.read_u32();
        source.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
          Variant& v = t->variants.emplace_back();
          v.discriminant = source.read_byte();
          const uint32_t payload = source.read_u32();
          source.reserve(payload);
          for (uint32_t k = 0; k < payload; ++k) v.payload.push_back(index());
        }
        break;
      }
      case static_cast<uint8_t>(Kind::Bool):
      case static_cast<uint8_t>(Kind::Str):
      case static_cast<uint8_t>(Kind::Duration):
      case static_cast<uint8_t>(Kind::DateTime):
      case static_cast<uint8_t>(Kind::NaiveDate): break;
      default: fail("schema decode: unknown type tag {}", tag);
    }
    // Set after the switch, so only a tag that matched a known kind is cast.
    t->kind = static_cast<Kind>(tag);
  }

  // Needs a pass of its own: a reference may point to a later record, whose kind is not known
  // until the loop above has finished.
  for (const LogicalType* t : recs) {
    if (t->kind == Kind::SharedRef && !t->inner->is_named()) {
      fail("schema decode: shared ref target is not a struct or enum");
    }
  }
  // Must precede any use of the schema for skipping, since skip_decode relies on such types being
  // gone.
  refuse_types_holding_themselves(recs);
  LogicalType* root = recs[root_index];
  const LogicalType& pre = predefined.root();
  // Names are compared only when both roots have one. Other differences are left to the resolver
  // and to the readers of the values.
  if (root->is_named() && pre.is_named() && root->name != pre.name) {
    fail("schema decode: top-level type {} does not match predefined {}", root->name, pre.name);
  }
  Resolver().resolve(*root, pre);
  decoded.root_ = root;
  return decoded;
}

// ---- resolving ----

void Resolver::resolve(LogicalType& decoded, const LogicalType& predefined) {
  // Depth first with an explicit stack (stored types may nest arbitrarily deep); children are
  // pushed in reverse, so pairs are handled in the order a recursive walk would reach them.
  // Decoded records belong to the schema being read, so annotating them through the
  // const component pointers is sound.
  std::vector<std::pair<LogicalType*, const LogicalType*>> stack{{&decoded, &predefined}};
  std::vector<std::pair<LogicalType*, const LogicalType*>> next;
  auto mut = [](const LogicalType* t) { return const_cast<LogicalType*>(t); };
  while (!stack.empty()) {
    auto [d, p] = stack.back();
    stack.pop_back();
    // The stored type may lack wrappers the program has: a stored u32 against an option of an
    // option of u32 is paired with the u32 itself. A stored option or reference keeps p as it is,
    // to be matched in its own case below.
    if (d->kind != Kind::Option && d->kind != Kind::SharedRef) {
      while (p->kind == Kind::Option || p->kind == Kind::SharedRef) p = p->inner;
    }
    // A decoded record holds one set of targets and one decoder, so it can serve only one
    // predefined record. Meeting the same pair again is normal and ends cycles; a different
    // partner is an error, even one of equal shape, since records are compared by address.
    auto [it, inserted] = mapped_.try_emplace(d, p);
    if (!inserted) {
      if (it->second == p) continue;
      fail("schema resolve: decoded type {} maps to two different predefined types", d->describe());
    }
    next.clear();
    switch (d->kind) {
      case Kind::Seq:
        // A mismatch of kinds is not an error here. The parts just stay unpaired, and the reader
        // of the value decides whether it can map the stored type.
        if (p->kind == Kind::Seq) next.emplace_back(mut(d->inner), p->inner);
        break;
      case Kind::Map:
        if (p->kind == Kind::Map) {
          next.emplace_back(mut(d->inner), p->inner);
          next.emplace_back(mut(d->value), p->value);
        }
        break;
      // When the program has no option here, the stored inner type is paired with p itself: a
      // stored option of u32 against u32 pairs u32 with u32.
      case Kind::Option: next.emplace_back(mut(d->inner), p->kind == Kind::Option ? p->inner : p); break;
      case Kind::Range:
        if (p->kind == Kind::Range) next.emplace_back(mut(d->inner), p->inner);
        break;
      case Kind::Struct:
        if (p->kind != Kind::Struct) break;
        // A stored field that matches nothing keeps an empty target, and RecordSerde then skips
        // its value.
        for (Field& f : d->fields) {
          for (size_t i = 0; i < p->fields.size(); ++i) {
            const Field& pf = p->fields[i];
            bool match = pf.name == f.name;
            // If the program's field 1 is "path" with alias "rel_path", a stored "rel_path" gets
            // target 1. The first matching program field wins, and two stored fields may share one
            // target.
            for (size_t a = 0; !match && a < pf.aliases.size(); ++a) match = pf.aliases[a] == f.name;
            if (!match) continue;
            f.target_index = static_cast<uint32_t>(i);
            next.emplace_back(mut(f.type), pf.type);
            break;
          }
        }
        break;
      case Kind::Enum:
        if (p->kind != Kind::Enum) break;
        for (const Variant& v : d->variants) {
          // Variants are paired by discriminant, not by position, so their order may differ
          // between the two schemas.
          const Variant* pv = p->find_variant(v.discriminant);
          if (pv == nullptr) continue;
          // Only the payload values both sides have are paired. With 3 stored and 2 in the
          // program, the third stays unresolved.
          const size_t n = std::min(v.payload.size(), pv->payload.size());
          for (size_t i = 0; i < n; ++i) next.emplace_back(mut(v.payload[i]), pv->payload[i]);
        }
        break;
      case Kind::SharedRef:
        if (p->kind == Kind::SharedRef) {
          // With the decoder set, skip_decode creates and numbers the inline object instead of
          // just reading past it.
          d->decoder = p->decoder;
          next.emplace_back(mut(d->inner), p->inner);
        } else {
          // The program holds the value without a direct reference at this point. The target is
          // paired with p, and the decoder stays null.
          next.emplace_back(mut(d->inner), p);
        }
        break;
      default: break;
    }
    stack.insert(stack.end(), next.rbegin(), next.rend());
  }
}

// ---- describing ----

std::string LogicalType::describe() const {
  // Gives the short form used in error messages. Struct and enum print only their name and do not
  // visit their parts, so a cyclic type cannot cause endless recursion.
  switch (kind) {
    // The width is in bytes and the name in bits: 4 gives "u32", 16 gives "u128".
    case Kind::Uint: return fmt::format("u{}", unsigned{width} * 8);
    case Kind::Bool: return "bool";
    case Kind::Str: return "str";
    case Kind::Bytes: return fmt::format("bytes({})", len);
    case Kind::Duration: return "duration";
    case Kind::DateTime: return "datetime";
    case Kind::NaiveDate: return "naivedate";
    case Kind::Seq: return "seq";
    case Kind::Map: return "map";
    case Kind::Option: return "option";
    case Kind::Range: return "range";
    case Kind::Struct: return fmt::format("struct {}", name);
    case Kind::Enum: return fmt::format("enum {}", name);
    case Kind::SharedRef:
      // The target is a struct or enum (checked when a schema is read), so this ends.
      return inner->kind == Kind::SharedRef ? std::string("&&") : fmt::format("&{}", inner->describe());
  }
  return "?";
}

}  // namespace vorn::graph_serde
