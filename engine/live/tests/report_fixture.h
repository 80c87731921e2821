// Program graphs for the end-of-run reports: source modules with texts, probe offsets and
// units, spans with collectors, and a source loader answering from a table.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph_serde/mem/stable_alloc.h"
#include "live/lang_session.h"
#include "lpath/logical_root.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/job_ref.h"
#include "pgraph/module.h"

namespace vorn::live::testing {

using graph_serde::StableAlloc;
using pgraph::CodeUnit;
using pgraph::CoverageSpan;
using pgraph::SourceModuleCore;
using pgraph::SourceOffset;

inline lpath::LogicalRootRef report_root() {
  return lpath::LogicalRootRegistry::init().intern(lpath::LogicalRoot::project_path("/srv/report"));
}

struct GraphBuilder {
  graph_serde::StableAllocRef arena = StableAlloc::create();
  pgraph::CorePGraph graph = pgraph::CorePGraph::create(*arena, pgraph::JobRef{.profile_uri = "local:/srv/report"});

  // A module that ran `text`, with a probe at the start of each of `probe_lines` (1-based).
  SourceModuleCore* module(const std::string& rel, std::string_view text, const std::vector<uint32_t>& probe_lines,
                           uint8_t flags = 0) {
    StableAlloc& a = *arena;
    pgraph::ModuleInit init = pgraph::ModuleInit::with_alloc({rel, nullptr, flags}, a);
    pgraph::ModuleCore& core = a.alloc(
        pgraph::ModuleCore::create(a, init, {report_root(), rel}, pgraph::ModuleHash::create(*report_root(), rel, text)));
    pgraph::SourceFile f = pgraph::SourceFile::from_text(rel, std::string(text));
    SourceModuleCore* m =
        graph.modules
            .push_box(SourceModuleCore::create(a, &core, SourceOffset(static_cast<uint32_t>(text.size())), f.num_lines(),
                                               pgraph::GitHash::blob(text)))
            .get();
    for (uint32_t l : probe_lines) m->probe_offsets.push_back(f.line_starts().at(l - 1));
    return m;
  }

  CodeUnit* unit(SourceModuleCore* m, uint32_t start, uint8_t flags = 0) {
    auto ord = static_cast<uint32_t>(m->units.len());
    return m->units.push_box(CodeUnit::create(*arena, m, SourceOffset(start), 1, ord, flags)).get();
  }

  CoverageSpan* span(std::string_view typ, std::string_view name, std::chrono::nanoseconds elapsed = {}) {
    std::string_view key = arena->intern_str(fmt::format("{}:{}", typ, name));
    CoverageSpan* s = graph.spans.insert_box(key, CoverageSpan::create(*arena, typ, name, 0, key)).get();
    s->elapsed = elapsed;
    return s;
  }
};

// Sources by relative path; a path missing from the table has none.
class TableLoader : public SourceLoader {
 public:
  void add(const std::string& rel, std::string text) {
    files_.insert_or_assign(rel, pgraph::SourceFile::from_text(rel, std::move(text)));
  }
  const pgraph::SourceFile* find_source_file(const lpath::LogicalPath& path) override {
    auto it = files_.find(std::string(path.rel_path));
    return it == files_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, pgraph::SourceFile> files_;
};

}  // namespace vorn::live::testing
