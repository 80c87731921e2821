/*
 * Refills the buffer in three steps: make room, read once, then advance the fill position, which
 * stays put when the read fails or ends.
 */
#include "infra/stream_buffer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/log.h"

namespace vorn::infra {

void StreamBuffer::fill(const std::function<ssize_t(std::span<uint8_t>)>& read_some) {
  if (storage_.size() - fill_ < kChunk) {
    if (read_ > 0 && fill_ > read_) std::memmove(storage_.data(), storage_.data() + read_, fill_ - read_);
    fill_ -= read_;
    read_ = 0;
  }
  if (storage_.size() - fill_ < kChunk) {
    bool was_empty = storage_.empty();
    // With 40000 of 65536 bytes unconsumed, only 25536 are free, so the buffer grows to 131072.
    // Resizing can move the storage, which invalidates spans from unconsumed().
    storage_.resize(storage_.size() + 2 * kChunk);
    if (!was_empty) log::warn("infra", "Increasing buffer size to {}", storage_.size());
  }
  ssize_t n = read_some({storage_.data() + fill_, storage_.size() - fill_});
  if (n < 0) throw io_error_from_errno(errno, "read");
  if (n == 0) throw IoError(IoErrorKind::UnexpectedEof, "EOF");
  fill_ += static_cast<size_t>(n);
}

void StreamBuffer::fill_fd(int fd) {
  fill([fd](std::span<uint8_t> out) { return ::read(fd, out.data(), out.size()); });
}

}  // namespace vorn::infra
