// Text helpers for service URLs: scheme and authority taken apart and replaced without a
// full URL parser. They never fail; a text without "://" counts as having no scheme.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::url {

// The URL unchanged when it contains "://" anywhere, otherwise "{scheme}://{url}".
std::string ensure_scheme(std::string_view url, std::string_view scheme);

// The text before the first "://", or nothing without one.
std::optional<std::string_view> get_url_scheme(std::string_view url);

// The text after the first "://" (all of it without one) up to, not including, the first
// "/", "?" or "#".
std::string_view get_url_authority(std::string_view url);

// "{scheme}://" followed by what comes after the URL's first "://" (the whole URL without one).
std::string replace_url_scheme(std::string_view url, std::string_view scheme);

// The source's scheme (else the URL's non-empty scheme) with "://", the source's authority
// (up to its first "/") and the URL's path (from the first "/" after its "://").
std::string replace_url_authority(std::string_view url, std::string_view source);

// The URL with its host replaced: scheme and "://" when present, the host (any scheme of
// the host text dropped), then the URL's rest from the first ":" or "/" (port and path kept).
std::string replace_url_host(std::string_view url, std::string_view host);

}  // namespace vorn::url
