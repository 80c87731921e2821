// The stored program graph: one zstd frame whose header records the content size, holding
// the schema block of `CorePGraph` and the graph, both written by one serialize session.
// `Session::save`, `Session::load_by_job_id` and `Session::load_pgraph` (session.h) are built
// on these two.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vorn::pgraph {
class CorePGraph;
}  // namespace vorn::pgraph

namespace vorn::live {

// Largest content a stored graph may record; a graph of 1,000 modules takes about 6 MB.
inline constexpr uint64_t kMaxBaselineContent = uint64_t{2} << 30;

// The blob of `graph` (compression level 3). Throws SessionError (Generic) with the step's
// context text over the cause.
std::vector<uint8_t> encode_stored_pgraph(const pgraph::CorePGraph& graph);

// The content of a stored blob, decompressed and checked against its recorded size (at most
// kMaxBaselineContent). Throws SessionError: "decompressing baseline" over the cause.
std::vector<uint8_t> decompress_stored_pgraph(std::span<const uint8_t> blob);

}  // namespace vorn::live
