// Messages of the key-value protocol: building requests, verifying and reading responses.
//
// One Request buffer is answered by one Response buffer (schema: services/vornsvc/kv.fbs,
// compiled by flatc at build time). On a stream each buffer is preceded by its length,
// u32 little endian (frame.h); over HTTP it is a POST body. The byte layout and a worked
// example are in docs/formats/kv-messages.md.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/time_fmt.h"
#include "kv/error.h"

namespace vorn::kv {

// The one-byte kind every request names; kind and key identify an entry.
enum class EntryKind : uint8_t {
  PGraph = 1,          // stored program graph of a job; key: the job's 16 UUID bytes
  JobLeader = 2,       // master announcement; key: the parallel-session id; value empty
  DiscoveryTrace = 3,  // dependency-discovery trace of a job; key: the job's 16 UUID bytes
  WorktreeFiles = 4,   // a job's record of the files that differed from its commit; key: as PGraph
};

// One entry as read from the service, borrowed from the response buffer for the duration of
// a callback.
struct Entry {
  std::span<const uint8_t> value;
  std::span<const uint8_t> metadata;  // empty when the item carried none
  std::optional<UtcTime> timestamp;   // none for 0
};

using EntryFn = std::function<void(const Entry&)>;

enum class Op : uint8_t { Get, Put, TryPut };
// "get", "put", "tryput": the name in the HTTP path.
std::string_view op_name(Op op);

using Bytes = std::span<const uint8_t>;

// A finished request buffer (no file identifier, no size prefix).
std::vector<uint8_t> build_get(uint64_t req_id, EntryKind kind, Bytes key);
std::vector<uint8_t> build_put(uint64_t req_id, EntryKind kind, Bytes key, Bytes value, Bytes metadata);
std::vector<uint8_t> build_try_put(uint64_t req_id, EntryKind kind, Bytes key, Bytes expected_md, Bytes value,
                                   Bytes metadata);

// Microseconds since the epoch as an instant; 0 is none. A value whose instant has no
// nanosecond count in 64 bits throws Other "invalid timestamp micros on flatbuf wire: {}".
std::optional<UtcTime> decode_timestamp(int64_t micros);

// Verifies `buf` as a Response and interprets it for `op`:
//   get     no item: NotFound; else `consumer` is called once with the entry;
//   put     a non-empty `err`: PutError;
//   try-put an item (the write was refused): `consumer` is called once with it.
// `expect_id` (streams only) must equal the response's req_id. Throws kv::Error: Flatbuf,
// InvalidResponse, NotFound, PutError, Other (timestamp). `buf` must be 8-byte aligned.
void read_response(Bytes buf, Op op, std::optional<uint64_t> expect_id, const EntryFn& consumer);

}  // namespace vorn::kv
