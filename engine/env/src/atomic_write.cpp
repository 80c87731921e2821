#include "env/atomic_write.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/error.h"
#include "base/utf8.h"

namespace vorn::env {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's error (a delayed write error shows here).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

void write_all(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno, what);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::filesystem::path atomic_write_temp_path(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  const std::string ext = path.extension().native();
  if (!utf8_valid(ext)) {
    tmp.replace_extension("tmp");
  } else {
    tmp += ".tmp";
  }
  return tmp;
}

void atomic_write(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  const std::filesystem::path tmp = atomic_write_temp_path(path);
  const std::string tmp_text = utf8_lossy(tmp.native());
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) throw io_error_from_errno(errno, tmp_text);
    // A temporary left by an earlier attempt keeps its mode: set it here.
    if (mode != 0666 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) throw io_error_from_errno(errno, tmp_text);
    write_all(fd.get(), bytes, tmp_text);
    // The content must be on disk before the rename makes it the file's content.
    if (::fsync(fd.get()) != 0 || fd.close() != 0) throw io_error_from_errno(errno, tmp_text);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw io_error_from_errno(err, utf8_lossy(path.native()));
  }
  // And the rename itself, which lives in the directory.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A file system that cannot sync a directory (EINVAL) gives no stronger promise to ask for.
  if ((dfd.get() < 0 || ::fsync(dfd.get()) != 0) && errno != EINVAL)
    throw io_error_from_errno(errno, utf8_lossy(dir.native()));
}

}  // namespace vorn::env
