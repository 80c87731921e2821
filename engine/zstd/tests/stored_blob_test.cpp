// A stored baseline end to end: schema block and value written through the graph writer's
// sink into the frame writer, read back with the recorded content size as the byte budget.
#include <functional>

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "graph_serde/core/serde.h"
#include "zstd/encoder.h"

namespace vorn::zstd {
namespace {

using namespace vorn::graph_serde;

// name is a view, so the characters must outlive the Entry. The describe function is a friend
// defined in the class, visible only to argument-dependent lookup through its std::type_identity
// argument.
struct Entry {
  std::string_view name;
  uint32_t size = 0;
  friend constexpr auto graph_serde_describe(std::type_identity<Entry>) {
    return record("Entry", field<&Entry::name>("name"), field<&Entry::size>("size"));
  }
};

// Both lists hold plain pointers and may name the same Entry, which lets the test see whether
// shared objects stay shared after a round trip.
struct Baseline {
  std::vector<Entry*> entries;
  std::vector<Entry*> recent;
  friend constexpr auto graph_serde_describe(std::type_identity<Baseline>) {
    return record("Baseline", field<&Baseline::entries>("entries"), field<&Baseline::recent>("recent"));
  }
};

// Streams a frame's decompressed content.
class FrameInput final : public serialize::Input {
 public:
  // Keeps a pointer into the frame and no copy, so the frame must outlive this object.
  explicit FrameInput(std::span<const uint8_t> frame) : dctx_(ZSTD_createDCtx()), in_{frame.data(), frame.size(), 0} {}
  ~FrameInput() override { ZSTD_freeDCtx(dctx_); }
  size_t read(std::span<uint8_t> buf) override {
    ZSTD_outBuffer out{buf.data(), buf.size(), 0};
    // One decoder call may take in header bytes and produce nothing, so it is repeated until some
    // output appears or the input runs out. A return of 0 in between would look like the end of
    // the content.
    while (out.pos == 0 && in_.pos < in_.size) {
      const size_t r = ZSTD_decompressStream(dctx_, &out, &in_);
      if (ZSTD_isError(r)) throw IoError(IoErrorKind::InvalidData, ZSTD_getErrorName(r));
    }
    return out.pos;
  }

 private:
  ZSTD_DCtx* dctx_;
  ZSTD_inBuffer in_;
};

TEST(StoredBlob, WrittenThroughTheEncoderAndReadBackWithItsRecordedSize) {
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) names.push_back("module_" + std::to_string(i % 300));
  std::vector<Entry> entries;
  entries.reserve(names.size());
  // Each name views a string in names, which is already full: growing it later could move the
  // strings and leave the views dangling.
  for (size_t i = 0; i < names.size(); ++i) entries.push_back({names[i], static_cast<uint32_t>(i)});
  Baseline b;
  // Addresses are taken only after entries has its final size, for the same reason.
  for (Entry& e : entries) b.entries.push_back(&e);
  b.recent = {&entries[7], &entries[1999]};

  Encoder encoder(3);
  serialize::WriterOutput<Encoder> output(encoder);
  serialize::Sink sink(output);
  SerializeSession writer;
  const Schema schema = Schema::of<Baseline>();
  schema.write_schema(writer, sink);
  GraphSerde<Baseline>::serialize(b, writer, sink);
  // The sink must be flushed before total() is read, so that the count covers the whole blob.
  sink.flush();
  const uint64_t written = encoder.total();
  const std::vector<uint8_t> frame = std::move(encoder).finish();

  const std::optional<uint64_t> size = read_frame_content_size(frame);
  // The header has to agree with the encoder's own count, since the next lines use it as the read
  // budget.
  ASSERT_EQ(size, written);
  FrameInput input(frame);
  Source source = Source::new_bounded(input, *size);
  const Schema decoded = Schema::read(schema, source);
  DeserializeSession reader(StableAlloc::create());
  const Baseline back = GraphSerde<Baseline>::deserialize(reader, source, decoded.root());
  // Nothing of the budget is left over, so schema and value together fill the recorded size
  // exactly.
  EXPECT_EQ(source.remaining(), 0u);
  ASSERT_EQ(back.entries.size(), 2000u);
  // 1234 % 300 is 34.
  EXPECT_EQ(back.entries[1234]->name, "module_34");
  // Compares addresses, not contents: the reader must restore one shared Entry, not two equal
  // ones.
  EXPECT_EQ(back.recent[0], back.entries[7]);
  EXPECT_EQ(back.recent[1], back.entries[1999]);
}

// A frame of `b`'s stored blob.
std::vector<uint8_t> frame_of(const Baseline& b) {
  Encoder encoder(3);
  serialize::WriterOutput<Encoder> output(encoder);
  serialize::Sink sink(output);
  SerializeSession writer;
  Schema::of<Baseline>().write_schema(writer, sink);
  GraphSerde<Baseline>::serialize(b, writer, sink);
  sink.flush();
  return std::move(encoder).finish();
}

// Gives the message of an IoError, or a marker if nothing was thrown. Other exceptions, such as
// std::bad_alloc, pass through and fail the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const IoError& e) {
    return e.message();
  }
  return "<no error>";
}

TEST(StoredBlob, LoaderChecksTheRecordedSizeBeforeDecoding) {
  std::vector<Entry> entries(300, Entry{"same", 1});
  Baseline b;
  for (Entry& e : entries) b.entries.push_back(&e);
  const std::vector<uint8_t> frame = frame_of(b);
  const uint64_t size = *read_frame_content_size(frame);

  const std::vector<uint8_t> content = decompress_frame(frame);
  ASSERT_EQ(content.size(), size);
  DeserializeSession reader(StableAlloc::create());
  EXPECT_EQ(from_stored_bytes<Baseline>(reader, content).entries.size(), 300u);

  // Overwrites only the size field at bytes 6 to 13, low byte first, and leaves the blocks as they
  // were.
  auto with_size = [&](uint64_t forged) {
    std::vector<uint8_t> f = frame;
    for (int i = 0; i < 8; ++i) f[6 + i] = static_cast<uint8_t>(forged >> (8 * i));
    return f;
  };
  // A forged size far above the content: refused before anything that size is allocated.
  EXPECT_NE(error_of([&] { decompress_frame(with_size(uint64_t{1} << 40)); }), "<no error>");
  // 2^40 is above the default limit of 2^34 and fails before decoding, but 2^33 is below it, so
  // this case has to fail during decoding or in the checks after it.
  EXPECT_NE(error_of([&] { decompress_frame(with_size(uint64_t{1} << 33)); }), "<no error>");
  EXPECT_NE(error_of([&] { decompress_frame(with_size(size + 1)); }), "<no error>");
  // One byte off in either direction may be caught by zstd or by our own count, so only the
  // presence of an error is checked.
  EXPECT_NE(error_of([&] { decompress_frame(with_size(size - 1)); }), "<no error>");
  EXPECT_EQ(error_of([&] { decompress_frame(std::span(frame).first(10)); }), "stored frame: no recorded content size");
  // From 14 bytes on the header is whole, so each of these cuts gets past the header check and
  // must fail as an incomplete frame.
  for (size_t n = 14; n < frame.size(); n += 7)
    EXPECT_NE(error_of([&] { decompress_frame(std::span(frame).first(n)); }), "<no error>") << n;
}

TEST(StoredBlob, BytesAfterTheFrameAndOversizedWindowsAreRefused) {
  std::vector<Entry> entries(50, Entry{"x", 2});
  Baseline b;
  for (Entry& e : entries) b.entries.push_back(&e);
  const std::vector<uint8_t> frame = frame_of(b);
  // Shows that the unchanged frame decodes, so the errors below come from the changes made to it.
  ASSERT_EQ(error_of([&] { decompress_frame(frame); }), "<no error>");

  std::vector<uint8_t> trailing = frame;
  trailing.push_back(0);
  // The decoder stops at the end of the first frame, and the input it did not consume is what gets
  // counted.
  EXPECT_EQ(error_of([&] { decompress_frame(trailing); }), "stored frame: 1 bytes after the frame");
  // A second whole frame behind the first is not part of the stored blob either.
  std::vector<uint8_t> two = frame;
  two.insert(two.end(), frame.begin(), frame.end());
  EXPECT_EQ(error_of([&] { decompress_frame(two); }), fmt::format("stored frame: {} bytes after the frame", frame.size()));

  // The window descriptor (byte 5) asks for 2^31 bytes and the header records 2^35 bytes
  // (zstd caps the window at the content size): refused by the decoder's window limit
  // before any window is allocated.
  ASSERT_LE(frame[5] >> 3, kMaxWindowLog - 10) << "the writer's own window fits";
  std::vector<uint8_t> wide = frame;
  // 31 - 10 is 21, and shifted left by 3 that gives 0xA8, with the low three bits at 0 for exactly
  // 2^31.
  wide[5] = static_cast<uint8_t>((31 - 10) << 3);
  for (int i = 0; i < 8; ++i) wide[6 + i] = static_cast<uint8_t>((uint64_t{1} << 35) >> (8 * i));
  // The limit is raised to 2^36 because the default of 2^34 would refuse the recorded 2^35 first,
  // with another message.
  EXPECT_EQ(error_of([&] { decompress_frame(wide, uint64_t{1} << 36); }),
            ZSTD_getErrorName(static_cast<size_t>(-ZSTD_error_frameParameter_windowTooLarge)));
}

// The callback stands for a decoder that runs out of memory; callers then need to catch only
// IoError and can tell the case by its code.
TEST(StoredBlob, AnAllocationFailureWhileDecodingIsAnIoError) {
  try {
    decoding([]() -> int { throw std::bad_alloc(); });
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::OutOfMemory);
  }
}

}  // namespace
}  // namespace vorn::zstd
