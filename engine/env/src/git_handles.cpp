/*
 * Starts libgit2 once, on demand or ahead of need on a helper thread, and turns its raw results
 * into owned handles and strings.
 */
#include "env/git_handles.h"

#include <atomic>
#include <mutex>
#include <system_error>

namespace vorn::env::git {

namespace {
std::once_flag g_init_once;
std::atomic<bool> g_started{false};
}  // namespace

void ensure_init() {
  std::call_once(g_init_once, [] {
    git_libgit2_init();
    g_started.store(true, std::memory_order_release);
  });
}

StartAhead::StartAhead() {
  // Set only after the start has finished; reading false too early merely costs a thread whose
  // `call_once` does nothing new.
  if (g_started.load(std::memory_order_acquire)) return;
  try {
    thread_ = std::thread([] { ensure_init(); });
  } catch (const std::system_error&) {
    // No thread to spare: libgit2 starts on first use instead.
  }
}

StartAhead::~StartAhead() {
  if (thread_.joinable()) thread_.join();
}

std::string last_error_text() {
  const git_error* e = git_error_last();
  return e != nullptr && e->message != nullptr ? std::string(e->message) : std::string("unknown error");
}

std::optional<Repository> open_repository(const std::string& path) {
  ensure_init();
  git_repository* repo = nullptr;
  if (git_repository_open(&repo, path.c_str()) != 0) return std::nullopt;
  return Repository(repo);
}

std::string oid_hex(const git_oid& oid) {
  // One byte more than the digits, for the terminator git_oid_tostr writes; the returned string
  // leaves it out.
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return std::string(buf, GIT_OID_HEXSZ);
}

}  // namespace vorn::env::git
