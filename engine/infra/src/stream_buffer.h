// The byte buffer between a descriptor and the terminal filter: reads land after the fill
// position, the filter consumes from the read position, and an unfinished escape sequence
// stays put until the next read completes it.
//
//   0           read          fill                        storage.size()
//   | consumed  | unconsumed  | free (>= one chunk before each read) |
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vorn::infra {

class StreamBuffer {
 public:
  static constexpr size_t kChunk = 32768;

  // One read from `read_some` (which returns bytes read, or -1 with errno set) into the free
  // space, after moving the unconsumed bytes to the front or growing by two chunks when less
  // than a chunk is free. Throws IoError: the read's error, or kind UnexpectedEof "EOF".
  void fill(const std::function<ssize_t(std::span<uint8_t>)>& read_some);
  void fill_fd(int fd);

  std::span<const uint8_t> unconsumed() const { return {storage_.data() + read_, fill_ - read_}; }
  void consume(size_t n) { read_ += n; }
  size_t capacity() const { return storage_.size(); }

 private:
  std::vector<uint8_t> storage_;
  size_t fill_ = 0;
  size_t read_ = 0;
};

}  // namespace vorn::infra
