/*
 * Pins the exact user-facing and debug texts of `SessionError` and `ModuleError`, and the
 * conversions that turn other errors into a `SessionError`. Tables pair each error with both
 * expected strings, so a changed prefix, quote or field order fails here.
 */
#include "live/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "api/error.h"
#include "live/errors.h"

namespace vorn::live {
namespace {
// Its own namespace: the test programs are also built as unity batches.
namespace error_test {

// Builds an error with a cause by really throwing: `wrap` is given only the outer text and must
// run inside the handler, where the inner error is still the current exception. With "a" and "b"
// the result reads "a: b".
vorn::Error nested(const char* outer, const char* inner) {
  try {
    try {
      throw vorn::Error(inner);
    } catch (...) {
      throw vorn::Error::wrap(outer);
    }
  } catch (const vorn::Error& e) {
    return e;
  }
}

TEST(SessionError, DisplayAndDebugOfEveryVariant) {
  struct Case {
    SessionErrorKind kind;
    const char* display;
    const char* debug;
  };
  // The two texts differ on purpose: the display puts `when` before the cause, while the debug
  // form names the variant and escapes quotes inside strings. The errno row expects Linux's number
  // and wording for EAGAIN. The Python row has a null exception and carries its message as text,
  // so no interpreter is needed.
  const Case cases[] = {
      {IoVariant{IoError(IoErrorKind::NotFound, "No such file or directory (os error 2)"), "reading \"x\""},
       "Io error when reading \"x\": No such file or directory (os error 2)",
       R"#(Io { source: "No such file or directory (os error 2)", when: "reading \"x\"" })#"},
      {MasterDown{"sending results"}, "Master is down when sending results",
       R"#(MasterDown { when: "sending results" })#"},
      {ErrnoVariant{"fork", EAGAIN}, "Errno when fork: Resource temporarily unavailable (os error 11)",
       R"#(Errno { source: EAGAIN, when: "fork" })#"},
      {PyVariant{nullptr, "ValueError: bad", "running hook"}, "Python error when running hook: ValueError: bad",
       R"#(Py { exc: <exception>, message: "ValueError: bad", when: "running hook" })#"},
      {Generic{nested("Cannot serialize program", "layout too deep")}, "Cannot serialize program: layout too deep",
       R"#(Other("Cannot serialize program: layout too deep"))#"},
      {ModuleVariant{"Module not found: get_module_by_name:a.b"},
       "Module load error: Module not found: get_module_by_name:a.b",
       R"#(Module("Module not found: get_module_by_name:a.b"))#"},
      {Signaled{}, "Signaled", "Signaled"},
      {InitFailed{}, "Worker init failed", "InitFailed"},
      {MsgBus{"connection closed"}, "MsgBus error: connection closed", R"#(MsgBus("connection closed"))#"},
      {Encoding{"unexpected end of message"}, "Encoding error: unexpected end of message",
       R"#(Encoding("unexpected end of message"))#"},
  };
  for (const Case& c : cases) {
    SessionError e(c.kind);
    SCOPED_TRACE(c.display);
    // `what()` and the fmt formatter must give the same text.
    EXPECT_STREQ(e.what(), c.display);
    EXPECT_EQ(fmt::format("{}", e), c.display);
    EXPECT_EQ(e.debug(), c.debug);
  }
}

TEST(SessionError, Conversions) {
  EXPECT_STREQ(SessionError::other(nested("Cannot serialize program", "bad")).what(), "Cannot serialize program: bad");
  EXPECT_STREQ(SessionError::from_db(api::Error::not_found()).what(), "Not found");
  // A database error has no variant of its own; it ends up as `Generic`, with its text unprefixed.
  EXPECT_TRUE(std::holds_alternative<Generic>(SessionError::from_db(api::Error::not_found()).kind()));
  const SessionError m = SessionError::module(ModuleError::not_found("get_module_by_name", "a.b"));
  EXPECT_STREQ(m.what(), "Module load error: Module not found: get_module_by_name:a.b");
  // Only the message survives this conversion; the `InvalidData` kind does not show in the text.
  const SessionError enc = SessionError::encoding(IoError(IoErrorKind::InvalidData, "bool byte is not 0 or 1"));
  EXPECT_STREQ(enc.what(), "Encoding error: bool byte is not 0 or 1");
}

TEST(ModuleError, DisplayAndDebug) {
  struct Case {
    ModuleError e;
    const char* display;
    const char* debug;
  };
  // `not_found` takes the reason first and the name second. The display keeps that order, joined
  // by a colon, but the debug form prints the name first. Some debug names also differ from their
  // factory, such as `ExternalParent` for `member_of_external`.
  const Case cases[] = {
      {ModuleError::not_found("dotted module name without parent dir", "a.b"),
       "Module not found: dotted module name without parent dir:a.b",
       R"#(NotFound { name: "a.b", reason: "dotted module name without parent dir" })#"},
      {ModuleError::member_of_external(), "Member of external module", "ExternalParent"},
      {ModuleError::path_conflict(), "Module path conflict", "ModulePathConflict"},
      {ModuleError::live_import_failed("boom"), "Live import failed: boom", R"#(Live("boom"))#"},
      {ModuleError::bad_syntax(), "Cannot parse module: bad syntax", "BadSyntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    const ModuleError copy = c.e;  // cached failures are handed out as copies
    EXPECT_EQ(fmt::format("{}", copy), c.display);
    EXPECT_EQ(copy.debug(), c.debug);
  }
}

}  // namespace error_test
}  // namespace
}  // namespace vorn::live
