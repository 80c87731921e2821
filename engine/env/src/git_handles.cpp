#include "env/git_handles.h"

#include <mutex>

namespace vorn::env::git {

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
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
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return std::string(buf, GIT_OID_HEXSZ);
}

}  // namespace vorn::env::git
