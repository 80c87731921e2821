// A small graph with every kind of the format, for the robustness sweeps and the fuzzers.
// Shared objects own nothing outside the arena, so a decode abandoned half-way leaks nothing.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "graph_serde/core/serde.h"

namespace vorn::graph_serde::sample {

// The values skip from 1 to 5, so a number between them names no enumerator. The array below
// repeats the values by hand; adding an enumerator means extending that list and its size too.
enum class Kind : uint8_t { Module = 0, Class = 1, Function = 5 };
constexpr auto graph_serde_describe(std::type_identity<Kind>) {
  return plain_enum<Kind>("Kind", std::array<uint8_t, 3>{0, 1, 5});
}

struct Env {
  std::string_view root;
  uint32_t id = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<Env>) {
    return record("Env", field<&Env::root>("root"), field<&Env::id>("id"));
  }
};

// Units are shared: other units, the sets and `order` in Graph point at the same objects. `env`
// starts as null, but `dump` reads through it unchecked, so set it before dumping.
struct Unit {
  std::string_view name;
  uint32_t line = 0;
  std::optional<Unit*> parent;
  Env* env = nullptr;
  Kind kind = Kind::Module;
  friend constexpr auto graph_serde_describe(std::type_identity<Unit>) {
    return record("Unit", field<&Unit::name>("name"), field<&Unit::line>("line"), field<&Unit::parent>("parent"),
                  field<&Unit::env>("env"), field<&Unit::kind>("kind"));
  }
};
// Supplies the key for `NameKey<Unit>`, so two units with equal names count as one entry in
// `by_name`, even at different addresses.
inline std::string_view stable_key_name(const Unit& u) { return u.name; }

struct Scope {
  uint16_t depth = 0;
  bool dynamic = false;
  friend constexpr auto graph_serde_describe(std::type_identity<Scope>) {
    return record("Scope", field<&Scope::depth>("depth"), field<&Scope::dynamic>("dynamic"));
  }
};

// `units` holds the boxes; `used`, `by_name`, `order` and each `parent` point into them, so one
// unit is reached by several paths. Member order matters: `make_graph` and the `with_make` lambda
// both fill the struct by position.
struct Graph {
  std::vector<Env*> envs;
  StableVec<StableBox<Unit>> units;
  StableMap<std::string_view, Scope> scopes;
  StableSet<Unit*> used;
  StableSet<Unit*, NameKey<Unit>> by_name;
  std::vector<Unit*> order;
  std::unordered_map<std::string, std::vector<uint32_t>> hits;
  std::optional<std::string_view> note;
  std::chrono::nanoseconds elapsed{};
  std::chrono::sys_time<std::chrono::nanoseconds> at{};
  std::array<uint8_t, 16> hash{};
  Uuid id;
  u128 digest = 0;

  friend constexpr auto graph_serde_describe(std::type_identity<Graph>) {
    return record("Graph", field<&Graph::envs>("envs"), field<&Graph::units>("units"),
                  field<&Graph::scopes>("scopes"), field<&Graph::used>("used"), field<&Graph::by_name>("by_name"),
                  field<&Graph::order>("order"), field<&Graph::hits>("hits"), field<&Graph::note>("note"),
                  field<&Graph::elapsed>("elapsed"), field<&Graph::at>("at"), field<&Graph::hash>("hash"),
                  field<&Graph::id>("id"), field<&Graph::digest>("digest"))
        .with_make([](auto&& envs, auto&& units, auto&& scopes, auto&& used, auto&& by_name, auto&& order,
                      auto&& hits, auto&& note, auto&& elapsed, auto&& at, auto&& hash, auto&& id, auto&& digest) {
          return Graph{std::move(envs), std::move(units), std::move(scopes), std::move(used), std::move(by_name),
                       std::move(order), std::move(hits), note, elapsed, at, hash, id, digest};
        });
  }
};

// A graph of `n` units over two environments, in `arena`.
inline Graph make_graph(StableAlloc& arena, size_t n) {
  // Filled by position, so this list must follow the member order of Graph. The four stable
  // containers need the arena at construction; the empty braces are filled in below. The elapsed
  // time is 1.5 s plus 1 ns, so losing the last nanosecond would show, and the digest has two
  // different halves, so swapping them would show.
  Graph g{{},
          StableVec<StableBox<Unit>>(arena),
          StableMap<std::string_view, Scope>(arena),
          StableSet<Unit*>(arena),
          StableSet<Unit*, NameKey<Unit>>(arena),
          {},
          {},
          "sample",
          std::chrono::nanoseconds(1'500'000'001),
          std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(1'700'000'000'000'000'000)),
          {},
          Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"),
          u128_from_halves(1, 2)};
  // Both environments and their text live in the arena, and the graph keeps plain pointers and
  // views to them, so it must not be used after that memory is gone.
  Env* e0 = &arena.alloc(Env{arena.intern_str("/srv/app"), 0});
  Env* e1 = &arena.alloc(Env{arena.intern_str("/usr/lib/python3"), 1});
  g.envs = {e0, e1};
  for (size_t i = 0; i < n; ++i) {
    Unit u{arena.intern_str("unit" + std::to_string(i % 7)), static_cast<uint32_t>(i), std::nullopt,
           i % 3 == 0 ? e1 : e0, i % 2 ? Kind::Function : Kind::Class};
    // i / 2 is below i for every i above 0, so the parent has already been pushed. Unit 0 has
    // none, since 0 / 2 would name itself.
    if (i > 0) u.parent = g.units.get(i / 2)->get();
    Unit* p = g.units.push(StableBox<Unit>::create(arena, u)).get();
    // Takes the even positions: 0, 2 and 4 when n is 6, which gives the three entries the round
    // trip test expects.
    if (i % 2 == 0) g.used.insert(p);
    g.by_name.insert(p);
  }
  // Compares before decrementing, so the unsigned index runs from n - 1 down to 0 without
  // wrapping, and n = 0 adds nothing. The last unit comes first in `order`.
  for (size_t i = n; i-- > 0;) g.order.push_back(g.units.get(i)->get());
  g.scopes.insert(arena.intern_str("<module>"), Scope{0, false});
  g.scopes.insert(arena.intern_str("Class"), Scope{1, true});
  g.hits["unit0"] = {1, 2, 3};
  // Gives 16 distinct bytes from 0 to 255; the largest, 15 * 17 = 255, still fits.
  for (uint8_t i = 0; i < 16; ++i) g.hash[i] = static_cast<uint8_t>(i * 17);
  return g;
}

}  // namespace vorn::graph_serde::sample

namespace vorn::graph_serde::sample {

// A text of everything a graph holds, with shared objects named by their position in `units`
// (or by content when no unit owns them) and hash maps in sorted order: two graphs with equal
// content and equal sharing have equal dumps.
inline std::string dump(const Graph& g) {
  // Keyed by address, not content: a copy of a unit is not found here, which is how a dump reveals
  // lost sharing.
  std::unordered_map<const Unit*, size_t> index;
  size_t i = 0;
  for (const StableBox<Unit>& u : g.units) index.emplace(u.get(), i++);
  // Prints "#2" for the unit at position 2. The fallback prints name and line alone and does not
  // follow `parent`, so it cannot recurse.
  auto unit = [&](const Unit* u) {
    auto it = index.find(u);
    return it != index.end() ? fmt::format("#{}", it->second) : fmt::format("({} {})", u->name, u->line);
  };
  std::string out;
  auto add = [&](std::string s) {
    out += s;
    out += '\n';
  };
  for (const Env* e : g.envs) add(fmt::format("env {} {}", e->root, e->id));
  for (const StableBox<Unit>& u : g.units) {
    add(fmt::format("unit {} {} parent={} env={}:{} kind={}", u->name, u->line, u->parent ? unit(*u->parent) : "-",
                    u->env->root, u->env->id, static_cast<int>(u->kind)));
  }
  // The stable containers are printed in their own iteration order, unsorted, so a change in that
  // order changes the dump.
  for (const auto& e : g.scopes) add(fmt::format("scope {} {} {}", e.key, e.value.depth, e.value.dynamic));
  for (const Unit* u : g.used) add("used " + unit(u));
  for (const Unit* u : g.by_name) add("by_name " + unit(u));
  for (const Unit* u : g.order) add("order " + unit(u));
  std::vector<std::string> hits;
  for (const auto& [k, v] : g.hits) hits.push_back(fmt::format("hits {} {}", k, fmt::join(v, ",")));
  // The iteration order of an `unordered_map` is unspecified; without this sort, equal graphs
  // could give different text.
  std::sort(hits.begin(), hits.end());
  for (auto& h : hits) add(std::move(h));
  // Times are printed as raw nanosecond counts, so no rounding can hide a difference.
  add(fmt::format("note {} elapsed {} at {} hash {} id {} digest {}", g.note ? *g.note : "-", g.elapsed.count(),
                  g.at.time_since_epoch().count(), fmt::join(g.hash, ","), g.id.to_string(), u128_to_hex(g.digest)));
  return out;
}

}  // namespace vorn::graph_serde::sample
