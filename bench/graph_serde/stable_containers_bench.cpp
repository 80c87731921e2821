// Stable containers against the standard ones (and Abseil's flat map when available):
// insertion and lookup of borrowed-string and address keys, and appends.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "graph_serde/mem/stable_map.h"
#include "graph_serde/mem/stable_vec.h"

#if defined(VORN_BENCH_ABSL)
#include <absl/container/flat_hash_map.h>
#endif

namespace {

using vorn::graph_serde::StableAlloc;
using vorn::graph_serde::StableAllocRef;
using vorn::graph_serde::StableMap;
using vorn::graph_serde::StableVec;

// Dotted names like those a program graph interns, kept alive for the whole run.
const std::vector<std::string>& string_keys(size_t n) {
  // The list is shared by all callers and only ever grows. Growth can reallocate the vector and
  // move its strings, so views have to be taken after the call that grows it. Key 15 becomes
  // "pkg.module_2.Class.method_15", since seven consecutive methods share a module number.
  static std::vector<std::string> keys;
  while (keys.size() < n) keys.push_back(fmt::format("pkg.module_{}.Class.method_{}", keys.size() / 7, keys.size()));
  return keys;
}

std::vector<std::string_view> string_views(size_t n) {
  // Bound by reference on purpose: the views point into the static strings, and a local copy would
  // leave them dangling on return.
  const auto& keys = string_keys(n);
  // An earlier, larger run may have left more than n keys, so the range is cut at n.
  return {keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Addresses of distinct objects.
std::vector<const uint64_t*> pointer_keys(size_t n) {
  // Holds 2,097,152 objects and is never resized, so the addresses stay valid. n must not exceed
  // that count; the largest size registered below is 1,000,000.
  static std::vector<uint64_t> objects(size_t{1} << 21);
  std::vector<const uint64_t*> out;
  for (size_t i = 0; i < n; ++i) out.push_back(&objects[i]);
  return out;
}

template <class K>
std::vector<K> shuffled(std::vector<K> keys) {
  // The fixed seed gives every map kind the same probe order for a given key count.
  std::mt19937_64 rng(42);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

// Each map kind behind the same two calls.
template <class K>
struct StableMapAdapter {
  // Declared before the map, which is built on it; members are destroyed in reverse order, so the
  // arena reference outlives the map.
  StableAllocRef arena = StableAlloc::create();
  StableMap<K, uint64_t> map{*arena};
  void insert(K k, uint64_t v) { map.insert(k, v); }
  const uint64_t* find(K k) const { return map.get(k); }
};

template <class K>
struct StdMapAdapter {
  std::unordered_map<K, uint64_t> map;
  void insert(K k, uint64_t v) { map.emplace(k, v); }
  const uint64_t* find(K k) const {
    auto it = map.find(k);
    // The address of the mapped value is returned instead of a copy, to match the pointer that the
    // stable map's lookup gives.
    return it == map.end() ? nullptr : &it->second;
  }
};

#if defined(VORN_BENCH_ABSL)
template <class K>
struct AbslMapAdapter {
  absl::flat_hash_map<K, uint64_t> map;
  void insert(K k, uint64_t v) { map.emplace(k, v); }
  // The pointer refers into the table's slots and is good only until an insertion rehashes it; the
  // benchmarks read it at once.
  const uint64_t* find(K k) const {
    auto it = map.find(k);
    return it == map.end() ? nullptr : &it->second;
  }
};
#endif

template <class Map, class K>
void insert_keys(benchmark::State& state, const std::vector<K>& keys) {
  for (auto _ : state) {
    // A new map per iteration puts construction, growth from empty and destruction inside the
    // timing. No kind reserves space up front.
    Map m;
    for (size_t i = 0; i < keys.size(); ++i) m.insert(keys[i], i);
    // Needs at least one key.
    benchmark::DoNotOptimize(m.find(keys[0]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

template <class Map, class K>
void lookup_keys(benchmark::State& state, const std::vector<K>& keys) {
  Map m;
  // Filling happens before the timed loop, so only lookups are measured.
  for (size_t i = 0; i < keys.size(); ++i) m.insert(keys[i], i);
  // Probing in insertion order would favour maps that store entries in that order.
  const std::vector<K> order = shuffled(keys);
  for (auto _ : state) {
    uint64_t sum = 0;
    // The result is dereferenced unchecked, which holds because every probed key was inserted
    // above. With 1000 distinct keys the values 0 to 999 add up to 499500.
    for (const K& k : order) sum += *m.find(k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

template <template <class> class Map>
void BM_InsertString(benchmark::State& state) {
  insert_keys<Map<std::string_view>>(state, string_views(static_cast<size_t>(state.range(0))));
}
template <template <class> class Map>
void BM_LookupString(benchmark::State& state) {
  lookup_keys<Map<std::string_view>>(state, string_views(static_cast<size_t>(state.range(0))));
}
template <template <class> class Map>
void BM_InsertPointer(benchmark::State& state) {
  insert_keys<Map<const uint64_t*>>(state, pointer_keys(static_cast<size_t>(state.range(0))));
}
template <template <class> class Map>
void BM_LookupPointer(benchmark::State& state) {
  lookup_keys<Map<const uint64_t*>>(state, pointer_keys(static_cast<size_t>(state.range(0))));
}

// An added size must stay within the object pool of pointer_keys.
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
}

// The first argument only forms the reported name, so StableMap gives "BM_StableMap_InsertString";
// the second is the adapter template. The last line has no semicolon, as the use supplies it.
#define VORN_MAP_BENCH(kind, Map)                                                        \
  BENCHMARK_TEMPLATE(BM_InsertString, Map)->Name("BM_" #kind "_InsertString")->Apply(sizes);   \
  BENCHMARK_TEMPLATE(BM_LookupString, Map)->Name("BM_" #kind "_LookupString")->Apply(sizes);   \
  BENCHMARK_TEMPLATE(BM_InsertPointer, Map)->Name("BM_" #kind "_InsertPointer")->Apply(sizes); \
  BENCHMARK_TEMPLATE(BM_LookupPointer, Map)->Name("BM_" #kind "_LookupPointer")->Apply(sizes)

VORN_MAP_BENCH(StableMap, StableMapAdapter);
VORN_MAP_BENCH(StdUnorderedMap, StdMapAdapter);
#if defined(VORN_BENCH_ABSL)
VORN_MAP_BENCH(AbslFlatHashMap, AbslMapAdapter);
#endif

// 24-byte elements, the size of a map entry with a string key.
struct Element {
  uint64_t a, b, c;
};

void BM_StableVec_Push(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    // A new arena per iteration keeps memory from piling up across iterations and counts its
    // creation and release. It must precede the vector that allocates from it.
    StableAllocRef arena = StableAlloc::create();
    StableVec<Element> v(*arena);
    for (uint64_t i = 0; i < n; ++i) v.push({i, i, i});
    benchmark::DoNotOptimize(v.get(0));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StableVec_Push)->Apply(sizes);

void BM_StdDeque_Push(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    std::deque<Element> d;
    for (uint64_t i = 0; i < n; ++i) d.push_back({i, i, i});
    // Passing the address makes the stored elements observable, so the pushes cannot be dropped as
    // dead code.
    benchmark::DoNotOptimize(&d.front());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_StdDeque_Push)->Apply(sizes);

}  // namespace
