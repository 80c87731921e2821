/*
 * Turns the hit lists of a merged graph into hit and missed sets per module, then sums the sets
 * into the report's totals. The walk in create finds or builds each module's file through
 * get_file, and hit moves numbers from the missed sets to the hit ones. A probe or line of a file
 * is in exactly one set of its pair, so the two sizes add up to the file's total. Modules are
 * keyed and kept by address, so the graph must outlive the result.
 */
#include "live/coverage_report.h"

#include <chrono>

#include "base/log.h"
#include "base/utf8.h"
#include "live/lang_session.h"
#include "pgraph/core_pgraph.h"

namespace vorn::live {

namespace {

constexpr std::string_view kCoverageReportLog = "coverage_report";

}  // namespace

// Constant time on average, as the last number fills the gap. With items 5, 7, 9, erasing 5 gives
// 9, 7 and the index of 9 becomes 0. An unknown number changes nothing.
void NumberSet::erase(uint32_t n) {
  auto it = index_.find(n);
  if (it == index_.end()) return;
  const size_t at = it->second;
  index_.erase(it);
  // Skipped for the last number: the assignment through index_ would put back the entry just
  // erased.
  if (at + 1 != items_.size()) {
    items_[at] = items_.back();
    index_[items_[at]] = at;
  }
  items_.pop_back();
}

CoverageFile CoverageFile::create(const pgraph::SourceModuleCore& module, const pgraph::SourceFile& source) {
  CoverageFile f{.module = &module, .source = &source};
  const auto& offsets = module.probe_offsets;
  f.probe_lines.reserve(offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) {
    const uint32_t line = source.get_line_col(offsets[i]).line;
    f.probe_lines.push_back(line);
    f.missed_probes.insert(static_cast<uint32_t>(i));
    f.missed_lines.insert(line);
  }
  return f;
}

void CoverageFile::hit(uint32_t p) {
  // This test also bounds the index below, since missed_probes only ever held valid positions of
  // probe_lines.
  if (!missed_probes.contains(p)) return;
  const uint32_t line = probe_lines[p];
  hit_probes.insert(p);
  missed_probes.erase(p);
  hit_lines.insert(line);
  missed_lines.erase(line);
}

// Both outcomes are remembered by module address, so the loader and the fallback are asked at most
// once per module.
CoverageFile* PGraphCoverage::get_file(const pgraph::SourceModuleCore& module) {
  if (auto it = index_.find(&module); it != index_.end()) return &files[it->second];
  if (no_source_.contains(&module)) return nullptr;
  const pgraph::SourceFile* source = loader_->find_source_file(module.inner->logical_path());
  if (source == nullptr && fallback_) {
    if (std::optional<pgraph::SourceFile> text = fallback_(module)) {
      if (pgraph::GitHash::blob(std::string_view(text->text())) == module.git_hash) {
        // A deque keeps its elements in place as it grows, so the source pointers held by earlier
        // files stay valid.
        source = &fallback_sources_.emplace_back(std::move(*text));
      } else {
        log::debug(kCoverageReportLog, "Source of {} changed since it ran: left out of the coverage figures", module);
      }
    }
  }
  if (source == nullptr) {
    no_source_.insert(&module);
    without_source.push_back(&module);
    log::debug(kCoverageReportLog, "No source for {}: left out of the coverage figures", module);
    return nullptr;
  }
  // The size before the push is the position the new file gets.
  index_.emplace(&module, files.size());
  files.push_back(CoverageFile::create(module, *source));
  return &files.back();
}

PGraphCoverage PGraphCoverage::create(const pgraph::CorePGraph& graph, SourceLoader& loader,
                                      FallbackSourceFn fallback) {
  const auto start = std::chrono::steady_clock::now();
  PGraphCoverage cov(loader, std::move(fallback));
  // Hit lists of the same module add up in one file, and a probe listed twice counts once. A
  // module with an empty list still gets a file, with every probe missed.
  graph.for_each_hit_list([&](pgraph::CorePGraph::HitSource, const pgraph::SourceModuleCore* module,
                              const std::vector<uint32_t>& probes) {
    CoverageFile* file = cov.get_file(*module);
    if (file == nullptr) return;
    for (uint32_t p : probes) file->hit(p);
  });

  CoverageReport& r = cov.report;
  // These two come straight from the graph and are not part of the totals summed below.
  r.not_loaded_files = graph.n_not_loaded();
  r.not_loaded_lines = graph.n_not_loaded_lines();
  r.total_files = cov.files.size();
  for (const CoverageFile& f : cov.files) {
    r.total_lines += f.hit_lines.size() + f.missed_lines.size();
    r.covered_lines += f.hit_lines.size();
    r.total_probes += f.hit_probes.size() + f.missed_probes.size();
    r.covered_probes += f.hit_probes.size();
  }
  if (!cov.without_source.empty())
    log::warn(kCoverageReportLog, "Coverage: {} modules with hits have no source and are left out of the figures",
              cov.without_source.size());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  log::info(kCoverageReportLog, "Coverage calculated, files={} probes={}/{} lines={}/{}, time={:.1f}s", r.total_files,
            r.covered_probes, r.total_probes, r.covered_lines, r.total_lines, secs);
  return cov;
}

std::string CoverageReport::text() const {
  if (total_files == 0) return {};
  // A zero total gives 0.0, where the division would give NaN.
  auto pct = [](uint64_t part, uint64_t total) {
    return total == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(total);
  };
  return fmt::format(
      "  Lines:  {} of {} lines covered ({:.1f}%)\n  Probes: {} of {} probes covered ({:.1f}%)\n  Files not loaded: {}\n",
      covered_lines, total_lines, pct(covered_lines, total_lines), covered_probes, total_probes,
      pct(covered_probes, total_probes), not_loaded_files);
}

void CoverageReport::log() const {
  const std::string t = text();
  if (!t.empty()) log::info(kCoverageReportLog, "Coverage report:\n{}", t);
}

}  // namespace vorn::live
