#include "cov_export/out_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/error.h"
#include "base/file_io.h"

namespace vorn::cov_export {

namespace {

std::atomic<uint64_t> g_serial{0};

}  // namespace

AtomicOutput::AtomicOutput(const std::filesystem::path& dest) : dest_(dest) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(dest, ec);
  if (ec) throw io_error_from_errno(ec.value(), path_text(dest));
  // Created with 0666 under the umask like any new file (mkstemp would give 0600).
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::filesystem::path temp = abs.parent_path() / fmt::format(".{}.{}.{:x}{:x}.tmp", abs.filename().native().substr(0, 100),
                                                                  ::getpid(), g_serial.fetch_add(1), now);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temp_ = std::move(temp);
      fd_.reset(fd);
      return;
    }
    if (errno != EEXIST) throw io_error_from_errno(errno, path_text(dest));
  }
  throw io_error_from_errno(EEXIST, path_text(dest));
}

AtomicOutput::~AtomicOutput() {
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicOutput::write(std::string_view bytes) {
  if (!fd_) throw io_error_from_errno(EBADF, path_text(temp_));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno, path_text(dest_));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void AtomicOutput::close_fd() { fd_.reset(); }

void AtomicOutput::commit() {
  if (fd_) {
    // The content must be on disk before the rename makes it the file's content; a delayed
    // write error shows at the close.
    if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0) throw io_error_from_errno(errno, path_text(dest_));
  }
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) throw io_error_from_errno(errno, path_text(dest_));
  committed_ = true;
  UniqueFd dir(::open(temp_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A file system that cannot sync a directory (EINVAL) gives no stronger promise to ask for.
  if ((!dir || ::fsync(dir.get()) != 0) && errno != EINVAL) throw io_error_from_errno(errno, path_text(dest_));
}

}  // namespace vorn::cov_export
