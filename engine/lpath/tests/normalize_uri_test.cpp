/*
 * Checks normalize_dir_uri in two ways: a table pairs inputs with the exact text they must
 * normalize to, and a sweep over byte values needs only that the call returns. The rows share no
 * state, so their order does not matter and new ones can go anywhere.
 */
#include "lpath/normalize_uri.h"

#include <gtest/gtest.h>

namespace vorn::lpath {
namespace {

// Both strings end at their first zero byte, so a row cannot hold one inside; the byte loop in the
// second test builds a std::string for that.
struct Case {
  const char* label;
  const char* input;
  const char* expected;
};

TEST(NormalizeDirUri, Table) {
  const Case cases[] = {
      {"https, user, upper case, .git, trailing slash, blanks", "  HTTPS://User@Host/Org/Repo.git/ \t\n",
       "host/Org/Repo"},
      {"ssh short form", "user@host:Org/Repo.git", "host/Org/Repo"},
      {"ssh with port", "ssh://user@host:2222/org/repo.git", "host:2222/org/repo"},
      {"git+ssh", "git+ssh://user@Host/org/repo", "host/org/repo"},
      {"into the tree after .git/", "https://host/org/repo.git/sub/dir", "host/org/repo:sub/dir"},
      {"short form with directory", "user@host:Org/Repo.git:sub", "host/Org/Repo:sub"},
      {"host and lone colon", "host:", "host"},
      {"absolute directory", "/home/user/proj/", "/home/user/proj"},
      {"other scheme unchanged", "file:///srv/repo/", "file:///srv/repo/"},
      {".git not at the end", "host/org/repo.github", "host/org/repo.github"},
      // Further cases from the rules.
      {"git scheme", "git://Host/org/repo.git", "host/org/repo"},
      {"http scheme", "http://HOST/Org/Repo", "host/Org/Repo"},
      {"scheme compared without case", "Git+SSH://h/x", "h/x"},
      {"several @ before first slash", "a@b@Host/x", "host/x"},
      {"@ after first slash stays", "host/a@b/c", "host/a@b/c"},
      {"scheme with bad byte is normalized", "my_scheme://Host/x/", "my_scheme//Host/x"},
      {":// at position 0", "://x", "//x"},
      {"unicode blanks trimmed", "\xE2\x80\x83host/x\xC2\xA0", "host/x"},
      {"multi-byte host kept", "\xC3\x84@H\xC3\x96st/x", "h\xC3\x96st/x"},
      {"empty", "", ""},
      {"only blanks", " \t ", ""},
      {"only slashes", "///", ""},
      {"ssh short form without path", "git@Host:Repo.git", "host/Repo"},
      {"already normalized", "host/org/repo", "host/org/repo"},
      {".git with colon kept when followed by other", "host/org/repo.git.bak", "host/org/repo.git.bak"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure; EXPECT_EQ does not stop the loop, so the later rows still run.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(normalize_dir_uri(c.input), c.expected);
  }
}

TEST(NormalizeDirUri, AcceptsInvalidUtf8AndNeverFails) {
  // Any byte string normalizes without crashing; a lone continuation byte is not a blank.
  EXPECT_EQ(normalize_dir_uri("\x80Host/x"), "\x80host/x");
  // Puts each byte value where a scheme name would stand, including zero, '/', ':' and '@'. The
  // leading "a" keeps the text before "://" from being empty.
  for (int b = 0; b < 256; ++b) {
    std::string s = "a";
    s.push_back(static_cast<char>(b));
    s += "://b/";
    (void)normalize_dir_uri(s);
  }
}

}  // namespace
}  // namespace vorn::lpath
