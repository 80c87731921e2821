// Response buffers from the wire: read for each operation, twice (the outcome must be the
// same). Only kv::Error may come out.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kv/proto.h"

namespace {

std::string outcome(vorn::kv::Bytes buf, vorn::kv::Op op) {
  std::string out;
  try {
    vorn::kv::read_response(buf, op, 3, [&](const vorn::kv::Entry& e) {
      out.append(e.value.begin(), e.value.end());
      out += '|';
      out.append(e.metadata.begin(), e.metadata.end());
      out += e.timestamp ? "|t" : "|n";
    });
    out += "ok";
  } catch (const vorn::kv::Error& e) {
    out = e.message();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Frames arrive in malloc'd (aligned) memory; the reader also copes with odd addresses.
  auto* copy = static_cast<uint8_t*>(std::malloc(size + 1));
  if (size) std::memcpy(copy, data, size);
  for (auto op : {vorn::kv::Op::Get, vorn::kv::Op::Put, vorn::kv::Op::TryPut}) {
    std::string a = outcome({copy, size}, op);
    std::string b = outcome({data, size}, op);
    if (a != b) std::abort();
  }
  std::free(copy);
  return 0;
}
