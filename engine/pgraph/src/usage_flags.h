// `UsageFlags`: what kind of use a coverage span stands for, derived from its type. The walks
// keep a span's recorded outcome reusable whatever it was when the span stands for work done
// outside the test process (a subprocess, a remote call, a request served).
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::pgraph {

struct UsageFlags {
  static constexpr uint16_t kCache = 0x1000;
  static constexpr uint16_t kSubprocess = 0x2000;
  static constexpr uint16_t kRemoteEnd = 0x4000;  // a client, server, consumer, producer or internal span
  static constexpr uint16_t kOther = 0x400;
  // Flags at or above this value mark work outside the test process.
  static constexpr uint16_t kOutOfProcess = 0x2000;

  uint16_t bits = 0;

  // "cache" 0x1000; "subproc" 0x2000; "client", "server", "consumer", "producer" and
  // "internal" 0x4000; "remote" 0x6000; any other type 0x400. Types compare as exact bytes.
  static UsageFlags from_span_type(std::string_view typ);

  bool out_of_process() const { return bits >= kOutOfProcess; }
  friend bool operator==(UsageFlags, UsageFlags) = default;
};

}  // namespace vorn::pgraph
