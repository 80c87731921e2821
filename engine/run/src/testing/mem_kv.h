// A key-value service in memory, for tests and fuzzers that hand stored graphs to the
// selector without the stand-in daemon.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "kv/error.h"
#include "kv/provider.h"

namespace vorn::run::testing {

// Keeps value and metadata pairs in an ordered map under entry kind plus key bytes, so one key can
// exist once per kind. `put` copies the bytes and replaces what was there, `get` hands the stored
// pair to a callback, and `try_put` goes on to `put` only when the stored metadata equals what the
// caller expects.
class MemKv final : public kv::KvProvider {
 public:
  void put(kv::EntryKind kind, kv::Bytes key, kv::Bytes value, kv::Bytes metadata) override {
    entries_[{kind, {key.begin(), key.end()}}] = {{value.begin(), value.end()}, {metadata.begin(), metadata.end()}};
  }
  void get(kv::EntryKind kind, kv::Bytes key, const kv::EntryFn& consumer) override {
    auto it = entries_.find({kind, {key.begin(), key.end()}});
    if (it == entries_.end()) throw kv::Error::not_found();
    consumer(kv::Entry{it->second.first, it->second.second, std::nullopt});
  }
  void try_put(kv::EntryKind kind, kv::Bytes key, kv::Bytes expected_md, kv::Bytes value, kv::Bytes metadata,
               const kv::EntryFn& on_current) override {
    auto it = entries_.find({kind, {key.begin(), key.end()}});
    // A missing entry counts as having empty metadata, so an empty `expected_md` creates it;
    // expecting {1} there writes nothing and calls no callback.
    const std::vector<uint8_t> current = it == entries_.end() ? std::vector<uint8_t>{} : it->second.second;
    if (std::vector<uint8_t>(expected_md.begin(), expected_md.end()) != current) {
      if (it != entries_.end()) on_current(kv::Entry{it->second.first, it->second.second, std::nullopt});
      return;
    }
    put(kind, key, value, metadata);
  }

 private:
  std::map<std::pair<kv::EntryKind, std::vector<uint8_t>>, kv::OwnedPair> entries_;
};

}  // namespace vorn::run::testing
