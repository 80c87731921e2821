/*
 * Checks the texts that the api's errors produce. One table builds errors through the factory
 * functions and compares their display text, debug text and whether they keep a source. A second
 * test nests errors and expects the causes joined from the outside in, and a third fixes the
 * wording of call timeouts.
 */
#include "api/error.h"

#include <gtest/gtest.h>

#include "api/db/ch_client.h"

namespace vorn::api {
namespace {

TEST(ApiError, DisplayDebugAndSource) {
  const db::ChError timeout(db::ChErrorKind::TimedOut, "timed out");
  const IoError refused(IoErrorKind::ConnectionRefused, "connect failed", std::make_exception_ptr(vorn::Error("connection refused")));
  // Nested three deep: the database error holds an I/O error, which holds a plain one. The display
  // text digs down to "connection refused". network_bare has no third level, so its text stops at
  // the I/O error.
  const db::ChError network(db::ChErrorKind::Network, "network error", std::make_exception_ptr(refused));
  const db::ChError network_bare(db::ChErrorKind::Network, "network error",
                                 std::make_exception_ptr(IoError(IoErrorKind::TimedOut, "stalled")));
  struct Case {
    const char* label;
    Error e;
    const char* text;
    const char* debug;
    // True where the factory was given an underlying error. Even a lone text passed to other()
    // counts as one, while bad_request and forbidden keep only their text.
    bool has_source;
  } cases[] = {
      {"db timeout", Error::db(timeout), "Database connection timed out: TimedOut", "Db(TimedOut)", true},
      {"db network: the inner cause", Error::db(network), "Database connection failed: Error(\"connection refused\")",
       "Db(Network(\"network error\"))", true},
      {"db network without inner cause", Error::db(network_bare), "Database connection failed: IoError(timed out, \"stalled\")",
       "Db(Network(\"network error\"))", true},
      {"db other", Error::db(db::ChError(db::ChErrorKind::BadResponse, "bad response: Code: 60")),
       "Database error: bad response: Code: 60", "Db(BadResponse(\"bad response: Code: 60\"))", true},
      {"bad request", Error::bad_request("Invalid job serial: x"), "Bad request: Invalid job serial: x",
       "BadRequest(\"Invalid job serial: x\")", false},
      {"io", Error::io(IoError(IoErrorKind::NotFound, "no file")), "IO error: no file", "Io(IoError(not found, \"no file\"))", true},
      {"not found", Error::not_found(), "Not found", "NotFound", false},
      {"forbidden", Error::forbidden("nope"), "Forbidden: nope", "Forbidden(\"nope\")", false},
      {"other, one level", Error::other("alone"), "alone", "Other(\"alone\")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fmt::format("{}", c.e), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
    EXPECT_EQ(c.e.source() != nullptr, c.has_source);
  }
}

TEST(ApiError, ChainOfOther) {
  // make_exception_ptr stores a copy, so the chain is built from the inside out.
  vorn::Error inner("connection refused");
  vorn::Error mid("loading baseline", std::make_exception_ptr(inner));
  vorn::Error top("selecting tests", std::make_exception_ptr(mid));
  EXPECT_EQ(format_error_chain(top), "selecting tests: loading baseline: connection refused");
  EXPECT_EQ(fmt::format("{}", Error::other(top)), "selecting tests: loading baseline: connection refused");
  // Context on top of an api error keeps it as the cause.
  try {
    try {
      throw Error::not_found();
    } catch (const Error&) {
      // wrap() takes only the new context. The cause is the exception being handled, so it has to
      // be called inside a catch block.
      throw vorn::Error::wrap("loading baseline");
    }
  } catch (const vorn::Error& e) {
    EXPECT_EQ(format_error_chain(e), "loading baseline: Not found");
  }
}

TEST(ApiError, TimedOutText) {
  using namespace std::chrono;
  // Whole seconds print without a fraction, 1500 ms becomes 1.5s, and 250 ms, being less than a
  // second, stays in milliseconds.
  EXPECT_EQ(fmt::format("{}", ChClientSync::timed_out(seconds(10))), "DB call timed out after 10s");
  EXPECT_EQ(fmt::format("{}", ChClientSync::timed_out(milliseconds(1500))), "DB call timed out after 1.5s");
  EXPECT_EQ(fmt::format("{}", ChClientSync::timed_out(milliseconds(250))), "DB call timed out after 250ms");
}

}  // namespace
}  // namespace vorn::api
