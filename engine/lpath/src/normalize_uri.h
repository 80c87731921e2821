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

// `normalize_dir_uri` applied until the text no longer changes: one pass is not always
// canonical (".git" inside a project path, "<repo>.git.git", a ".git/" right after the
// host), and an interned root must read back as itself wherever its text is normalized
// again. Every pass keeps or shortens the text; the passes stop after a fixed number.
std::string normalize_dir_uri_fixed(std::string_view text);

}  // namespace vorn::lpath
