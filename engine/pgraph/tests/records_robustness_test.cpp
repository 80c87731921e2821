// Damaged graph blobs and messages give an error, never a crash: every prefix and every
// single-byte change of a valid one. Run under AddressSanitizer and UndefinedBehaviorSanitizer.
//
// A failed decode leaves what it built in the arena without running destructors (those run
// only for objects a container took over, or through the session's drop), so the heap parts
// of half-decoded records are not returned; the leak checker is paused around the sweeps.
#include <gtest/gtest.h>


#include "base/log.h"
#include "record_graph_fixture.h"
#include "serde_util.h"

namespace vorn::pgraph {
namespace {

using Bytes = std::vector<uint8_t>;
using graph_serde::DeserializeSession;

// "ok", or the IoError's text; any other exception fails the test.
std::string try_blob(const Bytes& bytes) {
  DeserializeSession ds(graph_serde::StableAlloc::create());
  try {
    testing::load<TestGraph>(ds, bytes);
    return "ok";
  } catch (const IoError& e) {
    return e.message();
  }
}

std::string try_message(const Bytes& bytes) {
  DeserializeSession ds(graph_serde::StableAlloc::create());
  try {
    graph_serde::from_bytes<TestGraph>(ds, bytes);
    return "ok";
  } catch (const IoError& e) {
    return e.message();
  }
}

struct Sample {
  const char* label;
  Bytes bytes;
  std::string (*read)(const Bytes&);
};

std::vector<Sample> samples() {
  testing::Built built;
  graph_serde::SerializeSession ss;
  return {{"blob", testing::store(built.g), try_blob}, {"message", graph_serde::to_bytes(built.g, ss), try_message}};
}

TEST(GraphRecordsRobustness, EveryPrefixFails) {
  log::CaptureSink quiet;  // decoded roots may log their interning
  VORN_PAUSE_LEAK_CHECK;
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.label);
    ASSERT_EQ(s.read(s.bytes), "ok");
    for (size_t n = 0; n < s.bytes.size(); ++n)
      EXPECT_NE(s.read(Bytes(s.bytes.begin(), s.bytes.begin() + static_cast<ptrdiff_t>(n))), "ok") << n;
  }
}

TEST(GraphRecordsRobustness, ByteChangesNeverCrash) {
  log::CaptureSink quiet;
  VORN_PAUSE_LEAK_CHECK;
  for (const Sample& s : samples()) {
    SCOPED_TRACE(s.label);
    for (size_t i = 0; i < s.bytes.size(); ++i) {
      for (uint8_t v : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x7F}, uint8_t{0xFF}}) {
        if (s.bytes[i] == v) continue;
        Bytes b = s.bytes;
        b[i] = v;
        (void)s.read(b);  // an error or a value; only a crash or another exception fails
      }
    }
  }
}

}  // namespace
}  // namespace vorn::pgraph
