/*
 * Decodes one connection's graph messages on a single session and hands the results to the map
 * that merges them into the live graph. Either sync_baseline or continue_from must succeed once
 * before the first delta, and baseline() tells whether that happened. Fat collectors use the same
 * session but need no baseline.
 */
#include "live/coverage_syncer.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.h"
#include "graph_serde/core/serde.h"
#include "live/lang_session.h"
#include "live/session.h"

namespace vorn::live {

using graph_serde::DeserializeSession;

// The session is built on the arena, so the arena has to be declared, and thus initialised, before
// it.
CoverageSyncer::CoverageSyncer(std::string name, LangSession& lang)
    : name_(std::move(name)),
      arena_(graph_serde::StableAlloc::create()),
      session_(arena_, DeserializeSession::Unowned::kDestroy),
      map_(lang.inner().pgraph, lang, /*check_content=*/true) {}

CoverageSyncer::~CoverageSyncer() = default;

std::unique_ptr<CoverageSyncer> CoverageSyncer::create(std::string name, LangSession& lang) {
  // The constructor is private, out of reach of make_unique.
  return std::unique_ptr<CoverageSyncer>(new CoverageSyncer(std::move(name), lang));
}

void CoverageSyncer::sync_baseline(std::span<const uint8_t> bytes) {
  // The peer's message order is its own: a second whole graph is bad data, not our fault.
  if (baseline() != nullptr)
    throw IoError(IoErrorKind::InvalidData, fmt::format("{}: a second program graph on one connection", name_));
  // If decoding throws, baseline_ stays empty and the map is not touched.
  baseline_.emplace(graph_serde::from_bytes<pgraph::CorePGraph>(session_, bytes));
  map_.sync_pgraph(*baseline_);
}

void CoverageSyncer::continue_from(std::shared_ptr<CoverageSyncer> parent, std::span<const uint64_t> base) {
  // The parent must hold a graph of its own: a syncer that itself continued another has an empty
  // baseline_ and does not pass.
  check(parent != nullptr && parent->baseline_.has_value(), "a syncer continued from one without its graph");
  if (baseline() != nullptr)
    throw IoError(IoErrorKind::InvalidData, fmt::format("{}: a forked stream after the program graph", name_));
  // An unused session's state is the single number 0. This also catches an earlier fat collector,
  // which baseline() would not show.
  const std::vector<uint64_t> before = session_.take_state_snapshot();
  if (before.size() != 1 || before[0] != 0)
    throw IoError(IoErrorKind::InvalidData, fmt::format("{}: a forked stream after other messages", name_));
  const std::vector<uint64_t> state = parent->session_.take_state_snapshot();
  // Lengths count too: [12, 3] does not match [12].
  if (!std::equal(state.begin(), state.end(), base.begin(), base.end()))
    throw IoError(IoErrorKind::InvalidData,
                  fmt::format("{}: forked from a stream state [{}], not {}'s [{}]", name_, fmt::join(base, ", "),
                              parent->name_, fmt::join(state, ", ")));
  // Every refusal comes before this point, so a refused fork leaves the session, map and parent as
  // they were.
  session_ = DeserializeSession::continuing(parent->session_, arena_, DeserializeSession::Unowned::kDestroy);
  map_.inherit(parent->map_);
  parent_ = std::move(parent);
}

void CoverageSyncer::sync_delta_buf(std::span<const uint8_t> bytes) {
  if (baseline() == nullptr)
    throw IoError(IoErrorKind::InvalidData, fmt::format("{}: a graph delta before the program graph", name_));
  // The delta is fully decoded before the map sees it.
  map_.sync_delta(graph_serde::from_bytes<pgraph::PGraphDelta>(session_, bytes));
}

pgraph::FatDepsCollector CoverageSyncer::decode_fat_collector(std::span<const uint8_t> bytes) {
  try {
    return graph_serde::from_bytes<pgraph::FatDepsCollector>(session_, bytes);
  } catch (const vorn::Error&) {
    throw vorn::Error::wrap("deserializing fat collector");
  }
}

void CoverageSyncer::add_fat_collector(pgraph::FatDepsCollector&& collector) {
  // The session goes along, so pass a collector that this same syncer decoded.
  map_.add_fat_collector(std::move(collector), session_);
}

void CoverageSyncer::drop_fat_collectors() { pgraph::FatDepsCollector::drop_from_session(session_); }

uint64_t CoverageSyncer::n_strings() const {
  auto snap = session_.take_state_snapshot();
  // The last number of the state, as 5 for [12, 5]; back() on an empty vector would be undefined.
  return snap.empty() ? 0 : snap.back();
}

}  // namespace vorn::live
