// Test sessions over project fixtures: modules the interpreter would provide are empty binary
// modules, so that imports resolve without an interpreter behind the loader.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "lpath/logical_root.h"
#include "py_source/py_session.h"

namespace vorn::j4::testing {

class EmptyBinaries final : public py_source::PyBinaryLoader {
 public:
  py_source::LoadResult load_module(py_source::PySession& s, std::string_view name) override {
    lpath::LogicalPath path{lpath::LogicalRootRegistry::get().named_root(), name};
    return s.create_binary_module({name, s.live->root_env, 0}, path, std::nullopt, std::nullopt);
  }
  std::optional<std::filesystem::path> find_module_origin(py_source::PySession&, std::string_view,
                                                          const std::filesystem::path&) override {
    return std::nullopt;
  }
  void print_stack() override {}
};

}  // namespace vorn::j4::testing
