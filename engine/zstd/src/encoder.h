// A streaming zstd compressor that ends its one frame with the content size recorded in the
// frame header, so that readers know the decompressed size before they decompress.
//
// Layout of the finished frame (little-endian; docs/formats/graph-format.md):
//
//   0        4     5     6                 14
//   +--------+-----+-----+-----------------+---------------------------------+
//   | magic  | FHD | WD  | content size u64| blocks ... [checksum]           |
//   | 28B52FFD C0/C4     |  = bytes written| (the compressor's, unchanged)   |
//   +--------+-----+-----+-----------------+---------------------------------+
//
// The compressor writes a streaming frame with a 6-byte header (magic, descriptor, window
// descriptor) after 8 reserved bytes; `finish` rewrites those 14 bytes into the header above,
// so the blocks never move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace vorn::zstd {

class Encoder {
 public:
  // A compressor at `level` with an empty dictionary. Throws IoError (zstd's error name).
  explicit Encoder(int32_t level);
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Compresses a prefix of `data`; returns how many bytes were consumed (0 only for empty data).
  size_t write(std::span<const uint8_t> data);
  // Loops over `write` until every byte is consumed.
  void write_all(std::span<const uint8_t> data);
  // Makes everything written so far decodable from the output.
  void flush();
  // Ends the frame, records the content size in its header and returns the frame.
  std::vector<uint8_t> finish() &&;

  // Uncompressed bytes consumed so far.
  uint64_t total() const { return total_; }

 private:
  struct Ctx;
  void move_staged();

  std::unique_ptr<Ctx> ctx_;
  std::vector<uint8_t> output_;
  std::vector<uint8_t> staging_;  // 32 KiB, written by each compressor call
  size_t fill_ = 0;               // staged bytes of the last compressor call
  size_t offset_ = 0;             // staged bytes already appended to output_
  uint64_t total_ = 0;
  bool compressed_once_ = false;
};

// The content size recorded by `Encoder::finish`, or none for bytes that do not start with
// such a header (shorter than 14 bytes, another magic, or a descriptor below 0xC0).
std::optional<uint64_t> read_frame_content_size(std::span<const uint8_t> bytes);

// Largest window a stored frame may ask the decoder for (2^27 bytes).
inline constexpr int kMaxWindowLog = 27;

// The whole content of a stored frame, checked against the size its header records: fails
// (IoError, InvalidData) when there is no such header, when the content is shorter or longer
// than recorded, when bytes follow the frame, when its window exceeds 2^kMaxWindowLog, or
// when zstd rejects the frame. Memory follows the content actually
// decompressed, never the recorded size alone (which may be forged); content above
// `max_size` fails as well.
std::vector<uint8_t> decompress_frame(std::span<const uint8_t> frame, uint64_t max_size = uint64_t{1} << 34);

}  // namespace vorn::zstd
