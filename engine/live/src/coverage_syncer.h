// The master's merger of one connected process's program graph: that process's first
// message is its whole graph (the baseline of the connection), every later one a delta, all
// decoded on one session that lives as long as the syncer, so that later messages can refer
// back to objects of earlier ones.
//
// A process forked from another one after that one's first message (a worker forked from
// the vassal after its collection) goes on from the same state: its syncer continues the
// other's (`continue_from`) instead of decoding a whole graph of its own, and its first
// message is a delta.
//
// The messages come from another process: a message that does not decode, or one out of
// order (a second whole graph, a delta before the first), is an error the caller answers by
// dropping the syncer with its connection. A failed decode leaves the live graph unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph_serde/core/session.h"
#include "graph_serde/mem/stable_alloc.h"
#include "pgraph/core_pgraph.h"
#include "pgraph/fat_deps_collector.h"
#include "pgraph/pgraph_map.h"

namespace vorn::live {

class LangSession;

class CoverageSyncer {
 public:
  // `lang` (and its live session) must outlive the syncer.
  static std::unique_ptr<CoverageSyncer> create(std::string name, LangSession& lang);
  CoverageSyncer(const CoverageSyncer&) = delete;
  CoverageSyncer& operator=(const CoverageSyncer&) = delete;
  ~CoverageSyncer();

  // The process's whole graph (a message without schema block). Throws IoError (InvalidData)
  // when it does not decode or a baseline came before.
  void sync_baseline(std::span<const uint8_t> bytes);
  // A later delta of the same process. Throws IoError (InvalidData) when it does not decode or
  // no baseline came before.
  void sync_delta_buf(std::span<const uint8_t> bytes);
  // The process goes on from `parent`'s stream where its sender's state was `base`: the
  // parent's graph stands for its baseline, and the next delta is decoded as the parent's next
  // would be. Throws IoError (InvalidData) when `base` is not the parent's state, or this
  // syncer decoded anything before. `parent` must have its baseline, decode nothing more, and
  // is kept as long as this syncer.
  void continue_from(std::shared_ptr<CoverageSyncer> parent, std::span<const uint64_t> base);

  // A process's fat collector, decoded on this connection's session (no lock needed). Throws
  // vorn::Error with the context "deserializing fat collector".
  pgraph::FatDepsCollector decode_fat_collector(std::span<const uint8_t> bytes);
  // Merges it into the live graph; under the session and coverage locks.
  void add_fat_collector(pgraph::FatDepsCollector&& collector);
  // A connection that only sent fat collectors: what decoding them cached goes before the
  // syncer.
  void drop_fat_collectors();

  // The decoding session's state, for the drift check against the sender's.
  std::vector<uint64_t> take_state_snapshot() const { return session_.take_state_snapshot(); }
  std::string cache_summary() const { return session_.cache_summary(); }
  uint64_t n_strings() const;

  const std::string& name() const { return name_; }
  const pgraph::CorePGraph* baseline() const {
    if (baseline_) return &*baseline_;
    return parent_ ? parent_->baseline() : nullptr;
  }

 private:
  CoverageSyncer(std::string name, LangSession& lang);

  // Declared so that the baseline goes first, then the mapping, then the session (which
  // destroys what the deltas decoded), then the arena, and last the parent whose objects
  // they refer to.
  std::shared_ptr<CoverageSyncer> parent_;
  std::string name_;
  graph_serde::StableAllocRef arena_;
  graph_serde::DeserializeSession session_;
  pgraph::PGraphMap map_;
  std::optional<pgraph::CorePGraph> baseline_;
};

}  // namespace vorn::live
