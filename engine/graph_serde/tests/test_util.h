// Helpers shared by the graph format tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "graph_serde/core/serde.h"

namespace vorn::graph_serde::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes u32le(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
inline Bytes u64le(uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// A schema-block name: u32 length and the bytes.
inline Bytes name(std::string_view s) { return cat({u32le(static_cast<uint32_t>(s.size())), text(s)}); }

inline std::string hex(const Bytes& b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x} ", x);
  if (!out.empty()) out.pop_back();
  return out;
}

// The error an operation throws, as (kind, text); a test fails when nothing is thrown.
struct Failure {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  bool thrown = false;
};
inline Failure failure_of(const std::function<void()>& op) {
  try {
    op();
  } catch (const IoError& e) {
    return {e.code(), e.message(), true};
  }
  return {};
}
#define EXPECT_FAILS(op, want_kind, want_text)                   \
  do {                                                           \
    const auto f_ = ::vorn::graph_serde::testing::failure_of(op); \
    EXPECT_TRUE(f_.thrown) << "no error";                        \
    EXPECT_EQ(f_.text, want_text);                               \
    EXPECT_EQ(f_.kind, want_kind) << f_.text;                    \
  } while (0)

// Writes the schema block of T's schema.
template <class T>
Bytes schema_bytes() {
  const Schema s = Schema::of<T>();
  SerializeSession session;
  Bytes out;
  serialize::VecOutput o(out);
  serialize::Sink sink(o);
  s.write_schema(session, sink);
  sink.flush();
  return out;
}

// A stored blob without compression: the schema block of T, then T's value.
template <class T>
Bytes blob_of(const T& value) {
  const Schema s = Schema::of<T>();
  SerializeSession session;
  Bytes out;
  serialize::VecOutput o(out);
  serialize::Sink sink(o);
  s.write_schema(session, sink);
  GraphSerde<T>::serialize(value, session, sink);
  sink.flush();
  return out;
}

// Reads a blob of T written under any shape: schema block, then the value.
template <class T>
T read_blob(DeserializeSession& session, const Bytes& bytes) {
  const Schema predefined = Schema::of<T>();
  Source source = Source::over_bytes(bytes);
  const Schema decoded = Schema::read(predefined, source);
  return GraphSerde<T>::deserialize(session, source, decoded.root());
}

inline DeserializeSession fresh_session() { return DeserializeSession(StableAlloc::create()); }

}  // namespace vorn::graph_serde::testing
