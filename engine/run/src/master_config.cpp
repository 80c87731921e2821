/*
 * Settles the five run switches and decides which branches count as post-merge. Values are laid
 * over the caller's `RunSwitches` in a fixed order: one administrator section, then the command
 * line, then the baseline rule, so a later step has the last word. The branch patterns are
 * gathered before the section is chosen, because that choice can depend on matching the job's
 * branch. Matching compiles a pattern into a list of items and walks it over the text,
 * backtracking to the last star.
 */
#include "run/master_config.h"

#include <algorithm>
#include <array>
#include <utility>

#include "api/json_read.h"
#include "base/log.h"
#include "live/session_config.h"
#include "run/vassal_protocol.h"

namespace vorn::run {

// ---- glob ----

struct Glob::Item {
  // `byte` has meaning for Literal alone, `ranges` and `negated` for Set alone; the other kinds
  // leave them at their defaults.
  enum class Kind : uint8_t { Literal, Any, Star, Set } kind;
  uint8_t byte = 0;
  bool negated = false;
  std::vector<std::pair<uint8_t, uint8_t>> ranges;

  bool matches_one(uint8_t c) const {
    switch (kind) {
      case Kind::Literal:
        return c == byte;
      case Kind::Any:
        return true;
      case Kind::Set: {
        // Both ends of a range are included. With no ranges `in` is false, so a plain set then
        // matches nothing and a negated one matches any byte.
        const bool in = std::any_of(ranges.begin(), ranges.end(), [c](auto r) { return r.first <= c && c <= r.second; });
        return in != negated;
      }
      // A star takes a variable number of bytes, so `matches` handles it before it gets here.
      case Kind::Star:
        break;
    }
    return false;
  }
};

// The constructors, assignments and destructor are defined here because the header only declares
// `Item`, and the vector needs the complete type to copy or destroy its elements.
Glob::Glob(std::vector<Item> items) : items_(std::move(items)) {}
Glob::Glob(const Glob&) = default;
Glob::Glob(Glob&&) noexcept = default;
Glob& Glob::operator=(const Glob&) = default;
Glob& Glob::operator=(Glob&&) noexcept = default;
Glob::~Glob() = default;

std::optional<Glob> Glob::compile(std::string_view p) {
  std::vector<Item> items;
  size_t i = 0;
  // Unsigned, so that bytes from 0x80 up sort above ASCII when range ends are compared.
  auto byte_at = [&](size_t k) { return static_cast<uint8_t>(p[k]); };
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      // A run of stars matches the same texts as one star, so "a**b" becomes three items, not
      // four.
      if (items.empty() || items.back().kind != Item::Kind::Star) items.push_back({Item::Kind::Star});
      ++i;
    } else if (c == '?') {
      items.push_back({Item::Kind::Any});
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      items.push_back({Item::Kind::Literal, byte_at(i + 1)});
      i += 2;
    } else if (c == '[') {
      Item set{Item::Kind::Set};
      size_t k = i + 1;
      if (k < p.size() && (p[k] == '!' || p[k] == '^')) {
        set.negated = true;
        ++k;
      }
      bool first = true;
      bool closed = false;
      while (k < p.size()) {
        // A `]` in first place, also after `!` or `^`, is a member and not the end: "[]a]" holds
        // `]` and `a`, while "[]" is unclosed.
        if (p[k] == ']' && !first) {
          closed = true;
          ++k;
          break;
        }
        first = false;
        uint8_t lo;
        if (p[k] == '\\') {
          if (k + 1 >= p.size()) return std::nullopt;
          lo = byte_at(k + 1);
          k += 2;
        } else {
          lo = byte_at(k);
          ++k;
        }
        uint8_t hi = lo;
        // A hyphen makes a range only when a member follows it. In "[a-]" the next byte is `]`, so
        // `a` stands alone and the next pass takes `-` as a member.
        if (k + 1 < p.size() && p[k] == '-' && p[k + 1] != ']') {
          if (p[k + 1] == '\\') {
            if (k + 2 >= p.size()) return std::nullopt;
            hi = byte_at(k + 2);
            k += 3;
          } else {
            hi = byte_at(k + 1);
            k += 2;
          }
        }
        // A reversed range such as "z-a" adds nothing, but the pattern still compiles.
        if (lo <= hi) set.ranges.emplace_back(lo, hi);
      }
      if (!closed) return std::nullopt;
      items.push_back(std::move(set));
      i = k;
    } else {
      items.push_back({Item::Kind::Literal, byte_at(i)});
      ++i;
    }
  }
  return Glob(std::move(items));
}

// Greedy with one backtrack point (the last star): every other item takes exactly one byte,
// so this is exact and takes at most pattern × text steps.
bool Glob::matches(std::string_view text) const {
  size_t pi = 0, ti = 0;
  std::optional<size_t> star_pi;
  size_t star_ti = 0;
  while (ti < text.size()) {
    if (pi < items_.size() && items_[pi].kind == Item::Kind::Star) {
      // The star first takes no bytes; `star_ti` marks where its share of the text ends.
      star_pi = ++pi;
      star_ti = ti;
    } else if (pi < items_.size() && items_[pi].matches_one(static_cast<uint8_t>(text[ti]))) {
      ++pi;
      ++ti;
    } else if (star_pi) {
      // Lets the star take one more byte and retries what follows it. For "*ab" on "aab", `b`
      // fails at index 1, so the match resumes at `a` with `ti` 1 and succeeds.
      pi = *star_pi;
      ti = ++star_ti;
    } else {
      return false;
    }
  }
  while (pi < items_.size() && items_[pi].kind == Item::Kind::Star) ++pi;
  // The text is used up and trailing stars are skipped, so "main*" matches "main"; an item still
  // left would need another byte.
  return pi == items_.size();
}

// ---- master configuration ----

void MasterConfig::add_postmerge_branch(std::string pattern) {
  // An empty pattern compiles to no items and matches an empty text, so keeping it would make a
  // job without a branch name count as post-merge.
  if (pattern.empty() || std::find(patterns_.begin(), patterns_.end(), pattern) != patterns_.end()) return;
  patterns_.push_back(std::move(pattern));
}

bool MasterConfig::is_postmerge_branch(std::string_view branch) const {
  for (const auto& p : patterns_) {
    // A pattern that does not compile is passed over, and the ones after it are still tried.
    if (auto g = Glob::compile(p); g && g->matches(branch)) return true;
  }
  return false;
}

std::string_view admin_section_source(AdminSection section) {
  switch (section) {
    case AdminSection::PreMerge:
      return "pre-merge";
    case AdminSection::PostMerge:
      return "post-merge";
    case AdminSection::Canary:
      return "canary";
  }
  return "?";
}

bool is_canary_version(std::string_view version) {
  return version.find_first_of("-+") != std::string_view::npos || std::count(version.begin(), version.end(), '.') > 2;
}

namespace {

template <class Src>
void apply_five(RunSwitches& s, const Src& src, std::string_view kind, std::string_view name) {
  live::update_config_value(s.skip_redundant, src.skip_redundant, kind, name, "skip_redundant");
  live::update_config_value(s.work_stealing, src.work_stealing, kind, name, "work_stealing");
  live::update_config_value(s.adaptive_parallelization, src.adaptive_parallelization, kind, name, "adaptive_parallelization");
  live::update_config_value(s.track_caches, src.track_caches, kind, name, "track_caches");
  live::update_config_value(s.incremental_line_coverage, src.incremental_line_coverage, kind, name,
                      "incremental_line_coverage");
}

// The administrator keys under the session settings' names.
CliOverrides admin_values(const api::AdminConfig& a) {
  // Filled by position, so the order must follow the fields of `CliOverrides`; `test_selection`
  // lands in `skip_redundant`.
  return {a.test_selection, a.work_stealing, a.adaptive_parallelization, a.track_caches, a.incremental_line_coverage};
}

std::optional<api::AdminConfigMap> read_admin(const MasterConfigInput& in) {
  api::Config row;
  try {
    // Calling an empty `std::function` throws `std::bad_function_call`, which the handler below
    // does not catch, so this case is turned into an `Error` first.
    if (!in.read_admin_row) throw Error("no database connection");
    row = in.read_admin_row();
  } catch (const Error& e) {
    log::info(kLogTarget, "No admin config found in DB: {:#}", e);
    return std::nullopt;
  }
  const auto value = std::find_if(row.data.begin(), row.data.end(), [](const auto& kv) { return kv.first == "value"; });
  try {
    if (value == row.data.end()) throw api::json::JsonError("missing field `value`");
    return api::AdminConfigMap::from_json(value->second);
  } catch (const Error& e) {
    log::info(kLogTarget, "Failed to parse admin config from DB: {}", e);
    return std::nullopt;
  }
}

}  // namespace

MasterConfigResult settle_master_config(const MasterConfigInput& in, RunSwitches& switches) {
  MasterConfigResult out;
  if (!in.offline) out.admin = read_admin(in);

  out.config.add_postmerge_branch(in.ci_merge_target);
  out.config.add_postmerge_branch(in.ci_default_branch);
  if (in.git_default_branch) out.config.add_postmerge_branch(*in.git_default_branch);
  if (out.admin) {
    for (const auto& p : out.admin->post_merge_branches) out.config.add_postmerge_branch(p);
  }

  if (out.admin) {
    // Needs the complete pattern list, the administrator's own patterns included.
    const bool post_merge = out.config.is_postmerge_branch(in.job_branch);
    AdminSection section = AdminSection::PreMerge;
    // Canary is tested first and wins over the branch: version "1.2.3-rc1" on a post-merge branch
    // still gets the canary section.
    if (in.canary || is_canary_version(in.product_version)) {
      section = AdminSection::Canary;
    } else if (post_merge) {
      section = AdminSection::PostMerge;
    }
    const api::AdminConfig& chosen = section == AdminSection::Canary      ? out.admin->global.canary
                                     : section == AdminSection::PostMerge ? out.admin->global.post_merge
                                                                          : out.admin->global.pre_merge;
    apply_five(switches, admin_values(chosen), "global", admin_section_source(section));
    out.section = section;
  }

  // Runs even without an administrator configuration, and after it, so that the command line can
  // override the section's values.
  apply_five(switches, in.cli, "cli", "cli");

  // Checked last because either source above may have turned `skip_redundant` on; checked earlier,
  // a later override could bring the forbidden pair back.
  if (in.ignore_baseline && switches.skip_redundant) {
    log::warn(kLogTarget, "ignore_baseline and skip_redundant cannot be used together; ignoring skip_redundant");
    switches.skip_redundant = false;
  }
  return out;
}

void report_project_switches(const env::ProjectConfig& p) {
  if (!p.detect_new_overrides) log::info(kLogTarget, "Methods override detection is disabled by project config");
  if (!p.hires_registry_tracking)
    log::warn(kLogTarget, "High-resolution registry tracking is disabled by project config");
  if (!p.collect_caches) log::warn(kLogTarget, "Cache collection is disabled by project config");
  if (!p.capture_terminal) log::warn(kLogTarget, "Terminal capture is disabled by project config");
  if (!p.distributed_coverage) log::warn(kLogTarget, "Distributed coverage is disabled by project config");
  if (!p.collect_dynamic_imports) log::warn(kLogTarget, "Dynamic import collection is disabled by project config");
}

}  // namespace vorn::run
