/*
 * Turns the probe hits of a program graph into per-file lists of covered and missed lines. Hit
 * lists are first gathered into one bit per probe and module, then the text of a module is
 * fetched, checked against its recorded Git blob id and used to translate probe offsets into
 * lines. The resulting records are sorted by path before records of the same path are folded
 * together, because the folding compares neighbours only. The workspace overload merely supplies
 * the function that loads the text; the other overload does the work.
 */
#include "cov_export/collect.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include "base/file_io.h"
#include "base/hex.h"
#include "base/log.h"
#include "env/pgraph_workspace.h"
#include "env/workspace.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/source_file.h"

namespace vorn::cov_export {

namespace {

constexpr std::string_view kCollectLog = "cov_export";

// Per module met with a hit list: which of its probes ran, one bit per probe. Modules in the
// order first met, so that warnings come out in a reproducible order.
struct HitMap {
  // The pointers are borrowed from the graph and serve as keys, so the graph must outlive the map.
  std::vector<const pgraph::SourceModuleCore*> order;
  std::unordered_map<const pgraph::SourceModuleCore*, std::vector<bool>> hits;

  // An empty list still registers its module, which then appears in the export with its probe
  // lines missed. Lists from several sources add up, since bits are set and never cleared.
  void add(const pgraph::SourceModuleCore* module, const std::vector<uint32_t>& probes) {
    auto [it, fresh] = hits.try_emplace(module);
    if (fresh) {
      order.push_back(module);
      it->second.assign(module->probe_offsets.size(), false);
    }
    std::vector<bool>& bits = it->second;
    // A number past the module's probes comes from another text of it: nothing to mark.
    for (uint32_t p : probes)
      if (p < bits.size()) bits[p] = true;
  }
};

// std::unique drops only adjacent repeats, hence the sort first: {3, 1, 3} becomes {1, 3}.
std::vector<uint32_t> sorted_unique(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

FileCoverage file_coverage(const pgraph::SourceModuleCore& module, const std::vector<bool>& hit,
                           const pgraph::SourceFile& source, const std::filesystem::path& export_root) {
  std::vector<uint32_t> covered, missed;
  const auto& offsets = module.probe_offsets;
  for (size_t i = 0; i < offsets.size(); ++i) {
    const uint32_t line = source.get_line_col(offsets[i]).line;
    (hit[i] ? covered : missed).push_back(line);
  }
  FileCoverage out;
  out.path = source.path();
  out.name = export_name(out.path, export_root);
  out.covered = sorted_unique(std::move(covered));
  missed = sorted_unique(std::move(missed));
  // Both inputs must be ascending here, so this comes after the two sorted_unique calls.
  std::set_difference(missed.begin(), missed.end(), out.covered.begin(), out.covered.end(),
                      std::back_inserter(out.missed));
  return out;
}

// Folds records of one path (one file reached as two modules) into the first: a line
// covered in either is covered.
void merge_same_paths(std::vector<FileCoverage>& records) {
  std::vector<FileCoverage> out;
  out.reserve(records.size());
  for (FileCoverage& r : records) {
    // Looking at the last record alone is enough only because the caller has sorted by path.
    if (out.empty() || out.back().path != r.path) {
      out.push_back(std::move(r));
      continue;
    }
    FileCoverage& into = out.back();
    std::vector<uint32_t> covered, missed, all_missed;
    // With covered {1} and missed {2} in one record and the reverse in the other, covered becomes
    // {1, 2}, all_missed {1, 2} and missed empty.
    std::set_union(into.covered.begin(), into.covered.end(), r.covered.begin(), r.covered.end(),
                   std::back_inserter(covered));
    std::set_union(into.missed.begin(), into.missed.end(), r.missed.begin(), r.missed.end(),
                   std::back_inserter(all_missed));
    std::set_difference(all_missed.begin(), all_missed.end(), covered.begin(), covered.end(),
                        std::back_inserter(missed));
    into.covered = std::move(covered);
    into.missed = std::move(missed);
  }
  records = std::move(out);
}

}  // namespace

std::string export_name(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    // "/home/ci/repo/" ends in an empty component; it names the same directory.
    if (r->empty() && std::next(r) == root.end()) break;
    // Whole components are compared, so "/home/ci/repo2" is not under "/home/ci/repo". Reaching
    // the end of `path` first means it is shorter than the root.
    if (p == path.end() || *p != *r) return path_text(path);
    ++p;
  }
  if (p == path.end()) return path_text(path);
  // Built from the remaining components, so no leading separator survives: "/srv/x.py" under "/"
  // gives "srv/x.py".
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return path_text(rest.generic_string());
}

std::vector<FileCoverage> collect_coverage(const pgraph::CorePGraph& graph, const env::Workspace& workspace,
                                           const std::filesystem::path& export_root) {
  // Lives until the call below returns, as the lambda holds it by reference.
  env::PGraphWorkspace view = env::PGraphWorkspace::create(workspace, graph);
  return collect_coverage(
      graph, [&](const pgraph::SourceModuleCore& m) { return view.load_module_source(workspace, m); }, export_root);
}

std::vector<FileCoverage> collect_coverage(const pgraph::CorePGraph& graph, const ModuleSourceFn& source,
                                           const std::filesystem::path& export_root) {
  HitMap map;
  // The kind of source is ignored: a probe counts as executed whichever list names it.
  graph.for_each_hit_list([&](pgraph::CorePGraph::HitSource, const pgraph::SourceModuleCore* module,
                              const std::vector<uint32_t>& probes) { map.add(module, probes); });

  std::vector<FileCoverage> records;
  records.reserve(map.order.size());
  for (const pgraph::SourceModuleCore* module : map.order) {
    std::optional<pgraph::SourceFile> file = source(*module);
    if (!file) continue;
    // Must precede file_coverage, which trusts the offsets to fit this text.
    const pgraph::GitHash found = pgraph::GitHash::blob(std::string_view(file->text()));
    if (found != module->git_hash) {
      // Edited since it ran: its probe offsets would land on the lines of another text.
      log::warn(kCollectLog, "Source of {} changed since it ran (Git blob {}, recorded {}): left out of the export",
                path_text(file->path()), to_hex(found.bytes), to_hex(module->git_hash.bytes));
      continue;
    }
    records.push_back(file_coverage(*module, map.hits.at(module), *file, export_root));
  }
  // A graph without hit lists is no failure and yields an empty result.
  if (records.empty() && !map.order.empty())
    throw CovExportError(CovExportCode::NoSource,
                         fmt::format("Coverage trace has {} modules with hits but no source could be fetched. Run "
                                     "from a checkout containing the projects, or ensure git has the blobs.",
                                     map.order.size()));
  // Brings equal paths next to each other for the merge. Their relative order does not matter, as
  // the set unions are symmetric.
  std::sort(records.begin(), records.end(),
            [](const FileCoverage& a, const FileCoverage& b) { return a.path < b.path; });
  merge_same_paths(records);
  return records;
}

}  // namespace vorn::cov_export
