// Replays a project history (built and traced by projects/history.py) as jobs of the engine:
// the Python session analyses each checkout, the selector compares it with the previous job's
// stored graph found through the stand-in daemon, and the job's own graph is saved with a job
// row for the next one. Where coverage comes from is behind `CoverageSource`: today the
// tracing stand-in's records, later the extension module's.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "db/job_status.h"
#include "env/git_worktree.h"
#include "env/workspace.h"
#include "live/session_config.h"
#include "net_fixture.h"
#include "pgraph/span_flags.h"
#include "py_source/py_session.h"
#include "run/load_plan_update.h"
#include "run/test_scheduler.h"
#include "run/test_selector.h"
#include "scheduler/testing/scripted_hub.h"
#include "session_fixture.h"
#include "live/lang_session.h"
#include "live/load_plan.h"
#include "run/master_config.h"
#include "run/test_registry.h"
#include "scheduler/scheduler.h"
#include "scheduler/session_report.h"
#include "scheduler/job_report.h"
#include "pgraph/module_env.h"
#include "lpath/logical_path.h"
#include "live/session.h"
#include "pgraph/coverage_hooks.h"
#include "api/db/ch_client.h"
#include "kv/provider.h"

namespace vorn::run::testing {

namespace fs = std::filesystem;

// What one test (or collection, "program.load") ran and met.
struct TestRecord {
  // project file -> (first line of the code object, line) pairs run
  std::map<std::string, std::set<std::pair<uint32_t, uint32_t>>> lines;
  std::vector<std::string> fixtures;
  std::vector<std::string> opened;  // project files opened
  std::string outcome;              // "passed", "failed", "error", "skipped"
};
using Trace = std::map<std::string, TestRecord>;

inline constexpr std::string_view kCollection = "program.load";

// The coverage of a whole run at one commit of the history.
class CoverageSource {
 public:
  virtual ~CoverageSource() = default;
  virtual Trace trace(size_t commit) const = 0;
};

// Output and exit status of a shell command.
inline std::pair<int, std::string> run_command(const std::string& cmd) {
  FILE* pipe = ::popen((cmd + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline std::string git_env() {
  return "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com "
         "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.com GIT_AUTHOR_DATE=2026-01-01T00:00:00+00:00 "
         "GIT_COMMITTER_DATE=2026-01-01T00:00:00+00:00 ";
}

// "passed", "failed" (the call), "error" (setup or teardown) or "skipped" from the phases'
// outcomes.
inline std::string outcome_of(const nlohmann::json& phases) {
  for (const char* when : {"setup", "call", "teardown"}) {
    if (phases.contains(when) && phases[when] == "failed") return std::string(when) == "call" ? "failed" : "error";
  }
  for (const char* when : {"setup", "call"})
    if (phases.contains(when) && phases[when] == "skipped") return "skipped";
  return "passed";
}

inline Trace read_trace(const fs::path& file) {
  std::ifstream in(file);
  const nlohmann::json doc = nlohmann::json::parse(in);
  Trace out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    TestRecord r;
    for (auto f = it.value()["lines"].begin(); f != it.value()["lines"].end(); ++f)
      for (const auto& l : f.value()) r.lines[f.key()].emplace(l[0].get<uint32_t>(), l[1].get<uint32_t>());
    r.fixtures = it.value()["fixtures"].get<std::vector<std::string>>();
    r.opened = it.value()["opened"].get<std::vector<std::string>>();
    r.outcome = outcome_of(it.value()["outcome"]);
    out.emplace(it.key(), std::move(r));
  }
  return out;
}

// One project's history, built by the Python side in a temporary directory: the repository
// (left at its last commit) and the tracing stand-in's record of every commit's full run.
class History : public CoverageSource {
 public:
  struct Commit {
    std::string hash, kind;
  };

  explicit History(std::string project) : project_(std::move(project)) {
    const std::string script = VORN_SOURCE_DIR "/engine/run/tests/projects/history.py";
    auto [status, out] = run_command(fmt::format("/usr/bin/python3 {} --keep {} {}", script, tmp_.path().string(), project_));
    output_ = std::move(out);
    if (status != 0) return;
    auto [st, log] = run_command(git_env() + "git -C " + repo().string() + " log --reverse --format='%H %s'");
    if (st != 0) return;
    for (size_t pos = 0; pos < log.size();) {
      const size_t eol = log.find('\n', pos);
      const std::string line = log.substr(pos, eol - pos);
      pos = eol == std::string::npos ? log.size() : eol + 1;
      const size_t sp = line.find(' ');
      if (sp != std::string::npos) commits_.push_back({line.substr(0, sp), line.substr(sp + 1)});
    }
    // The session's project configuration is no file of the history.
    py_source::testing::write_file(repo() / ".vorn/config.yaml", "project:\n  timezone: UTC\n");
    py_source::testing::write_file(repo() / ".git/info/exclude", ".vorn/\n");
    built_ = !commits_.empty();
  }

  bool built() const { return built_; }
  const std::string& python_output() const { return output_; }
  const std::string& project() const { return project_; }
  const std::vector<Commit>& commits() const { return commits_; }
  fs::path repo() const { return tmp_.path() / project_ / "repo"; }

  Trace trace(size_t commit) const override {
    const std::string kind = commit == 0 ? "base" : commits_[commit].kind;
    return read_trace(tmp_.path() / project_ / fmt::format("trace-{}.json", kind));
  }

  void checkout(size_t commit) const {
    auto [status, out] = run_command(git_env() + "git -C " + repo().string() + " checkout -q --detach " + commits_[commit].hash);
    if (status != 0) throw std::runtime_error("git checkout: " + out);
  }

  // pytest.ini's settings the session needs: `pythonpath`, `python_files`, doctest modules.
  std::string ini(std::string_view key) const {
    std::ifstream in(repo() / "pytest.ini");
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq);
      while (!k.empty() && k.back() == ' ') k.pop_back();
      if (k == key) return line.substr(line.find_first_not_of(' ', eq + 1));
    }
    return {};
  }

 private:
  std::string project_;
  py_source::testing::TempDir tmp_;
  std::string output_;
  std::vector<Commit> commits_;
  bool built_ = false;
};

// The Python session of one job over the checkout, with the test scope loaded.
struct ProjectAnalysis {
  // `checkout` is the history's repository or a clone of it; `scope` a test directory the job
  // is limited to (empty: the whole project).
  ProjectAnalysis(const History& h, fs::path checkout, std::shared_ptr<const live::SessionConfig> config,
                  const std::string& scope_dir = "")
      : root(std::move(checkout)) {
    lpath::LogicalRootRegistry::init();
    workspace = std::make_unique<env::Workspace>(env::Workspace::create(root, env::CiMeta{}));
    py_source::PySessionConfig cfg;
    cfg.pytest_root = root;
    cfg.venv.dir = "/usr";
    // pytest puts the resolved directory on sys.path ("." is the root itself).
    fs::path import_dir = (root / h.ini("pythonpath")).lexically_normal();
    if (!import_dir.has_filename()) import_dir = import_dir.parent_path();
    cfg.venv.last_import_dirs = {import_dir};
    cfg.venv.bin_exts = {"cpython-311-x86_64-linux-gnu.so", "abi3.so", "so"};
    loader = std::make_shared<py_source::testing::SnapshotLoader>();
    static const auto modules =
        py_source::testing::take_snapshot("builtins os json abc math ast pathlib importlib pytest functools");
    loader->snapshot = &modules;
    session = py_source::PySession::create(py_source::PySessionContext{live::SessionContext{"", {}, std::move(config), false, false},
                                                         std::move(cfg), loader, workspace.get()});
    py_source::SelectScope scope;
    scope.insert_test_dirs = true;
    if (const std::string globs = h.ini("python_files"); !globs.empty()) {
      scope.python_files.clear();
      for (size_t pos = 0; pos < globs.size();) {
        const size_t sp = globs.find(' ', pos);
        const std::string g = globs.substr(pos, sp - pos);
        if (!g.empty()) scope.python_files.push_back(g);
        pos = sp == std::string::npos ? globs.size() : sp + 1;
      }
    }
    scope.doctest_modules = h.ini("addopts").find("--doctest-modules") != std::string::npos;
    if (!scope_dir.empty()) scope.test_selectors = {(root / scope_dir).string()};
    session->set_select_scope(std::move(scope));
    test_scope = session->load_test_scope();
  }

  // The source module of a project file, loaded as the interpreter would have; none when it
  // cannot be analysed.
  py_source::PySourceModule* module(const std::string& rel) {
    abs_keep.push_back((root / rel).native());
    const py_source::ModuleResult r = session->get_module_by_path(workspace->resolve_path(abs_keep.back()), std::nullopt);
    const py_source::PyModuleRef* m = std::get_if<py_source::PyModuleRef>(&r);
    return m == nullptr ? nullptr : m->as_source();
  }

  // The unit a traced line belongs to: the code object that ran it (the innermost around the
  // line's first non-blank byte that starts no later than the frame's first line), and its
  // unit there.
  static pgraph::CodeUnit* unit_at_line(py_source::PySourceModule& m, uint32_t first, uint32_t line) {
    const pgraph::SourceFile& src = m.file->source;
    if (line == 0 || line > src.num_lines()) return nullptr;
    uint32_t off = src.line_starts()[line - 1].value;
    const std::string_view text = src.text();
    while (off < text.size() && (text[off] == ' ' || text[off] == '\t')) ++off;
    const py_source::CodeObject* co = &m.root;
    for (bool deeper = true; deeper;) {
      deeper = false;
      for (auto it = co->children.iter(); it != std::default_sentinel; ++it) {
        const py_source::CodeObject& child = **it;
        if (child.start <= off && off < child.end &&
            src.get_line_col(pgraph::SourceOffset(child.start)).line <= first) {
          co = &child;
          deeper = true;
          break;
        }
      }
    }
    const std::optional<pgraph::CodeUnit*> u = co->unit_at_pos(off);
    if (!u) return nullptr;
    // A module or class body running a `def` defines the function without calling it: that
    // is the body's own statement, not the function's unit.
    constexpr uint8_t kNested = pgraph::kUnitFunction | pgraph::kUnitMethod | pgraph::kUnitConstructor;
    if (((*u)->flags & kNested) == 0 || (co != &m.root && (*u)->start.value == co->start)) return *u;
    for (auto it = co->units.rbegin(); it != co->units.rend(); ++it)
      if ((*it)->start.value <= off && ((*it)->flags & kNested) == 0) return *it;
    return *u;
  }

  // Records `r` into `span`'s collector: the unit of every line it ran.
  void record(pgraph::CoverageSpan& span, const TestRecord& r) {
    for (const auto& [file, lines] : r.lines) {
      if (!file.ends_with(".py")) continue;
      py_source::PySourceModule* m = module(file);
      if (m == nullptr) continue;
      for (const auto& [first, l] : lines)
        if (pgraph::CodeUnit* u = unit_at_line(*m, first, l)) span.collector.add_callee(u);
    }
  }

  fs::path root;
  std::unique_ptr<env::Workspace> workspace;
  std::shared_ptr<py_source::testing::SnapshotLoader> loader;
  std::unique_ptr<py_source::PySession> session;
  live::TestScope test_scope;
  std::deque<std::string> abs_keep;  // resolved paths view into these
};

inline pgraph::SpanResult span_result(const std::string& outcome) {
  if (outcome == "passed") return pgraph::SpanResult::Ok;
  if (outcome == "failed") return pgraph::SpanResult::Failed;
  if (outcome == "skipped") return pgraph::SpanResult::SkippedInCode;
  return pgraph::SpanResult::Error;
}

// What a test observed, comparable across commits: the text of every project line it ran
// (line numbers shift), the content of every file it opened, its fixtures.
inline std::set<std::string> observed(const TestRecord& r, const fs::path& root) {
  std::set<std::string> out;
  for (const auto& [file, lines] : r.lines) {
    std::ifstream in(root / file);
    std::string text;
    uint32_t n = 0;
    std::set<uint32_t> numbers;
    for (const auto& [first, l] : lines) numbers.insert(l);
    while (std::getline(in, text)) {
      if (!numbers.contains(++n)) continue;
      const size_t b = text.find_first_not_of(" \t");
      out.insert(file + ": " + (b == std::string::npos ? "" : text.substr(b)));
    }
  }
  for (const std::string& f : r.opened) out.insert(f + " opened: " + py_source::testing::read_file(root / f));
  for (const std::string& f : r.fixtures) out.insert("fixture " + f);
  return out;
}

struct CommitOutcome {
  std::string project, kind;
  size_t tests = 0, selected = 0;
  size_t affected = 0;  // must run: changed since their baseline result's run, or failing
  size_t changed = 0;   // flipped or observing a change
  bool observed_by_none = false;
  std::vector<std::string> misses;

  std::string summary() const {
    const double precision = selected == 0 ? 1.0 : static_cast<double>(affected) / static_cast<double>(selected);
    return fmt::format("{} {}: {}/{} selected, {} changed, {} must run, precision {:.2f}{}{}", project, kind, selected,
                       tests, changed, affected, precision, observed_by_none ? fmt::format(", no test sees it: {}/{} skipped",
                                                                           tests - selected, tests)
                                                                : "",
                       misses.empty() ? "" : fmt::format(", {} MISSED", misses.size()));
  }
};

// One job of a scenario.
struct Job {
  size_t commit = 0;
  std::string branch = "main";
  std::vector<std::string> postmerge;  // branches searched for baselines along the ancestry
  std::optional<pgraph::JobRef> rerun;  // the earlier job this one reruns
  std::optional<fs::path> checkout;     // a clone of the history instead of its repository
  std::string scope;                    // the test directory the job is limited to
  std::set<std::string> unfinished;     // tests the job never finished: NOT_SET, the job FAILED
};

struct JobResult {
  CommitOutcome outcome;
  db::JobStatus row;
  std::vector<std::string> baselines;  // pretty ids of the baselines loaded
  std::string trigger;
};

// The jobs of a history against one stand-in daemon.
class HistoryDriver {
 public:
  explicit HistoryDriver(const History& h, const CoverageSource* coverage = nullptr)
      : history_(h), coverage_(coverage != nullptr ? *coverage : h) {
    // To study a miss: the walk's debug lines say which hunk reached which tests.
    if (std::getenv("VORN_HISTORY_DEBUG") != nullptr) log::set_min_level(log::Level::Debug);
    role_ = env::testing::collector_role(daemon_.db_url());
    role_.env.kv_addr = "127.0.0.1:" + std::to_string(daemon_.kv_port);
    role_.env.insecure = true;
    auto cfg = std::make_shared<live::SessionConfig>();
    cfg->role = role_;
    cfg->run.skip_redundant = true;
    config_ = std::move(cfg);
    ch_ = std::make_unique<api::ChClientSync>(api::ChClientSync::create(role_));
  }

  // Jobs of one scenario share a profile; each scenario takes its own.
  std::string profile = "host/history/repo#1";

  // Every commit of the history as one job of branch main, each after the one before.
  std::vector<CommitOutcome> run_straight() {
    std::vector<CommitOutcome> out;
    for (size_t i = 0; i < history_.commits().size(); ++i) out.push_back(run(Job{i}).outcome);
    return out;
  }

  // One job as a CI job would run it: the selection against the baselines its sources give,
  // the gate, then the job's own graph (the staged tests' traces, the skipped ones' coverage
  // copied) saved with its row.
  JobResult run(const Job& job) {
    const History::Commit& c = history_.commits()[job.commit];
    const fs::path root = job.checkout.value_or(history_.repo());
    if (!job.checkout) history_.checkout(job.commit);
    JobResult res{CommitOutcome{history_.project(), c.kind}};
    CommitOutcome& o = res.outcome;
    const Trace now = coverage_.trace(job.commit);
    observed_by_commit_.try_emplace(job.commit, observations(now, root));
    ProjectAnalysis a(history_, root, config_, job.scope);

    SelectSettings settings;
    settings.commit = c.hash;
    settings.worktree = env::GitWorktree{root, job.branch, "", c.hash, "repo", "main"};
    settings.rerun = job.rerun;
    for (const std::string& b : job.postmerge) settings.master.add_postmerge_branch(b);
    auto selector = std::make_unique<TestSelector>(graph_serde::StableAlloc::create(), settings);
    selector->test_scope = a.test_scope;
    db::JobStatus& row = res.row;
    row.id = Uuid::new_v4();
    row.profile_uri = profile;
    row.branch = job.branch;
    row.git_hash = c.hash;
    row.trigger = "ci";
    selector->load_baselines(*a.session, row);  // ends with the load plan: in-scope marks, modules to load
    TestSelector& sel = *selector;
    for (const LoadedBaseline& b : sel.baselines) res.baselines.push_back(b.report.job->pretty_id);
    res.trigger = row.trigger;

    // Collection (of the job's scope): the scheduler stages what the selection marks and
    // what no baseline knows, and copies the skipped tests' coverage from the baselines.
    std::vector<Uuid> loaded;
    for (const LoadedBaseline& b : sel.baselines) loaded.push_back(b.report.job->id);
    std::unique_ptr<TestScheduler> ts = scheduler_for(std::move(selector));
    std::vector<CollectedTest> collected;
    for (const auto& [id, rec] : now) {
      if (id == kCollection || !id.starts_with(job.scope)) continue;
      ++o.tests;
      CollectedTest t;
      t.nodeid = id;
      t.fixtures = rec.fixtures;
      collected.push_back(std::move(t));
    }
    ts->handle_collected(collected, {}, *a.session);
    std::set<std::string> staged;
    for (const scheduler::Task& t : ts->tasks) staged.insert(t.def->name);
    o.selected = staged.size();
    check_gate(o, sel, loaded, job, now, staged);
    o.observed_by_none = !loaded.empty() && o.changed == 0;

    // Where each test's result in this job's graph comes from: its own run, else the first
    // loaded baseline holding it (copies never overwrite).
    std::map<std::string, std::optional<size_t>>& source = provenance_[row.id];
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it)
      for (const auto& [id, from] : provenance_[*it]) source[id] = from;
    for (const std::string& id : staged)
      source[id] = job.unfinished.contains(id) ? std::nullopt : std::optional<size_t>(job.commit);

    pgraph::PGraph& g = a.session->live->pgraph;
    if (auto it = now.find(std::string(kCollection)); it != now.end()) {
      pgraph::CoverageSpan* load = g.get_span("program.load", "collect", 0);
      load->result = pgraph::SpanResult::Ok;
      a.record(*load, it->second);
    }
    uint64_t ok = 0, failures = 0;
    for (const std::string& id : staged) {
      const TestRecord& r = now.at(id);
      pgraph::CoverageSpan* t = g.get_span("test", id, 0x20);
      t->elapsed = std::chrono::milliseconds(1);
      if (job.unfinished.contains(id)) {
        t->result = pgraph::SpanResult::NotSet;
        continue;
      }
      t->result = span_result(r.outcome);
      a.record(*t, r);
      for (const std::string& f : r.fixtures) {
        pgraph::CoverageSpan* fs = g.get_span("fixture", f, static_cast<uint64_t>(FixtureScope::Function));
        fs->result = pgraph::SpanResult::Ok;
        t->collector.called_spans.insert(fs);
      }
      (r.outcome == "failed" || r.outcome == "error" ? failures : ok) += 1;
    }

    row.date = kDay;
    row.serial = ++serial_;
    row.start_time = UtcTime(kDay.time_since_epoch()) + std::chrono::minutes(serial_);
    row.num_ok = ok;
    row.num_failures = failures;
    row.result = failures == 0 && job.unfinished.empty() ? 1 : 2;
    *g.core.job = row.to_job_ref();
    a.session->live->save(role_, row.id);
    ch_->inner().insert("job_status", std::span<const db::JobStatus>(&row, 1));
    return res;
  }

  const env::RoleConfig& role() const { return role_; }

  // A test scheduler of one worker over a scripted hub: only its staging is used.
  std::unique_ptr<TestScheduler> scheduler_for(std::unique_ptr<TestSelector> selector) {
    TestSchedulerArgs a;
    a.scheduler.parallel.node_count = 1;
    a.scheduler.parallel.workers_per_node = 1;
    auto clock = std::make_shared<scheduler::testing::VirtualClock>();
    a.scheduler.hub = std::make_unique<scheduler::testing::ScriptedHub>(clock);
    a.scheduler.db = scheduler::testing::offline_db();
    a.scheduler.clock = clock;
    a.config = config_;
    a.project = env::ProjectConfig::create("");
    a.selection = selector_selection(std::move(selector));
    return TestScheduler::create(std::move(a));
  }

 private:
  static constexpr std::chrono::sys_days kDay{std::chrono::year(2026) / 1 / 1};
  using Observations = std::map<std::string, std::set<std::string>>;

  static Observations observations(const Trace& t, const fs::path& root) {
    Observations out;
    for (const auto& [id, rec] : t) out[id] = observed(rec, root);
    return out;
  }

  // A test the job leaves out reuses a baseline's result: against every loaded baseline that
  // holds it, the run that result came from must show the same outcome and observations.
  void check_gate(CommitOutcome& o, const TestSelector& sel, const std::vector<Uuid>& loaded, const Job& job,
                  const Trace& now, const std::set<std::string>& staged) {
    const Observations& here = observed_by_commit_.at(job.commit);
    for (const auto& [id, rec] : now) {
      if (id == kCollection || !id.starts_with(job.scope)) continue;
      std::string why;
      bool any = loaded.empty();
      for (const Uuid& b : loaded) {
        auto src = provenance_[b].find(id);
        if (src == provenance_[b].end()) continue;
        any = true;
        if (!src->second) {
          why = "its baseline result is NOT_SET";
          continue;
        }
        const TestRecord* before = nullptr;
        const Trace then = coverage_.trace(*src->second);
        if (auto t = then.find(id); t != then.end()) before = &t->second;
        if (before == nullptr || before->outcome != rec.outcome) {
          why = fmt::format("{} -> {} since {}", before ? before->outcome : "absent", rec.outcome,
                            history_.commits()[*src->second].kind);
        } else if (observed_by_commit_.at(*src->second).at(id) != here.at(id)) {
          why = fmt::format("observed a change since {}", history_.commits()[*src->second].kind);
        }
      }
      if (!any) why = "no baseline holds it";
      if (!why.empty()) ++o.changed;
      if (why.empty() && (rec.outcome == "failed" || rec.outcome == "error")) why = "fails in the full run";
      if (!why.empty()) ++o.affected;
      if (staged.contains(id) || why.empty()) continue;
      auto it = sel.registry.tests.find(id);
      std::string marks = it == sel.registry.tests.end()
                              ? "<not in registry>"
                              : fmt::format("baselines {} required {}", it->second->task_def.select.n_baselines,
                                            it->second->task_def.select.n_required);
      o.misses.push_back(fmt::format("{} {}: missed {} ({}); selection: {}", o.project, o.kind, id, why, marks));
    }
  }

  const History& history_;
  const CoverageSource& coverage_;
  env::testing::StandIn daemon_;
  env::RoleConfig role_;
  std::shared_ptr<const live::SessionConfig> config_;
  std::unique_ptr<api::ChClientSync> ch_;
  uint64_t serial_ = 0;
  std::map<size_t, Observations> observed_by_commit_;  // taken while each commit was checked out
  // Per saved job, each test's result: the commit whose run it came from (none: NOT_SET).
  std::map<Uuid, std::map<std::string, std::optional<size_t>>> provenance_;
};

}  // namespace vorn::run::testing
