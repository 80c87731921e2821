/*
 * Maps project URIs to checkout directories in a JSON file shared by several processes. Recording
 * first reads the map without a lock and stops when the entry already matches. Otherwise it takes
 * the locked path, which reads the file again through the locked descriptor, changes one entry and
 * replaces the file. Readers treat a corrupt file as an empty map, while the writer refuses it, so
 * damaged text is not replaced by a map holding a single entry.
 */
#include "env/project_registry.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/file_io.h"
#include "base/fmt_util.h"
#include "base/log.h"
#include "base/utf8.h"
#include "env/atomic_write.h"
#include "env/home.h"
#include "lpath/path_key.h"
#include "yaml/rich_yaml.h"

namespace vorn::env {

namespace {

constexpr std::string_view kProjectRegistryLog = "project_registry";

using Json = nlohmann::json;

// Holds an open descriptor and, once taken, its flock; releases both on every path out.
class LockedFile {
 public:
  LockedFile() = default;
  ~LockedFile() { reset(); }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Can be called repeatedly: fd_ goes back to -1, so the destructor does not close the same
  // number again after an explicit reset.
  void reset() {
    if (fd_ < 0) return;
    if (locked_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    locked_ = false;
  }
  void open(int fd) {
    reset();
    fd_ = fd;
  }
  void set_locked() { locked_ = true; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool locked_ = false;
};

// Opens and exclusively locks the file at `path`, and makes sure that the locked file is the
// one at the path: an updater that waited may hold a file the previous holder renamed over.
void open_locked(const std::filesystem::path& path, LockedFile& file) {
  while (true) {
    // The first update creates an empty file just to have something to lock; upsert_entry reads
    // that as an empty registry. O_CLOEXEC keeps the descriptor, and the lock with it, out of
    // executed programs.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw io_error_from_errno(errno, path_text(path));
    // Owned from here on, so each throw below also closes it.
    file.open(fd);
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      // Saved first, because reset() makes system calls that may change errno.
      const int err = errno;
      file.reset();
      throw IoError(IoErrorKind::Other, fmt::format("flock {}: {} (os error {})", path_text(path), std::strerror(err), err));
    }
    file.set_locked();
    struct stat held, current;
    if (::fstat(fd, &held) != 0) throw io_error_from_errno(errno, path_text(path));
    if (::stat(path.c_str(), &current) == 0) {
      // Inode numbers are unique only within one device, so both must match.
      if (held.st_dev == current.st_dev && held.st_ino == current.st_ino) return;
    } else if (errno != ENOENT) {
      throw io_error_from_errno(errno, path_text(path));
    }
    file.reset();  // replaced (or removed) while we waited: lock the file there now
  }
}

// Reads through the locked descriptor, not the path, so the text belongs to the file the lock
// covers. pread with its own offset does not depend on the descriptor's position.
std::string read_fd(int fd, const std::filesystem::path& path) {
  std::string out;
  char buf[16384];
  off_t off = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno, path_text(path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

bool same_dir(std::string_view a, std::string_view b) { return lpath::path_components_equal(a, b); }

}  // namespace

// ---------------------------------------------------------------------------------------
// The file's form

ProjectRegistry ProjectRegistry::parse(std::string_view text) {
  int by_uri_keys = 0;
  // A JSON object keeps the last of repeated keys; a repeated "by_uri" is an error instead.
  Json::parser_callback_t on_event = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 means a key of the outermost object; a project URI spelled "by_uri" sits at depth 2
    // and is not counted.
    if (depth == 1 && event == Json::parse_event_t::key && parsed == "by_uri" && ++by_uri_keys > 1)
      throw Error("duplicate field `by_uri`");
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end(), on_event);
  } catch (const Json::exception& e) {
    throw Error(e.what());
  }
  if (!doc.is_object()) throw Error(fmt::format("invalid type: {}, expected struct ProjectRegistry", doc.type_name()));
  ProjectRegistry reg;
  // A document without the key, such as `{}`, is an empty registry and not an error.
  auto it = doc.find("by_uri");
  if (it == doc.end()) return reg;
  if (!it->is_object()) throw Error(fmt::format("invalid type: {}, expected a map for `by_uri`", it->type_name()));
  for (auto& [uri, dir] : it->items()) {
    if (!dir.is_string()) throw Error(fmt::format("invalid type: {}, expected a string for {}", dir.type_name(), debug_str(uri)));
    reg.by_uri[uri] = dir.get<std::string>();
  }
  return reg;
}

std::string ProjectRegistry::dump() const {
  Json doc = Json::object();
  Json& map = doc["by_uri"] = Json::object();
  for (const auto& [uri, dir] : by_uri) map[uri] = dir;
  try {
    // A directory name can hold arbitrary bytes, and the JSON library throws by default for a
    // string that is not UTF-8.
    return doc.dump(2);
  } catch (const Json::exception& e) {
    throw Error(e.what());
  }
}

// ---------------------------------------------------------------------------------------
// Reading and recording

ProjectRegistry read_registry_at(const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const Error&) {
    return {};
  }
  // A reader can meet an empty file between its creation in open_locked and the writer's
  // replacement, so this gives no warning.
  if (text.empty() || !utf8_valid(text)) return {};
  try {
    return ProjectRegistry::parse(text);
  } catch (const Error& e) {
    log::warn(kProjectRegistryLog, "project registry at {} is corrupt, ignoring: {}", path_text(path), e);
    return {};
  }
}

void upsert_entry(const std::filesystem::path& path, std::string_view uri, const std::filesystem::path& dir) {
  std::error_code ec;
  // Noted before the directory is created: only one made here gets its mode set, an existing one
  // keeps its own.
  const bool made = !std::filesystem::exists(path.parent_path(), ec);
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw io_error_from_errno(ec.value(), path_text(path.parent_path()));
  // The envs root holds every environment's keys and databases: the user's alone.
  if (made) std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all, ec);

  LockedFile file;
  // The lock lasts until `file` leaves scope, after the write, so no other updater can read the
  // old text in between and lose this entry.
  open_locked(path, file);
  const std::string text = read_fd(file.fd(), path);
  ProjectRegistry reg;
  if (!text.empty()) {
    try {
      reg = ProjectRegistry::parse(text);
    } catch (const Error& e) {
      throw IoError(IoErrorKind::Other, fmt::format("project registry at {} is corrupt: {}", path_text(path), e));
    }
  }
  auto it = reg.by_uri.find(std::string(uri));
  // Another process may have recorded the same directory during the wait; then nothing is written.
  if (it != reg.by_uri.end() && same_dir(it->second, dir.native())) return;
  // A URI has one directory: a second checkout of the same project replaces the first.
  reg.by_uri[std::string(uri)] = dir.native();
  std::string out;
  try {
    out = reg.dump();
  } catch (const Error& e) {
    throw IoError(IoErrorKind::Other, fmt::format("serialize registry: {}", e));
  }
  // The path now leads to a new inode, which is how updates waiting on the old file notice in
  // open_locked that they must retry.
  atomic_write(path, out, 0600);
}

void record_project_at(const std::filesystem::path& path, const Project& project) {
  const auto* root = std::get_if<lpath::LogicalRoot::ProjectUri>(&project.root->value());
  if (root == nullptr) return;
  const std::string& uri = root->uri;
  ProjectRegistry reg = read_registry_at(path);
  if (auto it = reg.by_uri.find(uri); it != reg.by_uri.end() && same_dir(it->second, project.dir.native())) return;
  try {
    VornConfig file = yaml::rich_yaml::from_file<VornConfig>(project.dir / ".vorn/config.yaml").value;
    // Only the presence of `uri` in the file counts; the key recorded is the URI of the project's
    // root.
    if (!file.project.uri) return;
  } catch (const yaml::Error&) {
    return;
  }
  try {
    upsert_entry(path, uri, project.dir);
  } catch (const Error& e) {
    log::warn(kProjectRegistryLog, "could not update project registry for {}: {}", uri, e);
  }
}

std::filesystem::path registry_path() { return envs_root() / "projects.json"; }

// The catch serves registry_path, which can fail to find the envs root; reading already turns its
// own errors into an empty registry.
ProjectRegistry read_registry() {
  try {
    return read_registry_at(registry_path());
  } catch (const Error&) {
    return {};
  }
}

void record_project(const Project& project) {
  std::filesystem::path path;
  try {
    path = registry_path();
  } catch (const Error& e) {
    // Other kinds of project would not have been recorded anyway, so they get no warning.
    if (const auto* root = std::get_if<lpath::LogicalRoot::ProjectUri>(&project.root->value()))
      log::warn(kProjectRegistryLog, "could not update project registry for {}: {}", root->uri, e);
    return;
  }
  record_project_at(path, project);
}

}  // namespace vorn::env
