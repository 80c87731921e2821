// The run settings the master settles for its vassals and workers: the administrator
// configuration's section for the run's trigger, command-line overrides, one consistency
// rule, and the post-merge branch patterns.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/admin_config.h"
#include "env/project_config.h"

namespace vorn::run {

// A branch glob: `*` any run of characters (also `/`), `?` one character, `[…]` and `[!…]`
// (or `[^…]`) a set with ranges, `\` quotes the next character. Matching is by bytes and
// covers the whole text. An unclosed `[` or a trailing `\` does not compile.
class Glob {
 public:
  static std::optional<Glob> compile(std::string_view pattern);
  bool matches(std::string_view text) const;

 private:
  struct Item;
  std::vector<Item> items_;
  explicit Glob(std::vector<Item> items);

 public:
  Glob(const Glob&);
  Glob(Glob&&) noexcept;
  Glob& operator=(const Glob&);
  Glob& operator=(Glob&&) noexcept;
  ~Glob();
};

class MasterConfig {
 public:
  // Appends unless empty or already present byte for byte.
  void add_postmerge_branch(std::string pattern);
  // Any pattern, in insertion order, that compiles and matches the whole branch.
  bool is_postmerge_branch(std::string_view branch) const;
  const std::vector<std::string>& postmerge_branches() const { return patterns_; }

 private:
  std::vector<std::string> patterns_;
};

// The five switches the administrator configuration and the command line may set, and what
// decides between them. The master copies them from and back into its session settings.
struct RunSwitches {
  bool skip_redundant = false;
  bool work_stealing = false;
  bool adaptive_parallelization = false;
  bool track_caches = false;
  bool incremental_line_coverage = false;
};
struct CliOverrides {
  std::optional<bool> skip_redundant;
  std::optional<bool> work_stealing;
  std::optional<bool> adaptive_parallelization;
  std::optional<bool> track_caches;
  std::optional<bool> incremental_line_coverage;
};

// Which administrator section applies.
enum class AdminSection : uint8_t { PreMerge, PostMerge, Canary };
std::string_view admin_section_source(AdminSection section);  // "pre-merge", "post-merge", "canary"
// A product version with a hyphen, a plus sign or more than two full stops is a canary build.
bool is_canary_version(std::string_view version);

struct MasterConfigInput {
  bool offline = false;
  // The newest "admin_config" row; throws when there is none or the query fails. Not
  // called offline.
  std::function<api::Config()> read_admin_row;
  std::string ci_merge_target;      // empty: none
  std::string ci_default_branch;    // empty: none
  std::optional<std::string> git_default_branch;  // the worktree's, when it is one
  std::string job_branch;
  std::string product_version;
  bool canary = false;  // the session setting that marks a canary run
  bool ignore_baseline = false;
  CliOverrides cli;
};

struct MasterConfigResult {
  MasterConfig config;
  std::optional<api::AdminConfigMap> admin;
  std::optional<AdminSection> section;  // set when an administrator configuration applied
};

// Steps 1–5 of the master's construction: administrator configuration, post-merge patterns,
// the chosen section, command-line overrides, then the baseline rule. Never fails: a
// missing or unreadable administrator configuration is one info line.
MasterConfigResult settle_master_config(const MasterConfigInput& in, RunSwitches& switches);

// The project-file switches that turn features off, one line each, in a fixed order.
void report_project_switches(const env::ProjectConfig& project);

}  // namespace vorn::run
