// A Sink that keeps every row, in order, behind a lock (the collector thread writes while the
// test reads).
#pragma once

#include <mutex>
#include <variant>
#include <vector>

#include "log_collector/sink.h"

namespace vorn::log_collector {

class RecordingSink : public Sink {
 public:
  using Row = std::variant<db::Resource, db::Span, db::Log>;
  void resource(db::Resource r) override { add(std::move(r)); }
  void span(db::Span r) override { add(std::move(r)); }
  void log(db::Log r) override { add(std::move(r)); }

  std::vector<Row> rows() const {
    std::lock_guard l(lock_);
    return rows_;
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const Row& r : rows())
      if (auto* p = std::get_if<T>(&r)) out.push_back(*p);
    return out;
  }
  void clear() {
    std::lock_guard l(lock_);
    rows_.clear();
  }

 private:
  void add(Row r) {
    std::lock_guard l(lock_);
    rows_.push_back(std::move(r));
  }
  mutable std::mutex lock_;
  std::vector<Row> rows_;
};

}  // namespace vorn::log_collector
