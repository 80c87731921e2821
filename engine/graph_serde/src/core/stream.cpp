/*
 * Slow paths of the buffered writer and reader, for calls the 8192-byte buffer cannot serve alone.
 * Writes drain it to the output; reads refill it from the input, and a source over memory, having
 * no input, fails once its bytes run out.
 */
#include "graph_serde/core/stream.h"

namespace vorn::graph_serde::serialize {

void Sink::drain() {
  if (len_ != 0) out_.write({buf_.get(), len_});
  len_ = 0;
}

// Draining first keeps the bytes in order: with 8000 buffered, a 300-byte write sends the 8000 and
// buffers the 300.
void Sink::write_slow(std::span<const uint8_t> bytes) {
  drain();
  if (bytes.size() >= kBufferSize) {
    out_.write(bytes);
    return;
  }
  std::memcpy(buf_.get(), bytes.data(), bytes.size());
  len_ = bytes.size();
}

void Sink::flush() {
  drain();
  out_.flush();
}

Source::Source(Input* input, std::span<const uint8_t> bytes, uint64_t budget)
    : input_(input), pos_(bytes.data()), end_(bytes.data() + bytes.size()), remaining_(budget) {
  if (input_ != nullptr) {
    buf_.reset(new uint8_t[kBufferSize]);
    pos_ = end_ = buf_.get();
  }
}

void Source::fail_reserve(uint64_t count) const {
  fail("count {} exceeds {} bytes remaining in the stream", count, remaining_);
}

void Source::refill_or_eof() {
  if (input_ != nullptr) {
    const size_t n = input_->read({buf_.get(), kBufferSize});
    if (n != 0) {
      pos_ = buf_.get();
      end_ = pos_ + n;
      return;
    }
  }
  throw_eof();
}

void Source::read_slow(std::span<uint8_t> dst) {
  size_t done = 0;
  while (done < dst.size()) {
    if (pos_ == end_) refill_or_eof();
    const size_t n = std::min(dst.size() - done, static_cast<size_t>(end_ - pos_));
    std::memcpy(dst.data() + done, pos_, n);
    pos_ += n;
    done += n;
  }
  // Charged once at the end, so a read cut short by the end of data charges nothing.
  charge(dst.size());
}

}  // namespace vorn::graph_serde::serialize
