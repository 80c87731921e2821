// Feeds arbitrary bytes to the message reader. Every input must either decode or fail with
// IoError; a decoded value must re-encode to bytes that decode to the same encoding again
// (round trip and determinism). Any other exception or a crash is a finding.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/msg_codec.h"

namespace {

using namespace vorn;

enum class Kind : uint8_t { Test, Fixture, Group };
constexpr Kind msg_enum_last(Kind) { return Kind::Group; }

struct Recycling {};
struct Steal {
  uint64_t count = 0;
  static auto msg_fields(auto& self) { return std::tie(self.count); }
};

struct Item {
  Kind kind = Kind::Test;
  std::string name;
  uint64_t id = 0;
  std::optional<uint64_t> group_id;
  uint8_t attempts = 0;
  int32_t delta = 0;
  uint16_t port = 0;
  bool flag = false;
  std::chrono::nanoseconds timeout{};
  Uuid process;
  UtcTime start{};
  std::vector<uint8_t> payload;
  std::array<uint8_t, 16> hash{};
  std::variant<Recycling, Steal, std::string> command;
  std::map<std::string, std::string> attribs;
  float load = 0;
  std::vector<Item> items;
  static auto msg_fields(auto& self) {
    return std::tie(self.kind, self.name, self.id, self.group_id, self.attempts, self.delta, self.port, self.flag,
                    self.timeout, self.process, self.start, self.payload, self.hash, self.command, self.attribs,
                    self.load, self.items);
  }
};

template <class T>
void round_trip(std::span<const uint8_t> data) {
  std::vector<uint8_t> once;
  try {
    once = encode_msg(decode_msg<T>(data));
  } catch (const IoError&) {
    return;
  }
  const std::vector<uint8_t> twice = encode_msg(decode_msg_exact<T>(once));
  if (once != twice) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the shape, so that short inputs reach each decoder directly.
  const std::span<const uint8_t> body(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: round_trip<Item>(body); break;
    case 1: round_trip<std::vector<Item>>(body); break;
    case 2: round_trip<std::vector<std::variant<uint64_t, int64_t, std::string, Uuid, UtcTime>>>(body); break;
    case 3: round_trip<std::optional<std::map<uint32_t, std::vector<int16_t>>>>(body); break;
  }
  return 0;
}
