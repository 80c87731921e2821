// Schema blocks from arbitrary bytes: the reader returns a schema or an error, never crashes.
// A schema it accepts is written back, read again and written again: the two blocks are equal.
#include <cstdio>
#include <cstdlib>

#include "../tests/sample_graph.h"
#include "base/log.h"

using namespace vorn;
using namespace vorn::graph_serde;

namespace {

std::vector<uint8_t> write_block(const Schema& s) {
  SerializeSession session;
  std::vector<uint8_t> out;
  serialize::VecOutput o(out);
  serialize::Sink sink(o);
  s.write_schema(session, sink);
  sink.flush();
  return out;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "schema fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Schema predefined = Schema::of<sample::Graph>();
  static const bool quiet = [] {
    log::set_min_level(log::Level::Critical);  // damaged strings are logged
    return true;
  }();
  (void)quiet;

  Source source = Source::over_bytes({data, size});
  Schema decoded;
  try {
    decoded = Schema::read(predefined, source);
  } catch (const IoError&) {
    return 0;
  }
  for (const LogicalType* t : decoded.numbered()) (void)t->describe();

  const std::vector<uint8_t> first = write_block(decoded);
  Source again = Source::over_bytes(first);
  Schema reread;
  try {
    reread = Schema::read(predefined, again);
  } catch (const IoError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    die("a schema written from a decoded one does not read back");
  }
  if (write_block(reread) != first) die("writing a schema is not deterministic");

  // What follows the block is read past as a value of the decoded root type.
  DeserializeSession session(StableAlloc::create());
  try {
    decoded.root().skip_decode(session, source);
  } catch (const IoError&) {
  }
  return 0;
}
