// The test host object (see host.h).
#include "host.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "j4/fs_reroute.h"
#include "j4/fs_trace.h"
#include "run/global_coverage.h"
#include "run/task_context.h"

using namespace vorn;
using namespace vorn::j4;

namespace {

// Stores each record as one "LEVEL message" line, the form the tests search. Records may come from
// several threads, so `mu` guards `lines` here and in vorn_fs_host_take_log.
struct Captured : log::Sink {
  void write(const log::Record& r) override {
    std::lock_guard lock(mu);
    lines += std::string(log::level_name(r.level)) + " " + r.message + "\n";
  }
  std::mutex mu;
  std::string lines;
};

// The pointer is allocated once and never deleted, so the sink outlives the static destructors and
// can still take records at exit.
std::shared_ptr<Captured>& capture_sink() {
  static auto* const sink = new std::shared_ptr<Captured>(std::make_shared<Captured>());
  return *sink;
}

void take_log_sink() {
  log::set_sink(capture_sink());
  log::set_min_level(log::Level::Debug);
}

// The static initializer runs once, so repeated calls do not set the sink again.
Captured& captured() {
  static const bool installed = (take_log_sink(), true);
  (void)installed;
  return *capture_sink();
}

char* dup(const std::string& s) { return ::strdup(s.c_str()); }

void no_switch(run::Probe, bool) {}

}  // namespace

extern "C" {

// The sink is set first, so that the lines logged by the installation are caught. A repeated call
// returns the stored count.
long vorn_fs_host_install(void) {
  captured();
  fs_trace::install();
  return static_cast<long>(*fs_trace::installed_count());
}

long vorn_fs_host_installed_count(void) {
  const auto n = fs_trace::installed_count();
  return n ? static_cast<long>(*n) : -1;
}

void vorn_fs_host_set_logging(int on) {
  captured();
  fs_trace::set_logging(on != 0);
}

// Policy 0 isolates and any other value shares. On failure `*err` receives a malloc'd message that
// the caller frees.
int vorn_fs_host_register(const char* pattern, int policy, char** err) {
  captured();
  try {
    fs_reroute::register_rule(pattern, policy == 0 ? fs_reroute::Policy::Isolate : fs_reroute::Policy::Share);
    return 0;
  } catch (const std::exception& e) {
    *err = dup(e.what());
    return -1;
  }
}

// The first call installs the process coverage with the task; later ones only swap the task. A
// negative worker means none.
void vorn_fs_host_set_task(int worker, int is_main) {
  captured();
  auto task = worker < 0 ? nullptr : run::TaskContext::create(worker, is_main != 0, std::nullopt, {}, 0);
  auto& board = run::GlobalCoverage::instance();
  if (!board.is_installed()) {
    board.install_process_coverage(std::move(task), false, true, no_switch);
    take_log_sink();  // the tracer made by the installation took the sink
  } else {
    board.set_process_task_ctx(std::move(task));
  }
}

// Gives -1 when no rule matches, otherwise the policy's numeric value.
int vorn_fs_host_policy(const char* path) {
  const auto p = fs_reroute::policy_for(path);
  return p ? static_cast<int>(*p) : -1;
}

int vorn_fs_host_seed(int worker, char** err) {
  try {
    fs_reroute::seed_isolated_copies(worker);
    return 0;
  } catch (const Error& e) {
    *err = dup(e.chain());
    return -1;
  }
}

// Empties the text under the lock, so no line is lost or returned twice. The caller frees the
// result.
char* vorn_fs_host_take_log(void) {
  Captured& c = captured();
  std::lock_guard lock(c.mu);
  return dup(std::exchange(c.lines, {}));
}

char* vorn_fs_host_take_violations(void) {
  std::string out;
  if (auto task = run::GlobalCoverage::instance().process_task()) {
    for (const std::string& v : task->drain_violations()) out += v + "\n";
  }
  return dup(out);
}

// Closed before the check, so that a failed flush also gives -1.
int vorn_fs_host_own_write(const char* path, const char* text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return out ? 0 : -1;
}

void vorn_fs_host_push_import(const char* name) { fs_trace::push_import_exec(name); }
void vorn_fs_host_pop_import(void) { fs_trace::pop_import_exec(); }
void vorn_fs_host_enter_scan(void) { fs_trace::enter_import_scan(); }
void vorn_fs_host_leave_scan(void) { fs_trace::leave_import_scan(); }
char* vorn_fs_host_canonical(const char* path) { return dup(fs_trace::canonical(path)); }

}  // extern "C"
