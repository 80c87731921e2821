#include <gtest/gtest.h>

#include "graph_serde/core/serde.h"
#include "test_util.h"

namespace vorn::graph_serde {
namespace {

using namespace testing;

// Counts destructions of live (not moved-from) units.
struct Unit {
  static inline int destroyed = 0;
  uint32_t id = 0;
  std::string_view name;
  bool live = true;
  Unit() = default;
  Unit(uint32_t i, std::string_view n) : id(i), name(n) {}
  Unit(Unit&& o) noexcept : id(o.id), name(o.name), live(std::exchange(o.live, false)) {}
  Unit& operator=(Unit&& o) noexcept {
    id = o.id;
    name = o.name;
    live = std::exchange(o.live, false);
    return *this;
  }
  ~Unit() {
    if (live) ++destroyed;
  }
  friend constexpr auto graph_serde_describe(std::type_identity<Unit>) {
    return record("Unit", field<&Unit::id>("id"), field<&Unit::name>("name"));
  }
};
std::string_view stable_key_name(const Unit& u) { return u.name; }

struct Scope {
  uint32_t depth = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<Scope>) {
    return record("Scope", field<&Scope::depth>("depth"));
  }
};

// A record with stable containers: not default-constructible, so it says how it is made.
struct Module {
  std::vector<Unit*> refs;  // written first: units appear here before their owner adopts them
  StableVec<StableBox<Unit>> units;
  StableMap<std::string_view, StableBox<Unit>> by_name;
  StableMap<std::string_view, Scope> scopes;
  StableSet<Unit*> by_address;
  StableSet<Unit*, NameKey<Unit>> by_unit_name;
  std::optional<StableBox<Unit>> cell;
  friend constexpr auto graph_serde_describe(std::type_identity<Module>) {
    return record("Module", field<&Module::refs>("refs"), field<&Module::units>("units"),
                  field<&Module::by_name>("by_name"), field<&Module::scopes>("scopes"),
                  field<&Module::by_address>("by_address"), field<&Module::by_unit_name>("by_unit_name"),
                  field<&Module::cell>("cell"))
        .with_make([](auto&& refs, auto&& units, auto&& by_name, auto&& scopes, auto&& by_address,
                      auto&& by_unit_name, auto&& cell) {
          return Module{std::move(refs), std::move(units), std::move(by_name), std::move(scopes),
                        std::move(by_address), std::move(by_unit_name), std::move(cell)};
        });
  }
};

struct Fixture {
  StableAllocRef arena = StableAlloc::create();
  Module m{{}, StableVec<StableBox<Unit>>(*arena), StableMap<std::string_view, StableBox<Unit>>(*arena),
           StableMap<std::string_view, Scope>(*arena), StableSet<Unit*>(*arena),
           StableSet<Unit*, NameKey<Unit>>(*arena), std::nullopt};
  Fixture() {
    Unit* u0 = m.units.push(StableBox<Unit>::create(*arena, Unit(0, "u0"))).get();
    Unit* u1 = m.units.push(StableBox<Unit>::create(*arena, Unit(1, "u1"))).get();
    Unit* u2 = m.by_name.insert("two", StableBox<Unit>::create(*arena, Unit(2, "u2"))).get();
    m.refs = {u1, u2};
    m.scopes.insert("z", Scope{1});
    m.scopes.insert("a", Scope{2});
    m.by_address.insert(u1);
    m.by_address.insert(u0);
    m.by_unit_name.insert(u2);
    m.cell.emplace(StableBox<Unit>::create(*arena, Unit(3, "cell")));
  }
};

TEST(StableContainers, RoundTripKeepsOrderAndIdentity) {
  Fixture f;
  SerializeSession ws;
  const Bytes bytes = to_bytes(f.m, ws);
  const int before = Unit::destroyed;
  {
    DeserializeSession rs = fresh_session();
    const Module back = from_bytes<Module>(rs, bytes);
    ASSERT_EQ(back.units.len(), 2u);
    EXPECT_EQ(back.units.get(0)->get()->name, "u0");
    EXPECT_EQ(back.units.get(1)->get(), back.refs[0]);  // adopted after being referred to
    EXPECT_EQ(back.by_name.get("two")->get(), back.refs[1]);
    std::vector<std::string_view> scope_keys;
    for (const auto& e : back.scopes) scope_keys.push_back(e.key);
    EXPECT_EQ(scope_keys, (std::vector<std::string_view>{"z", "a"}));
    std::vector<uint32_t> ids;
    for (Unit* u : back.by_address) ids.push_back(u->id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(*back.by_unit_name.get("u2"), back.refs[1]);
    ASSERT_TRUE(back.cell.has_value());
    EXPECT_EQ((*back.cell)->name, "cell");
    EXPECT_EQ(rs.cache_summary(), "Unit=3, strings=7");
  }
  // The owners destroyed each of the four units exactly once.
  EXPECT_EQ(Unit::destroyed - before, 4);
}

TEST(StableContainers, EmptyOnceCellIsOneZeroByte) {
  Fixture f;
  f.m.cell.reset();
  SerializeSession ws;
  const Bytes bytes = to_bytes(f.m, ws);
  EXPECT_EQ(bytes.back(), 0);
  DeserializeSession rs = fresh_session();
  EXPECT_FALSE(from_bytes<Module>(rs, bytes).cell.has_value());
}

// The stored form of one field alone, to feed hand-made bytes to a container reader.
template <class T>
std::string read_field(const LogicalType& stored, const Bytes& bytes, DeserializeSession& rs) {
  Source src = Source::over_bytes(bytes);
  try {
    GraphSerde<T>::deserialize(rs, src, stored);
    return "ok";
  } catch (const IoError& e) {
    return e.message();
  }
}

TEST(StableContainers, ReaderRules) {
  const Schema vec_schema = Schema::of<StableVec<StableBox<Unit>>>();
  const LogicalType& vec = vec_schema.root();
  const LogicalType opt_vec = LogicalType::option(&vec);
  const Schema cell_schema = Schema::of<std::optional<StableBox<Unit>>>();
  const Bytes unit0 = cat({{2}, u32le(0), {2}, u32le(1), text("a")});
  struct Case {
    const char* label;
    std::function<std::string(DeserializeSession&)> run;
    std::string want;
  };
  const Case cases[] = {
      {"empty option into a stable vector",
       [&](auto& rs) { return read_field<StableVec<StableBox<Unit>>>(opt_vec, {0}, rs); },
       "decoded None maps to a target that has no Default"},
      {"present option into a stable vector",
       [&](auto& rs) { return read_field<StableVec<StableBox<Unit>>>(opt_vec, cat({{1}, u32le(1), unit0}), rs); }, "ok"},
      {"count above the budget",
       [&](auto& rs) { return read_field<StableVec<StableBox<Unit>>>(vec, cat({u32le(1000), Bytes(10, 0)}), rs); },
       "count 1000 exceeds 10 bytes remaining in the stream"},
      {"not a seq", [&](auto& rs) { return read_field<StableVec<StableBox<Unit>>>(*vec.inner->inner, {}, rs); },
       "cannot map struct Unit to seq"},
      {"one object twice in an owning vector",
       [&](auto& rs) { return read_field<StableVec<StableBox<Unit>>>(vec, cat({u32le(2), unit0, {1}, u32le(0)}), rs); },
       "shared Unit: object taken over by two owning containers"},
      {"once cell mark 2", [&](auto& rs) { return read_field<std::optional<StableBox<Unit>>>(cell_schema.root(), {2}, rs); },
       "once_cell: unexpected mark 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DeserializeSession rs = fresh_session();
    EXPECT_EQ(c.run(rs), c.want);
    rs.drop_cached<Unit>();
  }
}

// A session that goes on with another's stream, as a forked writer does from its parent's
// state: back references reach the parent's objects, the parent keeps owning them.
TEST(ContinuingSession, ReachesTheParentsObjectsAndLeavesThemToIt) {
  StableAllocRef arena = StableAlloc::create();
  StableVec<StableBox<Unit>> owned(*arena);
  Unit* a = owned.push_box(Unit(0, "a")).get();
  Unit loose(1, "b");
  Unit fresh(2, "c");
  // The writer's state at the hand-on (what a fork copies): the same writes give the same state.
  auto writer_at_fork = [&](Bytes* first, Bytes* second) {
    auto ws = std::make_unique<SerializeSession>();
    Bytes b1 = to_bytes(owned, *ws);
    Bytes b2 = to_bytes(std::vector<Unit*>{&loose}, *ws);
    if (first != nullptr) *first = std::move(b1);
    if (second != nullptr) *second = std::move(b2);
    return ws;
  };
  const int before = Unit::destroyed;
  {
    DeserializeSession parent(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
    Bytes first, second;
    const auto parent_writer = writer_at_fork(&first, &second);
    const auto parent_units = from_bytes<StableVec<StableBox<Unit>>>(parent, first);
    const auto parent_loose = from_bytes<std::vector<Unit*>>(parent, second);
    const auto parent_state = parent.take_state_snapshot();
    ASSERT_EQ(parent_state, parent_writer->take_state_snapshot());
    {
      auto ws = writer_at_fork(nullptr, nullptr);
      DeserializeSession child =
          DeserializeSession::continuing(parent, StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
      EXPECT_EQ(child.take_state_snapshot(), parent_state);
      const auto back = from_bytes<std::vector<Unit*>>(child, to_bytes(std::vector<Unit*>{a, &loose, &fresh}, *ws));
      ASSERT_EQ(back.size(), 3u);
      EXPECT_EQ(back[0], parent_units.get(0)->get());
      EXPECT_EQ(back[1], parent_loose[0]);
      EXPECT_EQ(back[2]->name, "c");
      EXPECT_EQ(child.take_state_snapshot(), ws->take_state_snapshot());
      EXPECT_EQ(parent.take_state_snapshot(), parent_state);

      // An owning container decoded here may take over only what was decoded here: a parent
      // object, owned there or not, would get a second owner (and be destroyed twice).
      const struct {
        const char* label;
        Unit* unit;  // the writer's
        const char* want;
      } cases[] = {{"the parent's owned unit", a, "shared Unit: object taken over by two owning containers"},
                   {"the parent's unowned unit", &loose, "shared Unit: object taken over by two owning containers"},
                   {"a unit decoded here", &fresh, "ok"}};
      for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StableVec<StableBox<Unit>> out(*arena);
        out.push(StableBox<Unit>::from_raw(c.unit));
        const Bytes bytes = to_bytes(out, *ws);  // a back reference: every one was written before
        (void)std::move(*out.get(0)).into_raw();
        std::optional<StableVec<StableBox<Unit>>> owner;
        std::string got = "ok";
        try {
          owner.emplace(from_bytes<StableVec<StableBox<Unit>>>(child, bytes));
        } catch (const IoError& e) {
          got = e.message();
        }
        EXPECT_EQ(got, c.want);
        if (owner) EXPECT_EQ(owner->get(0)->get(), back[2]);
      }
      EXPECT_EQ(Unit::destroyed - before, 1);  // the one taken over, with its owner
    }
    // The child destroyed nothing more: the rest is the parent's.
    EXPECT_EQ(Unit::destroyed - before, 1);
  }
  // The parent's two: the owned one with its vector, the loose one with the session.
  EXPECT_EQ(Unit::destroyed - before, 3);
}

TEST(StableContainers, FailedVectorLetsGoOfItsObjects) {
  // Two units read and adopted, then the third fails: the first two stay registered and
  // alive until the caller drops them; the third, never built, is an empty entry.
  const Schema s = Schema::of<StableVec<StableBox<Unit>>>();
  const Bytes bytes = cat({u32le(3), {2}, u32le(0), {2}, u32le(1), text("a"), {2}, u32le(1), {2}, u32le(1), text("b"),
                           {2}, u32le(2), {9}, u32le(0)});
  DeserializeSession rs = fresh_session();
  const int before = Unit::destroyed;
  EXPECT_EQ(read_field<StableVec<StableBox<Unit>>>(s.root(), bytes, rs), "unexpected string mark: 9");
  EXPECT_EQ(Unit::destroyed, before);
  EXPECT_EQ(rs.cache_summary(), "Unit=3, strings=2");
  EXPECT_EQ(rs.cached(type_key<Unit>(), 2), nullptr);
  rs.drop_cached<Unit>();
  EXPECT_EQ(Unit::destroyed - before, 2);
}

TEST(StableContainers, RepeatedKeysKeepTheFirstEntry) {
  const Schema boxes = Schema::of<StableMap<std::string_view, StableBox<Unit>>>();
  const Schema values = Schema::of<StableMap<std::string_view, Scope>>();
  const Schema by_name = Schema::of<StableSet<Unit*, NameKey<Unit>>>();
  const Bytes key_k = cat({{2}, u32le(1), text("k")});
  DeserializeSession rs = fresh_session();
  {
    // k -> unit 0, k -> unit 1: the map owns unit 0; unit 1 stays registered, unowned.
    const Bytes b = cat({u32le(2), key_k, {2}, u32le(10), {2}, u32le(2), text("u0"), {1}, u32le(0), {2}, u32le(11),
                         {2}, u32le(2), text("u1")});
    Source src = Source::over_bytes(b);
    const auto m = GraphSerde<StableMap<std::string_view, StableBox<Unit>>>::deserialize(rs, src, boxes.root());
    EXPECT_EQ(m.len(), 1u);
    EXPECT_EQ(m.get("k")->get()->id, 10u);
    Unit* second = static_cast<Unit*>(rs.cached(type_key<Unit>(), 1));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->id, 11u);
    second->~Unit();  // the test owns the unowned one
  }
  {
    const Bytes b = cat({u32le(2), {2}, u32le(1), text("s"), u32le(1), {1}, u32le(3), u32le(2)});
    Source src = Source::over_bytes(b);
    const auto m = GraphSerde<StableMap<std::string_view, Scope>>::deserialize(rs, src, values.root());
    EXPECT_EQ(m.len(), 1u);
    EXPECT_EQ(m.get("s")->depth, 1u);
  }
  {
    // Two distinct units named "same": the first wins.
    const Bytes b = cat({u32le(2), {2}, u32le(20), {2}, u32le(4), text("same"), {2}, u32le(21), {1}, u32le(4)});
    Source src = Source::over_bytes(b);
    const auto s = GraphSerde<StableSet<Unit*, NameKey<Unit>>>::deserialize(rs, src, by_name.root());
    EXPECT_EQ(s.len(), 1u);
    EXPECT_EQ((*s.get("same"))->id, 20u);
    static_cast<Unit*>(rs.cached(type_key<Unit>(), 2))->~Unit();
    static_cast<Unit*>(rs.cached(type_key<Unit>(), 3))->~Unit();
  }
}

struct NoUnits {
  uint32_t x = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<NoUnits>) {
    return record("Module", field<&NoUnits::x>("x"));
  }
};

TEST(StableContainers, AbsentFieldHasNoDefault) {
  DeserializeSession rs = fresh_session();
  EXPECT_FAILS([&] { read_blob<Module>(rs, blob_of(NoUnits{})); }, IoErrorKind::Other,
               "field units absent from decoded schema and has no Default");
}

// ---- objects no container owns ----

TEST(UnownedObjects, DestroyedOnceAndOwnersKeepTheirs) {
  // Units 0 and 1 are owned by the vector; 2 and 3 are only referred to. Unit 1 is referred to
  // first and taken over later.
  StableAllocRef arena = StableAlloc::create();
  Module m{{}, StableVec<StableBox<Unit>>(*arena), StableMap<std::string_view, StableBox<Unit>>(*arena),
           StableMap<std::string_view, Scope>(*arena), StableSet<Unit*>(*arena),
           StableSet<Unit*, NameKey<Unit>>(*arena), std::nullopt};
  Unit* u0 = m.units.push_box(Unit(0, "a")).get();
  Unit* u1 = m.units.push_box(Unit(1, "b")).get();
  Unit u2(2, "c");
  Unit u3(3, "d");
  m.refs = {u1, &u2, u0, &u3, &u2};
  SerializeSession ws;
  const Bytes bytes = to_bytes(m, ws);

  for (const auto mode : {DeserializeSession::Unowned::kLeave, DeserializeSession::Unowned::kDestroy}) {
    SCOPED_TRACE(mode == DeserializeSession::Unowned::kLeave ? "leave" : "destroy with the session");
    const int before = Unit::destroyed;
    {
      DeserializeSession rs(StableAlloc::create(), mode);
      {
        const Module back = from_bytes<Module>(rs, bytes);
        ASSERT_EQ(rs.cache_summary(), "Unit=4, strings=4");
        if (mode == DeserializeSession::Unowned::kLeave) {
          rs.destroy_unowned();
          EXPECT_EQ(Unit::destroyed - before, 2);
          rs.destroy_unowned();  // once only
          rs.drop_cached<Unit>();
          EXPECT_EQ(Unit::destroyed - before, 2);
        }
      }
      EXPECT_EQ(Unit::destroyed - before, mode == DeserializeSession::Unowned::kLeave ? 4 : 2);  // the vector's two
    }
    EXPECT_EQ(Unit::destroyed - before, 4);
  }
}

TEST(UnownedObjects, DropCachedLeavesOwnedObjectsToTheirOwner) {
  StableAllocRef arena = StableAlloc::create();
  StableVec<StableBox<Unit>> v(*arena);
  v.push_box(Unit(0, "a"));
  v.push_box(Unit(1, "b"));
  SerializeSession ws;
  const Bytes bytes = to_bytes(v, ws);
  DeserializeSession rs = fresh_session();
  const int before = Unit::destroyed;
  {
    const auto back = from_bytes<StableVec<StableBox<Unit>>>(rs, bytes);
    rs.drop_cached<Unit>();
    EXPECT_EQ(Unit::destroyed, before);
  }
  EXPECT_EQ(Unit::destroyed - before, 2);
}

// An item refers to its owner, which holds every item: reading an item first reads its owner
// inline, and the owner takes the item over while the item's own body is still being read.
struct Owner;
struct Item {
  static inline int destroyed = 0;
  Owner* owner = nullptr;
  std::vector<uint32_t> data;  // heap storage: a destructor run on an unfinished item would free garbage
  bool live = true;
  Item() = default;
  Item(Item&& o) noexcept : owner(o.owner), data(std::move(o.data)), live(std::exchange(o.live, false)) {}
  Item& operator=(Item&& o) noexcept {
    owner = o.owner;
    data = std::move(o.data);
    live = std::exchange(o.live, false);
    return *this;
  }
  ~Item() {
    if (live) ++destroyed;
  }
  friend constexpr auto graph_serde_describe(std::type_identity<Item>) {
    return record("Item", field<&Item::owner>("owner"), field<&Item::data>("data"));
  }
};
struct Owner {
  static inline int destroyed = 0;
  StableVec<StableBox<Item>> items;
  bool live = true;
  explicit Owner(StableVec<StableBox<Item>> i) : items(std::move(i)) {}
  Owner(Owner&& o) noexcept : items(std::move(o.items)), live(std::exchange(o.live, false)) {}
  ~Owner() {
    if (live) ++destroyed;
  }
  friend constexpr auto graph_serde_describe(std::type_identity<Owner>) {
    return record("Owner", field<&Owner::items>("items"))
        .with_make([](StableVec<StableBox<Item>> items) { return Owner(std::move(items)); });
  }
};

TEST(UnownedObjects, AFailedDecodeFreesWhatItBuilt) {
  StableAllocRef arena = StableAlloc::create();
  Owner& owner = arena->alloc(Owner(StableVec<StableBox<Item>>(*arena)));
  Item& item = *owner.items.push_box(Item());
  item.owner = &owner;
  item.data = {1, 2, 3};
  const std::vector<Item*> root{&item};
  SerializeSession ws;
  const Bytes bytes = to_bytes(root, ws);
  // The item's data is cut short after its owner was read: the owner is complete and was to
  // hold the item, whose body failed. The owner is destroyed with the failed decode (its heap
  // parts freed: the leak checker sees that); the item, never built, is not.
  const Bytes cut(bytes.begin(), bytes.end() - 4);
  const int items_before = Item::destroyed;
  const int owners_before = Owner::destroyed;
  {
    DeserializeSession rs(StableAlloc::create());
    EXPECT_FAILS([&] { from_bytes<std::vector<Item*>>(rs, cut); }, IoErrorKind::UnexpectedEof,
                 "failed to fill whole buffer");
    EXPECT_EQ(rs.cache_summary(), "strings=0");  // as before the decode
    EXPECT_EQ(Owner::destroyed - owners_before, 1);
    EXPECT_EQ(Item::destroyed, items_before);
    rs.destroy_unowned();
  }
  EXPECT_EQ(Owner::destroyed - owners_before, 1);
  EXPECT_EQ(Item::destroyed, items_before);
  owner.~Owner();
}

// The writer's form of an owner whose stored shape names its items field twice (corrupt or
// hand-made data): the reader keeps the later vector.
struct ItemW;
struct OwnerTwice {
  StableVec<StableBox<ItemW>> first;
  StableVec<StableBox<ItemW>> second;
  friend constexpr auto graph_serde_describe(std::type_identity<OwnerTwice>) {
    return record("Owner", field<&OwnerTwice::first>("items"), field<&OwnerTwice::second>("items"))
        .with_make([](StableVec<StableBox<ItemW>> a, StableVec<StableBox<ItemW>> b) {
          return OwnerTwice{std::move(a), std::move(b)};
        });
  }
};
struct ItemW {
  OwnerTwice* owner = nullptr;
  std::vector<uint32_t> data;
  friend constexpr auto graph_serde_describe(std::type_identity<ItemW>) {
    return record("Item", field<&ItemW::owner>("owner"), field<&ItemW::data>("data"));
  }
};

TEST(UnownedObjects, ARepeatedOwnerFieldGivesUpItsWaitingItem) {
  // The item is read first; its owner's first items vector takes it over while it is still
  // being built, then a second vector (empty) replaces that one. The finished item belongs to
  // no container: the session destroys it, once.
  StableAllocRef arena = StableAlloc::create();
  OwnerTwice& owner = arena->alloc(OwnerTwice{StableVec<StableBox<ItemW>>(*arena), StableVec<StableBox<ItemW>>(*arena)});
  ItemW& item = *owner.first.push_box(ItemW());
  item.owner = &owner;
  item.data = {1, 2, 3};
  const Bytes bytes = on_deep_stack([&] { return blob_of(std::vector<ItemW*>{&item}); });
  const int before = Item::destroyed;
  {
    DeserializeSession rs(StableAlloc::create(), DeserializeSession::Unowned::kDestroy);
    const auto back = from_stored_bytes<std::vector<Item*>>(rs, bytes);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->data, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(back[0]->owner->items.len(), 0u);
    EXPECT_EQ(Item::destroyed, before);
  }
  EXPECT_EQ(Item::destroyed - before, 1);
  owner.first.~StableVec();
  owner.second.~StableVec();
}

}  // namespace
}  // namespace vorn::graph_serde
