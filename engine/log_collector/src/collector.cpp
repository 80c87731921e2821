/*
 * Follows log files from one background thread and hands their rows to a sink. `start_with_sink`
 * launches the thread, which repeats `poll_once` in `run` until the stop flag is set, then does a
 * last round and `finish`. The `Collector` handle and the thread share just that flag and the
 * failure text. `CollectorState` lives on the thread's own stack, so it needs no lock.
 */
#include "log_collector/collector.h"

#include <glob.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fmt_util.h"
#include "base/log.h"

namespace vorn::log_collector {
namespace {

constexpr std::string_view kCollectorLog = "log_collector";

// glob(3) takes any text literally where it is no pattern; refuse what can only be a mistake.
void check_pattern(const std::string& pattern) {
  if (pattern.empty()) throw Error("empty pattern");
  if (pattern.find('\0') != std::string::npos) throw Error("pattern contains a NUL byte");
  // Steps over escaped characters and whole classes, so a '[' counts only where it opens a class.
  // A ']' directly after '[', '[!' or '[^' is a member, not the end: "[]a]" closes at index 3,
  // while "[]" is refused as unclosed.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
      continue;
    }
    if (pattern[i] != '[') continue;
    size_t j = i + 1;
    if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
    if (j < pattern.size() && pattern[j] == ']') ++j;
    size_t close = pattern.find(']', j);
    if (close == std::string::npos) throw Error(fmt::format("unclosed character class at {}", i));
    i = close;
  }
}

UtcTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

void run(std::vector<std::string> patterns, std::shared_ptr<Sink> sink, Settings settings,
         std::shared_ptr<std::atomic<bool>> stop) {
  log::info(kCollectorLog, "log collector started on {} pattern(s)", patterns.size());
  CollectorState state(std::move(patterns), std::move(sink), settings);
  while (!stop->load()) {
    state.poll_once();
    // Sleep in short steps so that stop does not wait out a whole interval.
    auto until = std::chrono::steady_clock::now() + settings.interval;
    // The clock can pass `until` between the check and the subtraction; the sleep is then negative
    // and returns at once.
    while (!stop->load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
  // Picks up what was written since the last round; it must come before `finish`, which drops the
  // writers.
  state.poll_once();
  state.finish();
  log::info(kCollectorLog, "log collector stopped");
}

std::mutex g_global_lock;
std::optional<Collector> g_global;

}  // namespace

std::vector<std::string> expand(const std::string& pattern) {
  check_pattern(pattern);
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      struct stat st{};
      // `stat` follows links, so a link to a regular file counts. Directories and files gone since
      // the glob are left out.
      if (::stat(g.gl_pathv[i], &st) == 0 && S_ISREG(st.st_mode)) out.emplace_back(g.gl_pathv[i]);
    }
  }
  ::globfree(&g);
  // Any other nonzero result, such as no match, gives an empty list: the files may still appear in
  // a later round.
  if (rc == GLOB_NOSPACE) throw Error("out of memory while expanding");
  return out;
}

// Programs missing from `pids` keep the pid they had, so a map holding just the latest spawns can
// be applied over a full answer.
void apply_pids(Tailers& tailers, const std::map<std::string, uint32_t>& pids) {
  for (auto& [path, t] : tailers) {
    if (!t.supervisor_program()) continue;
    if (auto it = pids.find(*t.supervisor_program()); it != pids.end()) t.set_supervised_pid(it->second);
  }
}

CollectorState::CollectorState(std::vector<std::string> patterns, std::shared_ptr<Sink> sink, Settings settings)
    : patterns_(std::move(patterns)), sink_(std::move(sink)), settings_(std::move(settings)) {}

void CollectorState::poll_once() {
  for (const std::string& pattern : patterns_) {
    std::vector<std::string> paths;
    try {
      paths = expand(pattern);
    } catch (const Error& e) {
      log::warn(kCollectorLog, "bad log pattern {}: {}", pattern, e);
      continue;
    }
    for (std::string& p : paths) {
      // A known path keeps its tailer from round to round, also when two patterns match it;
      // entries stay even once the file is gone.
      if (tailers_.contains(p)) continue;
      log::debug(kCollectorLog, "tailing {}", p);
      tailers_.emplace(p, Tailer::create(p));
    }
  }
  UtcTime round = now_utc();
  if (!asked_supervisor_) {
    bool any = false;
    for (auto& [p, t] : tailers_) any = any || t.supervisor_program().has_value();
    if (any) {
      // Set before the call, so a supervisor that does not answer is not asked again in each
      // round. Later pids come from the spawn events below.
      asked_supervisor_ = true;
      if (auto infos = supervisor::all_process_info(settings_.supervisor)) {
        std::map<std::string, uint32_t> pids;
        for (const auto& info : *infos) pids[info.name] = info.pid;
        apply_pids(tailers_, pids);
      } else {
        log::debug(kCollectorLog, "supervisor state unavailable; supervisor-managed files get pid 0");
      }
    }
  }
  // Supervisord's own logs are polled first, so that a restart seen there updates the pids before
  // the programs' files are read in the same round. If a program was spawned twice, the last event
  // taken wins.
  std::map<std::string, uint32_t> spawned;
  for (auto& [p, t] : tailers_) {
    if (!t.is_supervisord_log()) continue;
    t.poll(*sink_, round);
    for (auto& [prog, pid] : t.take_spawn_events()) spawned[prog] = pid;
  }
  if (!spawned.empty()) apply_pids(tailers_, spawned);
  for (auto& [p, t] : tailers_)
    if (!t.is_supervisord_log()) t.poll(*sink_, round);
}

void CollectorState::finish() {
  for (auto& [p, t] : tailers_) {
    t.flush_pending(*sink_);
    t.flush_spans(*sink_, true);
    t.drop_writers();
  }
}

Collector start(std::vector<std::string> patterns) {
  return start_with_sink(std::move(patterns), std::make_shared<TeleSink>());
}

Collector start_with_sink(std::vector<std::string> patterns, std::shared_ptr<Sink> sink, Settings settings) {
  Collector c;
  c.owner_pid_ = ::getpid();
  // Held by shared pointer because the handle may be moved while the thread runs; a reference into
  // `c` would dangle.
  c.stop_ = std::make_shared<std::atomic<bool>>(false);
  c.failure_ = std::make_shared<std::string>();
  try {
    c.thread_ = std::thread([patterns = std::move(patterns), sink = std::move(sink), settings = std::move(settings),
                             stop = c.stop_, failure = c.failure_]() mutable {
      // The kernel keeps 15 bytes of a thread name: "vorn-log-collector" shows as its prefix.
      ::pthread_setname_np(::pthread_self(), "vorn-log-collec");
      // An exception leaving a thread function would terminate the process, so it is kept as text
      // for `stop` to log.
      try {
        run(std::move(patterns), std::move(sink), std::move(settings), stop);
      } catch (const std::exception& e) {
        *failure = e.what();
      } catch (...) {
        *failure = "unknown exception";
      }
    });
  } catch (const std::system_error&) {
    // Without a thread the collector does nothing; stop then has nothing to join.
  }
  return c;
}

void Collector::stop() {
  if (!thread_.joinable()) return;
  // Destroying a joinable `std::thread` terminates the process, and here there is nothing to join,
  // so the handle moves to the heap and is never destroyed.
  if (::getpid() != owner_pid_) {
    // Inherited across fork: the thread runs only in the parent. Leak the handle on purpose.
    new std::thread(std::move(thread_));
    return;
  }
  stop_->store(true);
  thread_.join();
  // The join orders the thread's write of the text before this read, so no lock is needed.
  if (!failure_->empty()) log::warn(kCollectorLog, "log collector thread panicked: {}", debug_str(*failure_));
}

Collector::~Collector() { stop(); }

Collector& Collector::operator=(Collector&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable `std::thread` would terminate the process, so the old thread is
    // joined first.
    stop();
    stop_ = std::move(other.stop_);
    failure_ = std::move(other.failure_);
    thread_ = std::move(other.thread_);
    owner_pid_ = other.owner_pid_;
  }
  return *this;
}

void start_global(std::vector<std::string> patterns) {
  std::lock_guard lock(g_global_lock);
  // The old thread is joined before the new one starts, so the two never follow the same files at
  // once. The lock is held meanwhile, and other callers wait.
  if (g_global) g_global->stop();
  g_global.reset();
  g_global = start(std::move(patterns));
}

void stop_global() {
  std::lock_guard lock(g_global_lock);
  if (!g_global) return;
  g_global->stop();
  g_global.reset();
}

}  // namespace vorn::log_collector
