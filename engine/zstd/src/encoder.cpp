/*
 * Compresses a byte stream into one zstd frame, then rewrites the frame's header to hold the exact
 * byte count, and reads such frames back under a size limit. Each compressor call fills staging_,
 * and move_staged appends that to output_ before the next call overwrites it, so the methods drain
 * first and compress second. finish ends the frame, drops the context and splices the header in
 * place, after which the encoder takes no more calls. decompress_frame checks the decoded length
 * against the count that read_frame_content_size finds.
 */
#include "zstd/encoder.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <zstd.h>

#include "base/error.h"

namespace vorn::zstd {

namespace {

constexpr size_t kStaging = 32 * 1024;
constexpr size_t kReserved = 8;  // header bytes reserved ahead of the compressor's frame
constexpr size_t kHeader = 14;   // magic, descriptor, window descriptor, u64 content size
constexpr uint32_t kMagic = 0xFD2FB528;

[[noreturn]] void throw_zstd(size_t code) { throw IoError(IoErrorKind::Other, ZSTD_getErrorName(code)); }

size_t check_zstd(size_t ret) {
  if (ZSTD_isError(ret)) throw_zstd(ret);
  return ret;
}

// Builds the value byte by byte, so host byte order and alignment do not matter: 28 B5 2F FD gives
// 0xFD2FB528, which is kMagic.
uint32_t load_u32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

struct Encoder::Ctx {
  ZSTD_CCtx* cctx = nullptr;
  // Also runs when the Encoder constructor throws on a bad parameter, since ctx_ is already built
  // by then.
  ~Ctx() { ZSTD_freeCCtx(cctx); }
};

Encoder::Encoder(int32_t level) : ctx_(std::make_unique<Ctx>()), output_(kReserved, 0), staging_(kStaging) {
  ctx_->cctx = ZSTD_createCCtx();
  if (ctx_->cctx == nullptr) throw IoError(IoErrorKind::Other, "zstd: cannot create compression context");
  check_zstd(ZSTD_CCtx_setParameter(ctx_->cctx, ZSTD_c_compressionLevel, level));
  check_zstd(ZSTD_CCtx_loadDictionary(ctx_->cctx, nullptr, 0));
}

// Defined here, where Ctx is complete, because unique_ptr needs the full type to delete it.
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

// Appends the staged bytes from offset_ to fill_ and then makes the two equal, so a second call
// with no compressor call between adds nothing.
void Encoder::move_staged() {
  output_.insert(output_.end(), staging_.begin() + static_cast<ptrdiff_t>(offset_),
                 staging_.begin() + static_cast<ptrdiff_t>(fill_));
  offset_ = fill_;
}

size_t Encoder::write(std::span<const uint8_t> data) {
  for (;;) {
    move_staged();
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_outBuffer out{staging_.data(), staging_.size(), 0};
    // offset_ has to return to 0, or the next move_staged would skip the start of the new output.
    fill_ = offset_ = 0;
    compressed_once_ = true;
    check_zstd(ZSTD_compressStream(ctx_->cctx, &out, &in));
    fill_ = out.pos;
    // No input was taken because the compressor still had output to emit. The next round empties
    // staging_ and tries again, so a non-empty write never returns 0.
    if (!data.empty() && in.pos == 0) continue;
    total_ += in.pos;
    return in.pos;
  }
}

void Encoder::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) data = data.subspan(write(data));
}

void Encoder::flush() {
  move_staged();
  for (;;) {
    ZSTD_outBuffer out{staging_.data(), staging_.size(), 0};
    fill_ = offset_ = 0;
    compressed_once_ = true;
    // zstd returns how much it still holds back. One round emits at most 32 KiB, so the loop runs
    // until that is 0.
    const size_t left = check_zstd(ZSTD_flushStream(ctx_->cctx, &out));
    fill_ = out.pos;
    move_staged();
    if (left == 0) return;
  }
}

std::vector<uint8_t> Encoder::finish() && {
  // Ending a frame that saw no compressor call lets zstd learn the (empty) size up front and
  // write a single-segment header with its own size field, which the splice below refuses.
  // One empty streaming call first keeps the size unknown to zstd, so the header is the
  // 6-byte streaming form for empty input too.
  if (!compressed_once_) write({});
  move_staged();
  for (;;) {
    ZSTD_outBuffer out{staging_.data(), staging_.size(), 0};
    fill_ = offset_ = 0;
    const size_t left = check_zstd(ZSTD_endStream(ctx_->cctx, &out));
    fill_ = out.pos;
    // Bytes left but none produced is no progress, and looping on could go on for ever.
    if (left != 0 && out.pos == 0) throw IoError(IoErrorKind::UnexpectedEof, "incomplete frame");
    move_staged();
    if (left == 0) break;
  }
  std::vector<uint8_t> frame = std::move(output_);
  staging_ = {};
  ctx_.reset();

  if (frame.size() < kHeader) {
    throw IoError(IoErrorKind::Other,
                  fmt::format("zstd frame too short to carry a content-size header: {} bytes", frame.size()));
  }
  // The 8 reserved bytes put zstd's descriptor at 12 and its window byte at 13. A content-size,
  // single-segment or dictionary-ID bit would mean a header that is not 6 bytes long, so the
  // blocks would not start at byte 14.
  const uint8_t descriptor = frame[12];
  if (descriptor & (0x80 | 0x40 | 0x20 | 0x02 | 0x01)) {
    throw IoError(IoErrorKind::Other,
                  fmt::format("unexpected streaming zstd descriptor {:#04x}: frame layout assumption violated, "
                              "refusing to splice",
                              descriptor));
  }
  const uint8_t window = frame[13];
  frame[0] = 0x28;
  frame[1] = 0xB5;
  frame[2] = 0x2F;
  frame[3] = 0xFD;
  // Keeps zstd's checksum bit and sets both size bits, which announce an 8-byte size field.
  frame[4] = static_cast<uint8_t>((descriptor & 0x04) | 0xC0);
  frame[5] = window;
  // Low byte first: a total of 300,000 (0x493E0) is stored as E0 93 04 and five zeros.
  for (int i = 0; i < 8; ++i) frame[6 + i] = static_cast<uint8_t>(total_ >> (8 * i));
  return frame;
}

std::optional<uint64_t> read_frame_content_size(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeader) return std::nullopt;
  if (load_u32(bytes.data()) != kMagic) return std::nullopt;
  if (bytes[4] < 0xC0) return std::nullopt;
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | bytes[6 + i];
  return size;
}

std::vector<uint8_t> decompress_frame(std::span<const uint8_t> frame, uint64_t max_size) {
  const std::optional<uint64_t> recorded = read_frame_content_size(frame);
  if (!recorded) throw IoError(IoErrorKind::InvalidData, "stored frame: no recorded content size");
  if (*recorded > max_size)
    throw IoError(IoErrorKind::InvalidData,
                  fmt::format("stored frame: content size {} exceeds the limit {}", *recorded, max_size));
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) throw IoError(IoErrorKind::OutOfMemory, "zstd: cannot create a decompression context");
  // The writer's level-3 frames use windows of at most 2^21 bytes; anything claiming more than
  // this is not ours, and the window is memory the decoder would take on the frame's word.
  const size_t wl = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
  if (ZSTD_isError(wl)) throw IoError(IoErrorKind::Other, ZSTD_getErrorName(wl));
  std::vector<uint8_t> out;
  // Room grows with what arrives: at first no more than a generous ratio of the frame.
  out.resize(static_cast<size_t>(std::min<uint64_t>(*recorded, 64 * frame.size() + 4096)));
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t filled = 0;
  size_t last = 1;
  while (true) {
    // Empty content gets here at once, with both at 0, and goes straight to the probe.
    if (filled == out.size()) {
      if (filled >= *recorded) {
        // Full: the frame must end here.
        uint8_t probe = 0;
        // One spare byte of room lets the decoder finish the frame's tail, such as a checksum, and
        // reveals content beyond the recorded size.
        ZSTD_outBuffer o{&probe, 1, 0};
        last = ZSTD_decompressStream(dctx.get(), &o, &in);
        if (ZSTD_isError(last)) throw IoError(IoErrorKind::InvalidData, ZSTD_getErrorName(last));
        if (o.pos != 0)
          throw IoError(IoErrorKind::InvalidData,
                        fmt::format("stored frame: content exceeds its recorded size {}", *recorded));
        break;
      }
      // A 100-byte frame that records 1 GiB starts with 10,496 bytes of room and doubles to 20,992
      // only once those are filled.
      out.resize(static_cast<size_t>(std::min<uint64_t>(*recorded, 2 * out.size())));
    }
    ZSTD_outBuffer o{out.data() + filled, out.size() - filled, 0};
    last = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(last)) throw IoError(IoErrorKind::InvalidData, ZSTD_getErrorName(last));
    filled += o.pos;
    // Stops at the frame's end (0), or when the input is used up and nothing more comes out, which
    // is reported below as truncated.
    if (last == 0 || (o.pos == 0 && in.pos == in.size)) break;
  }
  if (last != 0) throw IoError(IoErrorKind::InvalidData, "stored frame: truncated");
  if (in.pos != in.size)
    throw IoError(IoErrorKind::InvalidData, fmt::format("stored frame: {} bytes after the frame", in.size - in.pos));
  if (filled != *recorded)
    throw IoError(IoErrorKind::InvalidData,
                  fmt::format("stored frame: content of {} bytes, recorded size {}", filled, *recorded));
  out.resize(filled);
  return out;
}

}  // namespace vorn::zstd
