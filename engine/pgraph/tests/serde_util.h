// Round trips through the graph format for the program-graph tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "graph_serde/core/serde.h"

namespace vorn::pgraph::testing {

using graph_serde::DeserializeSession;
using graph_serde::GraphSerde;
using graph_serde::Schema;
using graph_serde::SerializeSession;
using graph_serde::Source;

// The schema block of W, written through `ss`.
template <class W>
std::vector<uint8_t> schema_block(SerializeSession& ss) {
  std::vector<uint8_t> bytes;
  graph_serde::serialize::VecOutput out(bytes);
  graph_serde::serialize::Sink sink(out);
  Schema::of<W>().write_schema(ss, sink);
  sink.flush();
  return bytes;
}

// A stored blob's content: the schema block of W, then `value` in the data stream.
template <class W>
std::vector<uint8_t> store(const W& value) {
  SerializeSession ss;
  std::vector<uint8_t> bytes = schema_block<W>(ss);
  const std::vector<uint8_t> data = graph_serde::to_bytes(value, ss);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

// Reads a blob written under any shape as the program's R (schema evolution applies).
// On the calling thread (shallow graphs; `from_stored_bytes` takes the deep stack), and like
// it, a failed read frees what it decoded.
template <class R>
R load(DeserializeSession& ds, const std::vector<uint8_t>& bytes) {
  return ds.all_or_nothing([&] {
    Source src = Source::over_bytes(bytes);
    static const Schema predefined = Schema::of<R>();
    const Schema stored = Schema::read(predefined, src);
    return GraphSerde<R>::deserialize(ds, src, stored.root());
  });
}

template <class R, class W>
R store_and_load(DeserializeSession& ds, const W& value) {
  return load<R>(ds, store(value));
}

inline std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

}  // namespace vorn::pgraph::testing
