// Canonical text of a repository or directory URI, so that every way of naming one
// repository (scheme or none, user info, SSH short form, host letter case, trailing "/"
// and ".git") gives one logical root.
#pragma once

#include <string>
#include <string_view>

namespace vorn::lpath {

// Never fails; a URI with a scheme other than the git-ish ones is returned trimmed but
// otherwise unchanged. A repository URI that continues into the tree after ".git/" becomes
// "<repository>:<directory>".
std::string normalize_dir_uri(std::string_view text);

}  // namespace vorn::lpath
