// ClientKey, HelloMsg and direct hello decoding: clean errors on bad input, and what decodes
// encodes back to the same record; the run secret's check never fails on what a peer sends.
#include <cstdint>
#include <span>

#include "hub/transport.h"

using namespace vorn;
using namespace vorn::hub;

namespace {

const RunSecret& fixed_secret() {
  static const RunSecret s = *RunSecret::from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  return s;
}

bool same(const HelloMsg& a, const HelloMsg& b) {
  return a.key == b.key && a.addr == b.addr && a.data == b.data && a.process_uuid == b.process_uuid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  try {
    MsgReader r(in);
    const auto key = r.read<ClientKey>();
    const auto again = encode_msg(key);
    if (decode_msg<ClientKey>(again) != key) __builtin_trap();
  } catch (const vorn::Error&) {
  }
  try {
    MsgReader r(in);
    const auto hello = r.read<HelloMsg>();
    const auto consumed = r.position();
    const auto again = encode_msg(hello);
    // Varints may be over-long in the input; the re-encoding must decode to the same record.
    const auto back = decode_msg_exact<HelloMsg>(again);
    if (!same(back, hello) || consumed > size) __builtin_trap();
  } catch (const vorn::Error&) {
  }
  try {
    // What the master's hub reads: the hello, then the secret it is checked against.
    const auto direct = decode_msg<DirectHello>(in);
    const bool ok = fixed_secret().matches(direct.secret);
    const bool equal = direct.secret.size() == RunSecret::kLen &&
                       std::equal(direct.secret.begin(), direct.secret.end(), fixed_secret().bytes().begin());
    if (ok != equal) __builtin_trap();
    if (RunSecret().matches(direct.secret) != direct.secret.empty()) __builtin_trap();
    const auto back = decode_msg_exact<DirectHello>(encode_msg(direct));
    if (!same(back.hello, direct.hello) || back.secret != direct.secret) __builtin_trap();
  } catch (const vorn::Error&) {
  }
  return 0;
}
