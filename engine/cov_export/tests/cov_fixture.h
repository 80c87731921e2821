// Program graphs for the export tests: source modules with texts and probe offsets, hits
// spread over global hits, unit collectors and span collectors.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cov_export/collect.h"
#include "graph_serde/mem/stable_alloc.h"
#include "lpath/logical_root.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/job_ref.h"
#include "pgraph/module.h"

namespace vorn::cov_export::testing {

using graph_serde::StableAlloc;
using graph_serde::StableAllocRef;
using pgraph::SourceModuleCore;
using pgraph::SourceOffset;

// Offsets of the starts of the given 1-based lines of `text`.
inline std::vector<SourceOffset> line_starts(std::string_view text, const std::vector<uint32_t>& lines) {
  std::vector<SourceOffset> starts{SourceOffset(0)};
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') starts.push_back(SourceOffset(static_cast<uint32_t>(i + 1)));
  std::vector<SourceOffset> out;
  for (uint32_t l : lines) out.push_back(starts.at(l - 1));
  return out;
}

struct GraphBuilder {
  StableAllocRef arena = StableAlloc::create();
  pgraph::CorePGraph graph = pgraph::CorePGraph::create(*arena, pgraph::JobRef{});

  // A module at `rel` under `root` that ran `text`, with probes at `offsets`.
  SourceModuleCore* add_module(lpath::LogicalRootRef root, const std::string& rel, std::string_view text,
                               std::vector<SourceOffset> offsets) {
    StableAlloc& a = *arena;
    pgraph::ModuleInit init = pgraph::ModuleInit::with_alloc({rel, nullptr, 0}, a);
    pgraph::ModuleCore& core =
        a.alloc(pgraph::ModuleCore::create(a, init, {root, rel}, pgraph::ModuleHash::create(*root, rel, text)));
    pgraph::SourceFile f = pgraph::SourceFile::from_text(rel, std::string(text));
    SourceModuleCore* m = graph.modules
                              .push_box(SourceModuleCore::create(a, &core, SourceOffset(static_cast<uint32_t>(text.size())),
                                                                 f.num_lines(), pgraph::GitHash::blob(text)))
                              .get();
    m->probe_offsets = std::move(offsets);
    return m;
  }

  // The collector of a new unit of `owner`.
  pgraph::DepsCollector& unit_collector(SourceModuleCore* owner) {
    auto ord = static_cast<uint32_t>(owner->units.len());
    pgraph::CodeUnit& u =
        *owner->units.push_box(pgraph::CodeUnit::create(*arena, owner, SourceOffset(0), 1, ord, 0));
    return u.ensure_collector(*arena);
  }

  pgraph::DepsCollector& span_collector(std::string_view name) {
    std::string_view key = arena->intern_str(fmt::format("test:{}", name));
    return graph.spans.insert_box(key, pgraph::CoverageSpan::create(*arena, "test", name, 0, key))->collector;
  }

  // Probes of `m` hit once each, dealt round robin over the global hits, a unit collector and
  // a span collector, so that every source takes part.
  void spread_hits(SourceModuleCore* m, SourceModuleCore* unit_owner, const std::vector<uint32_t>& probes) {
    pgraph::DepsCollector& unit = unit_collector(unit_owner);
    pgraph::DepsCollector& span = span_collector(fmt::format("t{}", graph.spans.len()));
    for (size_t i = 0; i < probes.size(); ++i) {
      switch (i % 3) {
        case 0: graph.global_hits[m].push_back(probes[i]); break;
        case 1: unit.probe_hits_by_mod[m].push_back(probes[i]); break;
        default: span.probe_hits_by_mod[m].push_back(probes[i]); break;
      }
    }
  }
};

// Module sources from a table; a module missing from it has none.
struct SourceTable {
  std::map<const SourceModuleCore*, std::pair<std::filesystem::path, std::string>> texts;

  ModuleSourceFn fn() const {
    return [this](const SourceModuleCore& m) -> std::optional<pgraph::SourceFile> {
      auto it = texts.find(&m);
      if (it == texts.end()) return std::nullopt;
      return pgraph::SourceFile::from_text(it->second.first, it->second.second);
    };
  }
};

// The exit status of a shell command; its output goes to `out` when given.
inline int shell(const std::string& command, std::string* out = nullptr) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  int rc = ::pclose(pipe);
  if (out != nullptr) *out = std::move(text);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::filesystem::path testdata(std::string_view name) { return std::filesystem::path(VORN_TESTDATA_DIR) / name; }

// xmllint's verdict on `xml` against the checked-in document type: through the catalog for
// a report that names it, directly for one without DOCTYPE. Empty when valid.
inline std::optional<std::string> xmllint_errors(const std::filesystem::path& xml, bool has_doctype) {
  std::string out;
  std::string cmd =
      has_doctype
          ? fmt::format("XML_CATALOG_FILES='{}' xmllint --noout --nonet --valid '{}'", testdata("catalog.xml").string(),
                        xml.string())
          : fmt::format("xmllint --noout --nonet --dtdvalid '{}' '{}'", testdata("coverage-04.dtd").string(),
                        xml.string());
  if (shell(cmd, &out) == 0 && out.empty()) return std::nullopt;
  return out.empty() ? std::string("xmllint failed") : out;
}

}  // namespace vorn::cov_export::testing
