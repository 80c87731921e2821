/*
 * Checks the scheduler's Error from the outside. A table builds one error per case through the
 * factory functions and compares its code, display text, debug text and whether source() holds
 * anything. Two more tests follow an error through nesting: one wraps a scheduler error in a
 * vorn::Error and reads the joined chain, the other rethrows source() to get back to the typed hub
 * error. The expected strings are exact, so a change of wording in Error has to be made here too.
 */
#include "scheduler/error.h"

#include <gtest/gtest.h>

#include "hub/transport.h"

namespace vorn::scheduler {
namespace {

// Gets its error through a real nested throw. wrap() is handed only the context text, so it has to
// run inside a handler, where the hub error is still the current exception. The throw then leaves
// the inner try, the outer handler catches it, and other() turns it into a scheduler error whose
// text shows both layers.
Error other_around_transport() {
  try {
    try {
      throw hub::Error::from_errno(ECONNREFUSED);
    } catch (...) {
      throw vorn::Error::wrap("connecting to master: 127.0.0.1:40111");
    }
  } catch (const vorn::Error& e) {
    return Error::other(e);
  }
}

TEST(SchedulerError, Texts) {
  struct Case {
    const char* label;
    Error error;
    ErrorCode code;
    std::string_view text;
    std::string_view debug;
  };
  const Case cases[] = {
      {"io: the operation before the I/O text", Error::io(IoError(IoErrorKind::BrokenPipe, "pipe gone"), "polling"),
       ErrorCode::Io, "Io error when polling: pipe gone", R"(Io { source: "pipe gone", when: "polling" })"},
      {"master down", Error::master_down("sending"), ErrorCode::MasterDown, "Master is down when sending",
       R"(MasterDown("sending"))"},
      {"other around a transport error", other_around_transport(), ErrorCode::Other,
       "connecting to master: 127.0.0.1:40111: Errno ECONNREFUSED: Connection refused",
       R"(Other("connecting to master: 127.0.0.1:40111: Errno ECONNREFUSED: Connection refused"))"},
      {"signaled", Error::signaled(), ErrorCode::Signaled, "Signaled", "Signaled"},
      {"workers failed", Error::workers_failed("no module x"), ErrorCode::WorkersFailed,
       "All workers failed to initialize: no module x", R"(WorkersFailed { error: "no module x" })"},
      {"workers failed, empty text", Error::workers_failed(""), ErrorCode::WorkersFailed,
       "All workers failed to initialize: ", R"(WorkersFailed { error: "" })"},
      {"encoding", Error::encoding(IoError(IoErrorKind::UnexpectedEof, "unexpected end of input")),
       ErrorCode::Encoding, "Encoding error: unexpected end of input", R"(Encoding("unexpected end of input"))"},
      {"msg bus", Error::msg_bus(hub::Error::io(IoErrorKind::NotConnected, "worker gone")), ErrorCode::MsgBus,
       "MsgBus error: IO error: worker gone", R"(MsgBus("IO error: worker gone"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
    EXPECT_EQ(fmt::format("{:#}", c.error), c.text);  // the causes are part of the text
    EXPECT_EQ(c.error.debug(), c.debug);
    // In this table these four are built from another error object. MasterDown and WorkersFailed
    // get only a text and Signaled gets nothing, so their source() is null.
    const bool has_source = c.code == ErrorCode::Io || c.code == ErrorCode::Other || c.code == ErrorCode::Encoding ||
                            c.code == ErrorCode::MsgBus;
    EXPECT_EQ(c.error.source() != nullptr, has_source);
  }
}

TEST(SchedulerError, WrappedWithContext) {
  try {
    try {
      throw Error::other("Cannot listen on scheduler port 65535: Address already in use");
    } catch (...) {
      throw vorn::Error::wrap("creating parallel session");
    }
  } catch (const vorn::Error& e) {
    // message() gives only the outermost context, while chain() runs from the outermost to the
    // innermost text, joined by ": ".
    EXPECT_EQ(e.message(), "creating parallel session");
    EXPECT_EQ(e.chain(), "creating parallel session: Cannot listen on scheduler port 65535: Address already in use");
  }
}

TEST(SchedulerError, SourceIsTheInnerError) {
  const Error e = Error::msg_bus(hub::Error::io(IoErrorKind::NotConnected, "gone"));
  try {
    // rethrow_exception needs a non-null pointer and does not return, so no failure line follows
    // it. An error of another type would pass the handler below and fail the test as an uncaught
    // exception.
    std::rethrow_exception(e.source());
  } catch (const hub::Error& inner) {
    EXPECT_EQ(inner.io_kind(), IoErrorKind::NotConnected);
  }
}

}  // namespace
}  // namespace vorn::scheduler
