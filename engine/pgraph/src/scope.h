// Scopes and symbols of a module: `ScopeCore` holds the symbols defined in one lexical scope
// (keyed by name) and its named child scopes; `SymbolCore` is one named binding with the
// symbols an import binding stands for.
//
// A symbol owns nothing outside its arena (its name is interned, extra alias targets live in
// arena blocks), so it needs no destructor: symbols are referred to from many places by
// address and owned by none of them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "graph_serde/core/serde.h"
#include "graph_serde/mem/stable_alloc.h"
#include "graph_serde/mem/stable_map.h"

namespace vorn::pgraph {

using graph_serde::StableAlloc;

inline constexpr uint16_t kSymbolInAll = 0x0001;  // listed in its module's "__all__"
// A class-level name of a class whose attributes only code naming them reads: no decorator,
// no metaclass, no base outside the project but builtins. Its readers are the units that
// name the attribute (`CodeUnit::attr_names`).
inline constexpr uint16_t kSymbolReadByName = 0x0002;
// State a function of the project writes: a module-level container it fills, an attribute it
// sets on a module-level object, function or class, a name it rebinds as `global`, a
// class-level name it sets through `cls` or caches (`cached_property`). A test running later
// in the same process reads what an earlier one left; the writers are the functions whose
// `assigns` hold it.
inline constexpr uint16_t kSymbolState = 0x0004;
// Of that state, a value a `cached_property` keeps on each instance: only code holding an
// instance another test filled reads it (a module-level object, one a wider fixture shares).
inline constexpr uint16_t kSymbolInstanceCache = 0x0008;

class SymbolCore {
 public:
  // Interns `name` in `arena`; flags 0, no alias targets.
  static SymbolCore& create(StableAlloc& arena, std::string_view name);
  // A symbol whose name is already interned in `arena` (the decoder's case).
  SymbolCore(StableAlloc& arena, std::string_view interned_name) : name(interned_name), arena_(&arena) {}

  std::string_view name;
  uint16_t flags = 0;
  uint32_t flat_index = 0;  // working number of a flattened baseline; never stored

  // Appends `target` unless it is there already (compared by address).
  void add_alias_target(SymbolCore* target);
  // Appends each target not there already, in order; long lists are deduplicated through a
  // set (a decoded list may hold any number of them).
  void add_alias_targets(std::span<SymbolCore* const> targets);
  bool is_alias() const { return len_ != 0; }

  // Alias targets in order of first addition.
  size_t alias_count() const { return len_; }
  SymbolCore* alias_target(size_t i) const { return i == 0 ? first_ : more_[i - 1]; }
  class AliasRange;
  AliasRange alias_targets() const;

 private:
  // The first target inline; the rest in an arena array that doubles when full (the old
  // array stays in the arena).
  void push_alias_target(SymbolCore* target);

  SymbolCore* first_ = nullptr;
  SymbolCore** more_ = nullptr;
  uint32_t len_ = 0;
  uint32_t more_cap_ = 0;
  StableAlloc* arena_;
};

static_assert(std::is_trivially_destructible_v<SymbolCore>);

class SymbolCore::AliasRange {
 public:
  class Iter {
   public:
    using value_type = SymbolCore*;
    using difference_type = std::ptrdiff_t;
    Iter() = default;
    Iter(const SymbolCore* s, size_t i) : s_(s), i_(i) {}
    SymbolCore* operator*() const { return s_->alias_target(i_); }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }

   private:
    const SymbolCore* s_ = nullptr;
    size_t i_ = 0;
  };
  explicit AliasRange(const SymbolCore* s) : s_(s) {}
  Iter begin() const { return Iter(s_, 0); }
  Iter end() const { return Iter(s_, s_->alias_count()); }
  size_t size() const { return s_->alias_count(); }

 private:
  const SymbolCore* s_;
};

inline SymbolCore::AliasRange SymbolCore::alias_targets() const { return AliasRange(this); }

// Symbol tables are keyed by the symbol's name, so a plain name finds the record.
inline std::string_view stable_key_name(const SymbolCore& s) { return s.name; }

using SymbolsByName = graph_serde::StableSet<SymbolCore*, graph_serde::NameKey<SymbolCore>>;
using SymbolsByAddress = graph_serde::StableSet<SymbolCore*>;

struct ScopeCore {
  // The symbols defined in the scope, at most one per name.
  SymbolsByName defs;
  // Named child scopes, held inline.
  graph_serde::StableMap<std::string_view, ScopeCore> own_children;

  explicit ScopeCore(StableAlloc& arena) : defs(arena), own_children(arena) {}
  ScopeCore(SymbolsByName defs, graph_serde::StableMap<std::string_view, ScopeCore> children)
      : defs(std::move(defs)), own_children(std::move(children)) {}
  static ScopeCore create(StableAlloc& arena) { return ScopeCore(arena); }

  // Stored inline in its owner; both fields are required.
  friend constexpr auto graph_serde_describe(std::type_identity<ScopeCore>) {
    using namespace graph_serde;
    return record("ScopeCore", field<&ScopeCore::defs>("defs"), field<&ScopeCore::own_children>("own_children"))
        .with_make([](SymbolsByName defs, StableMap<std::string_view, ScopeCore> children) {
          return ScopeCore(std::move(defs), std::move(children));
        });
  }
};

}  // namespace vorn::pgraph

namespace vorn::graph_serde {

// "SymbolCore": name (str), flags (u16), alias_targets (seq of shared references); every
// field optional. Written by hand because a decoded symbol is built in the session's arena.
template <>
struct GraphSerde<pgraph::SymbolCore> {
  static constexpr std::string_view type_name = "SymbolCore";
  static const LogicalType* build_type(Schema& schema);
  static void serialize(const pgraph::SymbolCore& v, SerializeSession& session, serialize::Sink& sink);
  static pgraph::SymbolCore deserialize(DeserializeSession& session, Source& source, const LogicalType& stored);
  static std::optional<pgraph::SymbolCore> try_default() { return std::nullopt; }
};

}  // namespace vorn::graph_serde
