/*
 * Checks PathPattern through three tables: whole paths against patterns, single components against
 * the C library's fnmatch, and malformed patterns against their exact error text. Each case
 * compiles its pattern first, then either calls matches on the result or catches the Error that
 * compile throws. The tests share no state, so rows can be added or moved freely.
 */
#include "j4/path_pattern.h"

#include <fnmatch.h>

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorn::j4 {
namespace {

struct MatchCase {
  const char* pattern;
  const char* path;
  bool matches;
};

TEST(PathPattern, MatchesWholePathsComponentByComponent) {
  const MatchCase cases[] = {
      {"/var/log/**", "/var/log/syslog", true},
      {"/var/log/**", "/var/log/a/b/c", true},
      {"/var/log/**", "/var/log", true},  // "**" takes no component
      {"/var/log/**", "/var/logs/x", false},
      {"/tmp/pytest-of-*/**", "/tmp/pytest-of-root/p0/x.db", true},
      {"/tmp/pytest-of-*/**", "/tmp/pytest-of-root/../../srv/app/state.db", true},  // raw text only
      {"/d/*.db", "/d/a.db", true},
      {"/d/*.db", "/d/sub/a.db", false},  // a single wildcard never crosses "/"
      {"/d/*", "/d/x/y", false},
      {"/d/*.db", "/d/.hidden.db", true},  // a leading dot needs no literal match
      {"/d/?.db", "/d/a.db", true},
      {"/d/?.db", "/d/ab.db", false},
      {"/d/[ab].db", "/d/b.db", true},
      {"/d/[!ab].db", "/d/b.db", false},
      {"/d/[!ab].db", "/d/c.db", true},
      {"/d/[]x].db", "/d/].db", true},
      {"/d/[[:digit:]]", "/d/7", true},
      {"/d/\\*", "/d/*", true},
      {"/d/\\*", "/d/x", false},
      {"/D/a", "/d/a", false},  // case-sensitive
      {"/a/**/b/**/c", "/a/b/c", true},
      {"/a/**/b/**/c", "/a/x/b/y/z/c", true},
      {"/a/**/b/**/c", "/a/x/y/c", false},
      {"/a/**/*.db", "/a/x/y/z.db", true},
      {"/a/**/*.db", "/a/z.db", true},
      {"/a/**", "/b/x", false},
      {"/a/b", "/a/b/", false},
      {"/a//b", "/a//b", true},
  };
  for (const MatchCase& c : cases) {
    // One expectation serves the whole table, so the trace is what tells which row failed.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    EXPECT_EQ(PathPattern::compile(c.pattern).matches(c.path), c.matches);
  }
}

TEST(PathPattern, WildcardComponentsAgreeWithFnmatch) {
  // No pattern or name here holds "/" or "**", where fnmatch with no flags would follow other
  // rules. With flags 0 a wildcard also takes a leading dot, so "*.db" matches ".db".
  const char* patterns[] = {"*.db", "a?c", "[a-c]x", "[!a]*", "x\\?y", "*[0-9]", "[[:alpha:]]*"};
  const char* names[] = {"a.db", ".db", "abc", "bx", "dx", "x?y", "xzy", "q9", "", "aaa", "Z1"};
  for (const char* p : patterns) {
    const PathPattern pat = PathPattern::compile(p);
    for (const char* n : names) {
      SCOPED_TRACE(std::string(p) + " ~ " + n);
      EXPECT_EQ(pat.matches(n), fnmatch(p, n, 0) == 0);
    }
  }
}

TEST(PathPattern, SyntaxErrorsNameTheirPosition) {
  // Positions count from zero and point at the start of the offending part: in "/d/a**" the "**"
  // begins at index 4.
  const std::pair<const char*, const char*> cases[] = {
      {"/d/[ab", "unclosed character class at position 3"},
      {"/d/x[!", "unclosed character class at position 4"},
      {"/d/[/]", "unclosed character class at position 3"},  // "/" never inside a class
      {"/d/a**", "recursive wildcards must form a single path component at position 4"},
      {"/d/***", "recursive wildcards must form a single path component at position 3"},
      {"/d/**x/y", "recursive wildcards must form a single path component at position 3"},
      {"/d/x\\", "dangling escape at position 4"},
  };
  for (const auto& [pattern, message] : cases) {
    SCOPED_TRACE(pattern);
    try {
      PathPattern::compile(pattern);
      // Reached when compile returns without throwing; the failure is recorded and the loop goes
      // on.
      ADD_FAILURE() << "compiled";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
  // Near misses of the errors above: "[]]" is a class holding "]", "\\[" an escaped bracket, and
  // "**" a whole component.
  EXPECT_NO_THROW(PathPattern::compile("/d/[[:alpha:]]/[]]/\\[/**/x"));
}

}  // namespace
}  // namespace vorn::j4
