/*
 * Pins how errors gather context: Error::wrap takes only a text and, called inside a catch block,
 * adopts the exception being handled as its cause, so each catch-and-rethrow adds one link in
 * front. message() and "{}" yield the outermost text, while chain() and "{:#}" walk the causes
 * from the outside in. The death tests cover the path that ends the process with a text on stderr.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace vorn {
namespace {

TEST(Error, ChainJoinsCausesWithColons) {
  Error outer("unreachable");
  try {
    try {
      throw IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
    } catch (...) {
      throw Error::wrap("reading schema");
    }
  } catch (const Error& e) {
    outer = Error::wrap("loading baseline");
  }
  EXPECT_EQ(outer.message(), "loading baseline");
  EXPECT_EQ(outer.chain(), "loading baseline: reading schema: failed to fill whole buffer");
  EXPECT_EQ(fmt::format("{}", outer), "loading baseline");
  EXPECT_EQ(fmt::format("{:#}", outer), "loading baseline: reading schema: failed to fill whole buffer");
}

TEST(Error, CauseKeepsItsDynamicType) {
  Error wrapped("x");
  try {
    throw IoError(IoErrorKind::NotFound, "gone");
  } catch (...) {
    wrapped = Error::wrap("ctx");
  }
  try {
    std::rethrow_exception(wrapped.cause());
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), IoErrorKind::NotFound);
  }
}

TEST(Error, ForeignExceptionsJoinTheChain) {
  try {
    try {
      throw std::runtime_error("boom");
    } catch (...) {
      throw Error::wrap("ctx");
    }
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "ctx: boom");
  }
}

TEST(Error, FromErrnoMapsKindAndText) {
  IoError e = io_error_from_errno(ENOENT, "open /nope");
  EXPECT_EQ(e.code(), IoErrorKind::NotFound);
  EXPECT_EQ(e.message(), "open /nope: No such file or directory (os error 2)");
}

TEST(ErrorDeathTest, FatalPrintsFixedText) {
  EXPECT_DEATH(check(false, "index in bounds"), "fatal: index in bounds");
}

void report_hooked(std::string_view text) {
  // The precision bounds the print because a string_view need not end in a zero byte.
  std::fprintf(stderr, "hooked: %.*s\n", static_cast<int>(text.size()), text.data());
}

TEST(ErrorDeathTest, FatalRunsTheHookThenAborts) {
  // The setter returns the hook it replaces. EXPECT_DEATH runs its statement in a child process,
  // so this process lives on to restore the default.
  EXPECT_EQ(set_fatal_hook(report_hooked), nullptr);
  EXPECT_DEATH(fatal("broken"), "hooked: broken");
  EXPECT_EQ(set_fatal_hook(nullptr), &report_hooked);
  EXPECT_DEATH(fatal("broken"), "^fatal: broken");
}

}  // namespace
}  // namespace vorn
