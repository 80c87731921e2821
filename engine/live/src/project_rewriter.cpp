#include "live/project_rewriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "live/file_module.h"
#include "pgraph/module.h"
#include "pgraph/module_env.h"

namespace vorn::live {

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw io_error_from_errno(errno, path_text(path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw io_error_from_errno(errno, path_text(path));
  // Only a regular file was analysed; anything else at the path now is not ours to replace.
  if (!S_ISREG(st.st_mode)) throw IoError(IoErrorKind::InvalidInput, fmt::format("{}: not a regular file", path_text(path)));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno, path_text(path));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno, path_text(path));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Replaces `path` by `text`: a new temporary file beside it with the original's permission
// bits, synced, renamed over it, then the directory synced. On failure the temporary goes and
// the original is untouched.
void replace_file(const fs::path& path, std::string_view text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw io_error_from_errno(errno, path_text(path));
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".vorn-XXXXXX")).string();
  const int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) throw io_error_from_errno(errno, path_text(path.parent_path()));
  UniqueFd fd(raw);
  const fs::path tmp(tmpl);
  try {
    if (::fchmod(fd.get(), st.st_mode & 07777) != 0) throw io_error_from_errno(errno, path_text(tmp));
    write_all(fd.get(), text, tmp);
    if (::fsync(fd.get()) != 0) throw io_error_from_errno(errno, path_text(tmp));
    if (::close(fd.release()) != 0) throw io_error_from_errno(errno, path_text(tmp));
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw io_error_from_errno(errno, path_text(path));
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new text is in place; a directory that cannot be synced only weakens durability.
  if (dfd) (void)::fsync(dfd.get());
}

}  // namespace

void ProjectRewriter::edit(FileModule& module, pgraph::SourceRange range, std::string text) {
  vorn::check(!committing_, "project rewriter: edit queued during a commit");
  auto [it, added] = index_.try_emplace(&module, files_.size());
  if (added) files_.push_back(FileRewriter{&module, {}});
  files_[it->second].edits.emplace_back(range, std::move(text));
}

void ProjectRewriter::commit() {
  vorn::check(!committing_, "project rewriter: commit inside a commit");
  committing_ = true;
  for (FileRewriter& file : files_) commit_file(file);
  files_.clear();
  index_.clear();
  committing_ = false;
}

void ProjectRewriter::commit_file(FileRewriter& file) {
  const FileModule& module = *file.module;
  const std::string& text = module.source.text();
  std::stable_sort(file.edits.begin(), file.edits.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.start, a.first.end) < std::pair(b.first.start, b.first.end);
  });
  std::string out;
  out.reserve(text.size());
  uint32_t cursor = 0;
  for (const auto& [range, replacement] : file.edits) {
    if (range.start.value < cursor || range.end < range.start || range.end.value > text.size()) {
      // The text between the cursor and this edit does not exist: the file is left as it is.
      log::warn("live", "{}: Invalid range until\n{}", module.format_pos(pgraph::SourceOffset(cursor)),
                module.format_pos(range.start));
      return;
    }
    out.append(text, cursor, range.start.value - cursor);
    out += replacement;
    cursor = range.end.value;
  }
  out.append(text, cursor);

  const fs::path& path = module.source.path();
  try {
    // The edits were made against the analysed text: a file edited since keeps its content.
    if (pgraph::GitHash::blob(std::string_view(read_file(path))) != module.core->git_hash) {
      log::warn("live", "{}: changed since it was analysed, edits not written", path_text(path));
      return;
    }
    // Through a symbolic link the file it names is replaced, as writing in place would.
    std::error_code ec;
    fs::path target = path;
    if (fs::is_symlink(path, ec)) {
      target = fs::canonical(path, ec);
      if (ec) throw IoError(IoErrorKind::NotFound, fmt::format("{}: {}", path_text(path), ec.message()));
    }
    replace_file(target, out);
  } catch (const vorn::Error& e) {
    log::error("live", "Failed to rewrite source file {}: {:#}", path_text(path), e);
  }
}

}  // namespace vorn::live
