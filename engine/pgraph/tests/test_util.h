// Helpers shared by the program-graph tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lpath/logical_root.h"

// AddressSanitizer builds (GCC defines the macro, Clang answers through __has_feature).
#if defined(__SANITIZE_ADDRESS__)
#define VORN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_TEST_ASAN 1
#endif
#endif

namespace vorn::pgraph::testing {

inline lpath::LogicalRootRegistry& registry() { return lpath::LogicalRootRegistry::init(); }

inline std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

// The first line of a shell command's output, or nothing when the command is not there.
inline std::optional<std::string> run_first_line(const std::string& cmd) {
  FILE* f = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return std::nullopt;
  char buf[512];
  std::string out;
  if (std::fgets(buf, sizeof buf, f) != nullptr) out = buf;
  int rc = ::pclose(f);
  if (rc != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Writes `bytes` to a fresh temporary file and returns its path.
inline std::filesystem::path write_temp(std::string_view bytes, std::string_view tag) {
  static int counter = 0;
  auto p = std::filesystem::temp_directory_path() / fmt::format("pgraph_{}_{}_{}", ::getpid(), tag, counter++);
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

// BLAKE3 of `bytes` by the b3sum tool, truncated to 16 bytes (32 hex digits).
inline std::optional<std::string> b3sum16(std::string_view bytes) {
  auto p = write_temp(bytes, "b3");
  auto line = run_first_line(fmt::format("b3sum --no-names --length 16 '{}'", p.string()));
  std::filesystem::remove(p);
  return line;
}

}  // namespace vorn::pgraph::testing
