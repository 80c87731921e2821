/*
 * Stores environments, modules, spans, imports and global hits in the graph and keeps lookup
 * tables by hash, path and digest beside them. While a delta is enabled, several of the adding
 * methods also note new entries in it; entries added earlier are not copied in. add_file_module
 * and add_bin_module only store a module; add_module makes it findable by path. Spans come from
 * get_span, by type and name, or from finish_provisional_span, which shares equal anonymous ones.
 */
#include "pgraph/pgraph.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"
#include "base/siphash.h"
#include "pgraph/pgraph_map.h"

namespace vorn::pgraph {

namespace {
// Probe numbers below this always go into the bit vector (8 KiB at most), whatever the
// module's own probe count.
constexpr size_t kHitBitsSlack = 65536;
}  // namespace

size_t RandomStrHash::operator()(std::string_view s) const noexcept {
  SipHasher13 h(SipKey{keys.k0, keys.k1});
  h.write(s);
  return static_cast<size_t>(h.finish());
}

void PGraphDelta::add_import(ModuleCore* importer, ModuleCore* imported) {
  module_deps.try_emplace(importer).first->second.insert(imported);
}

// When the key is already present, its span is kept and returned, and the one passed in is
// dropped.
CoverageSpan* PGraphDelta::add_own_span(std::string_view key, CoverageSpan span) {
  auto [it, added] = own_spans.try_emplace(key);
  if (added) it->second = std::make_unique<CoverageSpan>(std::move(span));
  return it->second.get();
}

// The collectors are released first, because the lists cleared below are what leads to them.
void PGraphDelta::clear() {
  for (CoverageSpan* s : spans) s->collector.release();
  for (SourceModuleCore* m : modules) {
    for (auto it = m->units.iter(); StableBox<CodeUnit>* u = it.next();)
      if ((*u)->collector) (**(*u)->collector).release();
  }
  module_envs.clear();
  modules.clear();
  bin_modules.clear();
  spans.clear();
  own_spans.clear();
  global_hits.clear();
  module_deps.clear();
}

uint64_t merge_span_flags(uint64_t word, uint64_t f) {
  // Records merged into one span name every line read, and watched the processes they
  // started, only if each of them did; a process one of them started is the whole span's.
  constexpr uint64_t kAll = kSpanLineReads | kSpanProcessesWatched;
  const uint64_t all = word & f & kAll;
  const uint64_t any = (word | f) & kSpanStartedProcess;
  const uint64_t scope = f & kSpanFixtureScopeMask;
  // A scope from 16 to 20 replaces the low five bits; with any other value the old scope stays, so
  // 17 merged with 0 remains 17.
  if (scope >= 16 && scope <= 20) word = (word & 0xFF00E0) | scope;
  if ((f & kSpanCoverageMask) != 0) word = (word & 0xFF001F) | (f & kSpanCoverageMask);
  return (word & ~kSpanRecordBits) | all | any | (f & kSpanRemoteCalls);
}

// Members are initialised in declaration order, so arena must stay declared ahead of the two
// members built from it.
PGraph::PGraph(StableAllocRef arena_ref, JobRef job)
    : arena(std::move(arena_ref)), core(CorePGraph::create(*arena, std::move(job))), spans_by_digest(*arena) {}

void PGraph::enable_delta() {
  if (!delta) delta.emplace();
}

ModuleEnv* PGraph::add_module_env(ModuleEnv env) {
  ModuleEnv* e = core.module_envs.push_box(std::move(env)).get();
  // The hash ignores directory order, so environments with the same project directories in another
  // order share one entry, and the latest added wins.
  envs_by_hash.insert_or_assign(e->hash(), e);
  if (delta) delta->module_envs.push_back(e);
  return e;
}

ModuleEnv* PGraph::find_env(u128 hash) const {
  auto it = envs_by_hash.find(hash);
  return it == envs_by_hash.end() ? nullptr : it->second;
}

void PGraph::add_env_import_dir(ModuleEnv& env, ImportDir dir) {
  // The entry must go before the directory is added, since a project directory changes the hash
  // and the old key could no longer be computed.
  envs_by_hash.erase(env.hash());
  env.import_path.push_box(std::move(dir));
  envs_by_hash.insert_or_assign(env.hash(), &env);
}

SourceModuleCore* PGraph::add_file_module(SourceModuleCore module) {
  return core.modules.push_box(std::move(module)).get();
}

ModuleCore* PGraph::add_bin_module(ModuleCore module) {
  ModuleCore* m = core.bin_modules.push_box(std::move(module)).get();
  if (delta) delta->bin_modules.push_back(m);
  return m;
}

void PGraph::add_module(ModuleCoreRef module) {
  ModuleCore* c = module.core();
  auto [it, added] = modules_by_path.try_emplace(c->logical_path(), module);
  if (!added)
    fatal(fmt::format("Module already exists by path: {} prev={} new={}", c->logical_path(), it->second.core()->name,
                      c->name));
}

std::optional<ModuleCoreRef> PGraph::find_module(const lpath::LogicalPath& path) const {
  auto it = modules_by_path.find(path);
  if (it == modules_by_path.end()) return std::nullopt;
  return it->second;
}

void PGraph::add_import(ModuleCore& importer, ModuleCore& imported) {
  if (&importer == &imported) return;
  // The delta gets an edge only when the graph did not have it yet.
  if (importer.imported_mods.insert(&imported).second && delta) delta->add_import(&importer, &imported);
}

std::string_view PGraph::span_key(std::string_view typ, std::string_view name) const {
  // The formatted string is a temporary, so the returned view has to point at the arena's copy.
  return arena->intern_str(fmt::format("{}:{}", typ, name));
}

CoverageSpan* PGraph::get_span(std::string_view typ, std::string_view name, uint64_t flags) {
  const std::string_view key = span_key(typ, name);
  // With a delta, test spans are looked up and created in the delta alone; core.spans is neither
  // searched nor changed.
  if (typ == "test" && delta) {
    auto it = delta->own_spans.find(key);
    if (it != delta->own_spans.end()) {
      it->second->flags = merge_span_flags(it->second->flags, flags);
      return it->second.get();
    }
    return delta->add_own_span(key, CoverageSpan::create(*arena, typ, name, flags, key));
  }
  if (StableBox<CoverageSpan>* found = core.spans.get(key)) {
    (*found)->flags = merge_span_flags((*found)->flags, flags);
    return found->get();
  }
  CoverageSpan* span = core.spans.insert_box(key, CoverageSpan::create(*arena, typ, name, flags, key)).get();
  if (delta) delta->spans.push_back(span);
  return span;
}

// Returns the span that now stands for the given one: an earlier anonymous span with the same
// collector hash, in which case the given span is dropped and n goes unused, or the newly stored
// span. Spans with remote calls are never shared this way.
CoverageSpan* PGraph::finish_provisional_span(CoverageSpan span, uint64_t n) {
  const bool remote = (span.flags & kSpanRemoteCalls) != 0;
  if (!span.collector.empty() || remote) span.collector.has_deps = 1;

  const CoverageMode mode = span.span_flags().coverage();
  const bool deduplicated = mode == CoverageMode::Anonymous && !remote;
  u128 digest = 0;
  if (deduplicated) {
    digest = span.collector.own_hash();
    if (CoverageSpan* const* found = spans_by_digest.get(digest)) return *found;
  }
  if (mode == CoverageMode::Anonymous) {
    log::trace("pgraph", "Creating anonymous span: {}:{}", span.typ, span.name);
    span.name = arena->intern_str(CoverageSpan::format_anonymous_name(span.name, n));
  }
  // Built after the renaming, so that the key holds the final name, and before the span is moved
  // from.
  const std::string_view key = span_key(span.typ, span.name);
  CoverageSpan* stored = core.spans.insert_box(key, std::move(span)).get();
  if (delta) delta->spans.push_back(stored);
  if (deduplicated) spans_by_digest.insert(digest, stored);
  return stored;
}

void PGraph::merge_global_hits(const PGraphMap& mapping, GlobalHits&& hits) {
  GlobalHits taken = std::move(hits);
  // A moved-from map has no specified content, so the clear is what guarantees the caller an empty
  // one.
  hits.clear();
  for (auto& [module, list] : taken) {
    SourceModuleCore* target = mapping.mapped_module(*module);
    if (target == nullptr) continue;
    // The bits persist between calls, so a probe merged by an earlier call is skipped in this one
    // too.
    auto [bits_it, new_bits] = hit_bits.try_emplace(target);
    std::vector<bool>& bits = bits_it->second;
    if (new_bits) bits.assign(target->probe_offsets.size(), false);
    std::vector<uint32_t>& merged = core.global_hits[target];
    // The bit vector grows to any number a module could plausibly have.
    const size_t bits_limit = std::max(target->probe_offsets.size(), kHitBitsSlack);
    // Appends each number once, in order of first appearance. For a module with 10 probes the
    // limit is 65536: probe 70 grows the bits to 71 entries, while probe 70000 goes to the
    // overflow set, so one huge number cannot force a huge vector.
    for (uint32_t p : list) {
      if (p >= bits.size() && p < bits_limit) bits.resize(size_t{p} + 1, false);
      if (p < bits.size()) {
        if (bits[p]) continue;
        bits[p] = true;
      } else if (!hit_overflow[target].insert(p).second) {
        continue;
      }
      merged.push_back(p);
    }
  }
}

}  // namespace vorn::pgraph
