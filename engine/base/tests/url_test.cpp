/*
 * Exercises URL helpers that work on plain text: reading the scheme and authority, then swapping
 * the scheme, authority or host while the rest stays. Inputs without a scheme are accepted
 * throughout, and results gain one only where the tables show it.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace vorn::url {
namespace {

TEST(Url, SchemeAndAuthority) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> scheme;
    std::string_view authority;
  };
  const Case cases[] = {
      {"https://h:8443/a?b#c", "https", "h:8443"},
      {"h:1?x", std::nullopt, "h:1"},
      {"http://[::1]:29111#f", "http", "[::1]:29111"},
      {"/path", std::nullopt, ""},
      {"://x/y", "", "x"},
      {"a://b://c/d", "a", "b:"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A missing scheme and an empty one differ: "h:1?x" gives nullopt, but "://x/y" gives an empty
    // string.
    EXPECT_EQ(get_url_scheme(c.url), c.scheme);
    EXPECT_EQ(get_url_authority(c.url), c.authority);
  }
}

TEST(Url, Replacements) {
  EXPECT_EQ(ensure_scheme("localhost:1", "http"), "http://localhost:1");
  EXPECT_EQ(ensure_scheme("x?u=https://y", "http"), "x?u=https://y");  // "://" anywhere counts
  EXPECT_EQ(replace_url_scheme("http://h/p", "https"), "https://h/p");
  EXPECT_EQ(replace_url_scheme("h:1", "https"), "https://h:1");

  struct Case {
    std::string_view url, source, want;
  };
  const Case authority[] = {
      {"http://old:1/base", "https://new:2/x?y", "https://new:2/base"},
      {"http://old:1/base", "new:2/x", "http://new:2/base"},
      {"old:1/base", "new:2", "new:2/base"},
      {"://old/p", "new", "new/p"},  // an empty URL scheme gives no prefix
      {"http://old", "new", "http://new"},
  };
  // Only the authority of the source is used, port included; its scheme, path and query are
  // dropped.
  for (const auto& c : authority) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(replace_url_authority(c.url, c.source), c.want);
  }
  const Case host[] = {
      {"http://kv:29119/p", "host.docker.internal", "http://host.docker.internal:29119/p"},
      {"kv:29119", "http://gw", "gw:29119"},
      {"https://db/clickhouse", "gw", "https://gw/clickhouse"},
      {"kv", "gw", "gw"},
  };
  for (const auto& c : host) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(replace_url_host(c.url, c.source), c.want);
  }
}

}  // namespace
}  // namespace vorn::url
