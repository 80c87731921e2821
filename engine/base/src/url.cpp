/*
 * Cuts URL text at the first "://" and at the delimiters after it, by searching alone and without
 * validating the pieces. The replace functions join such pieces into a new string, while
 * get_url_scheme and get_url_authority return views into the caller's text, which must outlive
 * them.
 */
#include "base/url.h"

#include <fmt/format.h>

namespace vorn::url {

namespace {

constexpr std::string_view kSep = "://";

// The part after the first "://", or the whole text without one.
std::string_view after_scheme(std::string_view url) {
  size_t at = url.find(kSep);
  return at == std::string_view::npos ? url : url.substr(at + kSep.size());
}

}  // namespace

std::string ensure_scheme(std::string_view url, std::string_view scheme) {
  if (url.find(kSep) != std::string_view::npos) return std::string(url);
  return fmt::format("{}://{}", scheme, url);
}

std::optional<std::string_view> get_url_scheme(std::string_view url) {
  size_t at = url.find(kSep);
  if (at == std::string_view::npos) return std::nullopt;
  return url.substr(0, at);
}

std::string_view get_url_authority(std::string_view url) {
  std::string_view rest = after_scheme(url);
  // Without a delimiter the search gives npos, and substr then keeps the whole rest.
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string replace_url_scheme(std::string_view url, std::string_view scheme) {
  return fmt::format("{}://{}", scheme, after_scheme(url));
}

std::string replace_url_authority(std::string_view url, std::string_view source) {
  std::string out;
  if (auto s = get_url_scheme(source)) {
    out = fmt::format("{}://", *s);
  } else if (auto u = get_url_scheme(url); u && !u->empty()) {
    out = fmt::format("{}://", *u);
  }
  std::string_view src_rest = after_scheme(source);
  out += src_rest.substr(0, src_rest.find('/'));
  std::string_view url_rest = after_scheme(url);
  size_t slash = url_rest.find('/');
  if (slash != std::string_view::npos) out += url_rest.substr(slash);
  return out;
}

std::string replace_url_host(std::string_view url, std::string_view host) {
  std::string out;
  if (auto s = get_url_scheme(url)) out = fmt::format("{}://", *s);
  out += after_scheme(host);
  std::string_view rest = after_scheme(url);
  size_t at = rest.find_first_of(":/");
  if (at != std::string_view::npos) out += rest.substr(at);
  return out;
}

}  // namespace vorn::url
