// Owning handles over libgit2 objects, and the library's one-time start.
//
// libgit2 is started once per process and never shut down: repositories are opened from
// several places (worktree facts, coverage export) and shutting down under one of them would
// free global state another still uses. Its ownership check stays on, as git's own
// `safe.directory` rule: a repository owned by another user is not opened.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <git2.h>

#include "env/git_init.h"

namespace vorn::env::git {

// The text of libgit2's last error on this thread ("unknown error" when it set none).
std::string last_error_text();

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

using Repository = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;
using Reference = std::unique_ptr<git_reference, Deleter<git_reference, git_reference_free>>;
using Object = std::unique_ptr<git_object, Deleter<git_object, git_object_free>>;
using Remote = std::unique_ptr<git_remote, Deleter<git_remote, git_remote_free>>;
using Config = std::unique_ptr<git_config, Deleter<git_config, git_config_free>>;
using Revwalk = std::unique_ptr<git_revwalk, Deleter<git_revwalk, git_revwalk_free>>;
using Blob = std::unique_ptr<git_blob, Deleter<git_blob, git_blob_free>>;

// Opens the repository at exactly `path` (no upward search); nullopt on any failure.
std::optional<Repository> open_repository(const std::string& path);

// "%40s" of an object id: 40 lower-case hexadecimal digits.
std::string oid_hex(const git_oid& oid);

}  // namespace vorn::env::git
