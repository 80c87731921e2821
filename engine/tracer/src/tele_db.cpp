/*
 * Turns a role configuration into a factory for ClickHouse clients, whose inserts all pass through
 * one template that blocks the caller under a time limit. Building a client can throw, while a
 * std::exception from an insert ends in the log, so callers get no sign of lost rows.
 */
#include "tracer/tele_db.h"

#include <exception>
#include <string_view>

#include "api/db/ch_client.h"
#include "base/log.h"

namespace vorn::tracer {

namespace {

class ChTeleDb final : public TeleDb {
 public:
  ChTeleDb(const env::RoleConfig& role, std::chrono::nanoseconds timeout)
      : client_(api::ChClientSync::create(role)), timeout_(timeout) {}

  void insert_spans(std::span<const db::Span> rows) override { insert("spans", rows); }
  void insert_sub_spans(std::span<const db::SubSpan> rows) override { insert("sub_spans", rows); }
  void insert_logs(std::span<const db::Log> rows) override { insert("logs", rows); }
  // Views the row as a batch of one, so it shares the template's time limit and error handling.
  void insert_resource(const db::Resource& row) override { insert("resources", std::span(&row, 1)); }

 private:
  template <class T>
  void insert(std::string_view table, std::span<const T> rows) {
    try {
      client_.block_on_timeout(
          [&] {
            client_.inner().insert<T>(table, rows);
            return 0;
          },
          timeout_);
    } catch (const api::Error& e) {
      // The client logged its own failures; a time limit that ran out is ours to report.
      if (e.kind() != api::ErrorKind::Db) client_.inner().log_unreachable("insert", e.message());
    } catch (const std::exception& e) {
      // Let through, the exception could unwind TeleSender::run and end the sender thread.
      client_.inner().log_err("insert", e.what());
    }
  }

  api::ChClientSync client_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace

TeleDbConfig TeleDbConfig::from_role(env::RoleConfig role, std::chrono::nanoseconds insert_timeout) {
  // Read before the next line moves `role` away.
  const env::EnvType typ = role.env.typ;
  // Shared because std::function needs a copyable callable: copies of the factory use one
  // configuration, which outlives this call.
  auto shared = std::make_shared<const env::RoleConfig>(std::move(role));
  return TeleDbConfig{typ, [shared, insert_timeout]() -> std::unique_ptr<TeleDb> {
                        try {
                          return std::make_unique<ChTeleDb>(*shared, insert_timeout);
                        } catch (const std::exception&) {
                          throw Error::wrap("cannot build the telemetry database client");
                        }
                      }};
}

}  // namespace vorn::tracer
