// The byte ends of the data stream: `serialize::Sink`, an 8192-byte buffered writer over an
// output stream, and `Source`, an 8192-byte buffered reader over an input stream that carries
// the byte budget against which decoders check every count before they allocate.
//
// All integers are little-endian and fixed-width (docs/formats/graph-format.md).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "graph_serde/core/errors.h"

namespace vorn::graph_serde {
namespace serialize {

// Where a sink's bytes go. Errors are thrown (as IoError or any vorn::Error).
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::span<const uint8_t> bytes) = 0;
  virtual void flush() {}
};

// Appends to a byte vector.
class VecOutput final : public Output {
 public:
  explicit VecOutput(std::vector<uint8_t>& out) : out_(out) {}
  void write(std::span<const uint8_t> bytes) override { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

 private:
  std::vector<uint8_t>& out_;
};

// Any byte writer with `write_all(span)` and `flush()`, such as the zstd `Encoder`.
template <class W>
class WriterOutput final : public Output {
 public:
  explicit WriterOutput(W& writer) : writer_(writer) {}
  void write(std::span<const uint8_t> bytes) override { writer_.write_all(bytes); }
  void flush() override { writer_.flush(); }

 private:
  W& writer_;
};

class Sink {
 public:
  static constexpr size_t kBufferSize = 8192;

  explicit Sink(Output& out) : out_(out), buf_(new uint8_t[kBufferSize]) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  // Buffered bytes not flushed are dropped: a sink is flushed explicitly, so that the
  // output's errors reach the caller.
  ~Sink() = default;

  void write(std::span<const uint8_t> bytes) {
    if (bytes.size() <= kBufferSize - len_) [[likely]] {
      if (!bytes.empty()) std::memcpy(buf_.get() + len_, bytes.data(), bytes.size());
      len_ += bytes.size();
      return;
    }
    write_slow(bytes);
  }
  void write_byte(uint8_t b) {
    if (len_ == kBufferSize) [[unlikely]]
      drain();
    buf_[len_++] = b;
  }
  void write_u32(uint32_t v) {
    const uint8_t le[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 24)};
    write(le);
  }

  // Writes the buffered bytes to the output, then flushes the output.
  void flush();

 private:
  void write_slow(std::span<const uint8_t> bytes);
  void drain();

  Output& out_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t len_ = 0;
};

// Where a source's bytes come from. `read` fills a prefix of `buf` and returns its length;
// 0 means the input has ended. Errors are thrown.
class Input {
 public:
  virtual ~Input() = default;
  virtual size_t read(std::span<uint8_t> buf) = 0;
};

// Reads from a byte slice that outlives the input.
class SpanInput final : public Input {
 public:
  explicit SpanInput(std::span<const uint8_t> bytes) : rest_(bytes) {}
  size_t read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), rest_.size());
    if (n != 0) std::memcpy(buf.data(), rest_.data(), n);
    rest_ = rest_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> rest_;
};

class Source {
 public:
  static constexpr size_t kBufferSize = 8192;

  // A source over an input stream whose declared length is `budget` bytes: the message
  // length, or the content size recorded in a stored frame.
  static Source new_bounded(Input& input, uint64_t budget) { return Source(&input, {}, budget); }
  // A source over bytes in memory, served without copying; the budget is their number.
  static Source over_bytes(std::span<const uint8_t> bytes) { return Source(nullptr, bytes, bytes.size()); }

  Source(Source&&) noexcept = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  uint64_t remaining() const { return remaining_; }

  // Fails with "count {} exceeds {} bytes remaining in the stream" when `count` does not fit
  // the budget. Decoders call it with every count they read before they allocate for it.
  void reserve(uint64_t count) const {
    if (count > remaining_) [[unlikely]]
      fail_reserve(count);
  }

  // Bytes charged to the budget so far (elements that took none included).
  uint64_t taken() const { return taken_; }
  // Called after each element of a counted container: an element that took no bytes (a
  // stored field-less struct read as a record whose fields all default) still uses up one
  // byte of the budget, so that a count checked against the budget bounds the work and
  // memory of its elements, also through nested containers.
  void charge_element(uint64_t taken_before) {
    if (taken_ == taken_before) [[unlikely]]
      charge(1);
  }

  // Exactly `dst.size()` bytes, or the end-of-data error. Charges the budget.
  void read_exact(std::span<uint8_t> dst) {
    const size_t n = dst.size();
    if (static_cast<size_t>(end_ - pos_) >= n) [[likely]] {
      if (n != 0) std::memcpy(dst.data(), pos_, n);
      pos_ += n;
      charge(n);
      return;
    }
    read_slow(dst);
  }
  uint8_t read_byte() {
    if (pos_ == end_) [[unlikely]]
      refill_or_eof();
    charge(1);
    return *pos_++;
  }
  uint32_t read_u32() {
    uint8_t b[4];
    read_exact(b);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
  uint64_t read_u64() {
    uint8_t b[8];
    read_exact(b);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return v;
  }

 private:
  Source(Input* input, std::span<const uint8_t> bytes, uint64_t budget);

  // Reads are not refused once the budget is used up; it bounds allocations only.
  void charge(uint64_t n) {
    remaining_ = n > remaining_ ? 0 : remaining_ - n;
    taken_ += n;
  }
  [[noreturn]] void fail_reserve(uint64_t count) const;
  void read_slow(std::span<uint8_t> dst);
  void refill_or_eof();

  Input* input_;
  std::unique_ptr<uint8_t[]> buf_;  // only with an input stream
  const uint8_t* pos_;
  const uint8_t* end_;
  uint64_t remaining_;
  uint64_t taken_ = 0;
};

}  // namespace serialize

using serialize::Source;

}  // namespace vorn::graph_serde
