// Import environments and the content identities computed from logical roots:
// `ModuleEnv` (the import path modules are resolved under, hashed independently of order),
// `ModuleHash` (BLAKE3 of a module's location and content) and `GitHash` (Git blob id).
#pragma once

#include <array>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "base/u128.h"
#include "graph_serde/mem/stable_alloc.h"
#include "graph_serde/mem/stable_vec.h"
#include "graph_serde/core/serde.h"
#include "lpath/logical_root.h"
#include "lpath/logical_root_serde.h"

namespace vorn::pgraph {

using graph_serde::StableAlloc;
using graph_serde::StableBox;
using graph_serde::StableVec;
using lpath::LogicalRoot;
using lpath::LogicalRootRef;

// One directory of an import path, relative to its logical root (empty for the root).
struct ImportDir {
  std::filesystem::path rel_path;
  LogicalRootRef source_root;

  // "<root display>:<path>".
  std::string display() const;

  friend constexpr auto graph_serde_describe(std::type_identity<ImportDir>) {
    using namespace graph_serde;
    return record("ImportDir", field<&ImportDir::source_root>("source_root"), field<&ImportDir::rel_path>("rel_path"));
  }
};

struct ModuleEnv {
  // Resolution order.
  StableVec<StableBox<ImportDir>> import_path;

  explicit ModuleEnv(StableAlloc& arena) : import_path(arena) {}
  explicit ModuleEnv(StableVec<StableBox<ImportDir>> dirs) : import_path(std::move(dirs)) {}

  // Sum (mod 2^128) of one BLAKE3 term per project-rooted import directory: independent of
  // order; External and Named directories contribute nothing; a repeated directory twice.
  u128 hash() const;

  friend constexpr auto graph_serde_describe(std::type_identity<ModuleEnv>) {
    using namespace graph_serde;
    return record("ModuleEnv", field<&ModuleEnv::import_path>("import_path"))
        .with_make([](StableVec<StableBox<ImportDir>> dirs) { return ModuleEnv(std::move(dirs)); });
  }
};

// 128 bits of BLAKE3 over root identity, "/", relative path, a zero byte and the content.
struct ModuleHash {
  std::array<uint8_t, 16> bytes{};

  static ModuleHash create(const LogicalRoot& root, std::string_view rel_path, std::span<const uint8_t> content);
  static ModuleHash create(const LogicalRoot& root, std::string_view rel_path, std::string_view content) {
    return create(root, rel_path,
                  std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  }

  // 32 lowercase hex digits; also the debug form.
  std::string display() const;
  friend bool operator==(const ModuleHash&, const ModuleHash&) = default;

  // Message form: the 16 bytes, no length.
  static auto msg_fields(auto& self) { return std::tie(self.bytes); }

  friend constexpr auto graph_serde_describe(std::type_identity<ModuleHash>) {
    using namespace graph_serde;
    return record("ModuleHash", field<&ModuleHash::bytes>("hash"));
  }
};

// The SHA-1 Git blob id of a file's content.
struct GitHash {
  std::array<uint8_t, 20> bytes{};

  static GitHash blob(std::span<const uint8_t> content);
  static GitHash blob(std::string_view content) {
    return blob(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  }
  friend bool operator==(const GitHash&, const GitHash&) = default;

  friend constexpr auto graph_serde_describe(std::type_identity<GitHash>) {
    using namespace graph_serde;
    return record("GitHash", field<&GitHash::bytes>("hash"));
  }
};

}  // namespace vorn::pgraph

template <>
struct std::hash<vorn::pgraph::ModuleHash> {
  size_t operator()(const vorn::pgraph::ModuleHash& h) const noexcept {
    uint64_t v;
    std::memcpy(&v, h.bytes.data(), sizeof v);
    return static_cast<size_t>(v);
  }
};

template <>
struct fmt::formatter<vorn::pgraph::ModuleHash> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::pgraph::ModuleHash& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.display(), ctx);
  }
};

template <>
struct fmt::formatter<vorn::pgraph::ImportDir> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vorn::pgraph::ImportDir& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(d.display(), ctx);
  }
};
