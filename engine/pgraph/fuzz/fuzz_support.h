// What the program-graph fuzzers share: quiet logging, the root registry, a master's loader
// that finds a module at every path it is asked for, the split of an input into messages,
// and checks that must hold for anything the decoders accept.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "graph_serde/core/serde.h"
#include "lpath/logical_root.h"
#include "pgraph/pgraph.h"

namespace vorn::pgraph::fuzz {

[[noreturn]] inline void die(const char* fuzzer, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", fuzzer, what.c_str());
  std::abort();
}

// Once per process: the registry that decoded roots are interned in, and no log output.
inline void set_up() {
  static const bool done = [] {
    log::set_min_level(log::Level::Critical);
    lpath::LogicalRootRegistry::init();
    return true;
  }();
  (void)done;
}

// The seeds' modules have this many units and this content, so that the loader's modules
// pair with them as a worker's modules pair with the master's.
inline constexpr uint32_t kLoadedUnits = 4;
inline constexpr std::string_view kLoadedContent = "content";

// A master's loader: every path holds a source module of kLoadedUnits units (starts 0, 10,
// 20, ...), registered in the live graph when first asked for.
class FuzzLoader : public PGraphLoader {
 public:
  explicit FuzzLoader(PGraph& live) : live_(live) {}

  std::optional<ModuleCoreRef> try_load_module(const lpath::LogicalPath& path, const ModuleInit& init) override {
    StableAlloc& a = live_.alloc();
    ModuleCore& core = a.alloc(ModuleCore::create(a, init, path.to_owned(),
                                                  ModuleHash::create(*path.root, path.rel_path, kLoadedContent)));
    SourceModuleCore* m = live_.add_file_module(
        SourceModuleCore::create(a, &core, SourceOffset(10 * kLoadedUnits), kLoadedUnits, GitHash{}));
    for (uint32_t i = 0; i < kLoadedUnits; ++i)
      m->units.push_box(CodeUnit::create(a, m, SourceOffset(10 * i), i + 1, i, i == 0 ? 0 : kUnitFunction));
    live_.add_module(ModuleCoreRef::source(m));
    return ModuleCoreRef::source(m);
  }
  bool ensure_env(const ModuleEnv&) override { return true; }
  std::string format_pos(const SourceModuleCore& m, SourceOffset o) override {
    return fmt::format("{}@{}", m.inner->name, o.value);
  }
  std::string format_range(const SourceModuleCore& m, SourceOffset s, SourceOffset e) override {
    return fmt::format("{}@{}..{}", m.inner->name, s.value, e.value);
  }

 private:
  PGraph& live_;
};

// An input holds messages, each a u32 little-endian length and that many bytes (the last one
// takes what is left when its length says more).
inline std::vector<std::span<const uint8_t>> split_messages(std::span<const uint8_t> input) {
  std::vector<std::span<const uint8_t>> out;
  while (input.size() >= 4) {
    const uint32_t len = uint32_t{input[0]} | uint32_t{input[1]} << 8 | uint32_t{input[2]} << 16 |
                         uint32_t{input[3]} << 24;
    input = input.subspan(4);
    const size_t n = len < input.size() ? len : input.size();
    out.push_back(input.first(n));
    input = input.subspan(n);
  }
  return out;
}

inline void append_message(std::vector<uint8_t>& out, std::span<const uint8_t> message) {
  const auto len = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(len >> (8 * i)));
  out.insert(out.end(), message.begin(), message.end());
}

// The live graph after merges must still be a graph the master can save.
inline void check_saveable(const char* fuzzer, PGraph& live) {
  live.core.normalize_coverage();
  graph_serde::SerializeSession writer;
  std::vector<uint8_t> bytes;
  try {
    bytes = graph_serde::to_bytes(live.core, writer);
  } catch (const IoError& e) {
    die(fuzzer, fmt::format("the merged graph cannot be written: {}", e.message()));
  }
  graph_serde::DeserializeSession reader(graph_serde::StableAlloc::create(),
                                         graph_serde::DeserializeSession::Unowned::kDestroy);
  try {
    const CorePGraph back = graph_serde::from_bytes<CorePGraph>(reader, bytes);
    if (back.modules.len() != live.core.modules.len() || back.spans.len() != live.core.spans.len())
      die(fuzzer, "the merged graph reads back with other counts");
  } catch (const IoError& e) {
    die(fuzzer, fmt::format("the merged graph does not read back: {}", e.message()));
  }
}

}  // namespace vorn::pgraph::fuzz
