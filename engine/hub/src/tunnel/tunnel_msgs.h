// The relay's messages on the listener's websocket (docs/formats/tunnel-relay.md), in the
// binary message encoding: the variant index, then the variant's fields.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/msg_codec.h"
#include "hub/transport.h"

namespace vorn::hub {

// relay -> hub
struct RelayHello {
  TunnelHello hello;
  static auto msg_fields(auto& self) { return std::tie(self.hello); }
};
struct RelayDisconnected {
  ClientKey key;
  std::string reason;
  static auto msg_fields(auto& self) { return std::tie(self.key, self.reason); }
};
struct RelayData {
  ClientKey key;
  std::vector<uint8_t> bytes;  // one link frame
  static auto msg_fields(auto& self) { return std::tie(self.key, self.bytes); }
};
struct RelayError {
  std::string text;
  static auto msg_fields(auto& self) { return std::tie(self.text); }
};
using Tunnel2HubMsg = std::variant<RelayHello, RelayDisconnected, RelayData, RelayError>;

// hub -> relay
struct HubSend {
  ClientKey key;
  std::vector<uint8_t> bytes;  // one link frame
  static auto msg_fields(auto& self) { return std::tie(self.key, self.bytes); }
};
struct HubClose {
  ClientKey key;
  static auto msg_fields(auto& self) { return std::tie(self.key); }
};
using Hub2TunnelMsg = std::variant<HubSend, HubClose>;

// Throws IoError (InvalidData, UnexpectedEof) for bytes that are not one whole message.
Tunnel2HubMsg decode_tunnel2hub(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_hub2tunnel(const Hub2TunnelMsg& msg);

}  // namespace vorn::hub
