#include "tracer/send_buffer.h"

#include <utility>

namespace vorn::tracer {

namespace {

template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

}  // namespace

template <class T>
void SendBuffer::added(std::vector<T>& list, void (SendBuffer::*write)(TeleDb&), TeleDb& db) {
  if (!oldest_unwritten_) oldest_unwritten_ = std::chrono::steady_clock::now();
  // The overflow write leaves the age mark alone: other lists may still wait.
  if (list.size() > batch_rows_) (this->*write)(db);
}

bool SendBuffer::handle_received(Received r, TeleDb& db, KickerTable& kickers) {
  if (std::holds_alternative<RecvTimeout>(r)) {
    flush(db);
    return true;
  }
  if (std::holds_alternative<RecvDisconnected>(r)) {
    flush(db);
    return false;
  }
  return std::visit(
      Overload{
          [&](tele::Stop& stop) {
            if (stop.write) flush(db);
            return false;
          },
          [&](db::Span& s) {
            spans_.push_back(std::move(s));
            added(spans_, &SendBuffer::flush_spans, db);
            return true;
          },
          [&](SubSpanMap& subs) {
            for (auto& [key, row] : subs) sub_spans_.push_back(std::move(row));
            added(sub_spans_, &SendBuffer::flush_sub_spans, db);
            return true;
          },
          [&](db::Log& l) {
            logs_.push_back(std::move(l));
            added(logs_, &SendBuffer::flush_logs, db);
            return true;
          },
          [&](db::Resource& res) {
            db.insert_resource(res);
            return true;
          },
          [&](tele::Kick& k) {
            if (k.timeout) {
              kickers[k.tid] = Kicker{*k.timeout, std::chrono::steady_clock::now() + *k.timeout};
            } else {
              kickers.erase(k.tid);
            }
            return true;
          },
          [&](tele::FlushSync& f) {
            flush(db);
            f.ack.send();
            return true;
          },
      },
      std::get<TeleMessage>(r));
}

void SendBuffer::flush_spans(TeleDb& db) {
  // Written or not, the rows are gone; the list keeps its room.
  db.insert_spans(spans_);
  spans_.clear();
}

void SendBuffer::flush_sub_spans(TeleDb& db) {
  // Written or not, the rows are gone; the list keeps its room.
  db.insert_sub_spans(sub_spans_);
  sub_spans_.clear();
}

void SendBuffer::flush_logs(TeleDb& db) {
  // Written or not, the rows are gone; the list keeps its room.
  db.insert_logs(logs_);
  logs_.clear();
}

void SendBuffer::flush(TeleDb& db) {
  oldest_unwritten_.reset();
  if (!spans_.empty()) flush_spans(db);
  if (!sub_spans_.empty()) flush_sub_spans(db);
  if (!logs_.empty()) flush_logs(db);
}

}  // namespace vorn::tracer
