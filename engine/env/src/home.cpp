/*
 * Finds the directory a process keeps its environment in and reads the env files inside.
 * `get_env_home` takes an explicit override or asks `current_env_id`, which goes from variables to
 * the homes found on disk and may read their env files to choose by type. Paths under the envs
 * root depend on `home_dir`, so its exceptions pass through these lookups, whereas an unreadable
 * root or env file merely counts as empty.
 */
#include "env/home.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "base/file_io.h"
#include "base/url.h"
#include "base/utf8.h"

namespace vorn::env {

namespace fs = std::filesystem;

namespace {

// Unicode White_Space, the set the env files are trimmed of.
bool is_white_space(char32_t c) {
  // The byte order mark (U+FEFF) and the zero-width space (U+200B) are not in the set, so trimming
  // leaves them in a key or value.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Trims white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view text) {
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Goes forward by whole characters: " a b " ends with `first` 1 and `end` 4, giving "a b". Blank
  // text leaves `first` at the size and `end` at 0, hence the empty result.
  size_t first = text.size(), end = 0;
  for (size_t at = 0; at < bytes.size();) {
    Utf8Step step = utf8_next(bytes.subspan(at));
    if (!is_white_space(step.cp)) {
      first = std::min(first, at);
      end = at + step.len;
    }
    at += step.len;
  }
  return first >= end ? std::string_view() : text.substr(first, end - first);
}

std::optional<std::string> env_type_of(const std::string& id) {
  EnvMap m = read_env_file(get_env_home_for(id) / "services-client.env");
  auto it = m.find("ENV_TYPE");
  if (it == m.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8_valid(std::string_view(v))) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_var_nonempty(const char* name) {
  auto v = env_var(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

fs::path home_dir() {
  if (auto home = env_var_nonempty("HOME")) {
    // Relative, it would be read against whatever directory the process runs in (a project
    // checkout): the state and the daemon's settings would be found, or made, there.
    if (!fs::path(*home).is_absolute()) {
      throw IoError(IoErrorKind::InvalidInput,
                    fmt::format("HOME is not an absolute path ({}); set HOME to your home directory's absolute path",
                                *home));
    }
    return *home;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // The buffer doubles while it is too small, from 16384 bytes six times to reach 1 MiB; if an
  // entry needs still more, `found` stays null and the exception below follows.
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') return found->pw_dir;
  throw IoError(IoErrorKind::NotFound, "Cannot determine home directory: set HOME or VORN_HOME");
}

fs::path envs_root() { return home_dir() / ".vorn"; }

fs::path get_env_home_for(std::string_view id) {
  return envs_root() / (std::string(id) + ".env");
}

fs::path get_env_home() {
  if (auto home = env_var_nonempty("VORN_HOME")) return *home;
  return get_env_home_for(current_env_id().value_or("run"));
}

std::optional<std::string> current_env_id() {
  if (auto id = env_var_nonempty("VORN_ENV")) return id;
  if (auto u = env_var_nonempty("VORN_URL")) {
    std::string id = env_id_from_vorn_url(*u);
    std::error_code ec;
    // An id taken from the URL counts only if its home exists; `VORN_ENV` above is accepted
    // without that check.
    if (fs::is_directory(get_env_home_for(id), ec)) return id;
  }
  std::vector<std::string> ids = list_envs();
  if (ids.empty()) return std::nullopt;
  if (ids.size() == 1) return ids.front();
  // The type is the outer loop: with "a" local and "b" compose, "b" is chosen although "a" sorts
  // first.
  for (const char* wanted : {"compose", "local"}) {
    for (const auto& id : ids) {
      if (env_type_of(id) == wanted) return id;
    }
  }
  return ids.front();
}

std::string env_id_from_vorn_url(std::string_view url) {
  std::string id;
  for (char c : url::get_url_authority(url)) {
    // Brackets go before the colons are trimmed: "[::1]:29111" becomes "::1:29111", then
    // "1:29111", then "1-29111".
    if (c != '[' && c != ']') id += c;
  }
  size_t first = id.find_first_not_of(':');
  if (first == std::string::npos) return {};
  id = id.substr(first, id.find_last_not_of(':') - first + 1);
  std::replace(id.begin(), id.end(), ':', '-');
  return id;
}

std::vector<std::string> list_envs() {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(envs_root(), ec);
  if (ec) return ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = utf8_lossy(it->path().filename().native());
    if (!name.ends_with(".env")) continue;
    std::error_code dir_ec;
    if (!fs::is_directory(it->path(), dir_ec)) continue;
    ids.push_back(name.substr(0, name.size() - 4));
  }
  // Directory order is unspecified; sorting keeps the choice of the first id in `current_env_id`
  // repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Only the first "=" splits a line, so "B = x=y" gives "B" the value "x=y", and trimming also
// drops the carriage return of a CRLF ending. Both separators are ASCII, so no cut falls inside a
// multi-byte character.
EnvMap parse_env_text(std::string_view text) {
  EnvMap out;
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (size_t eq = line.find('='); eq != std::string_view::npos) {
      out.insert_or_assign(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

EnvMap read_env_file(const fs::path& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const IoError&) {
    return {};
  }
  if (!utf8_valid(text)) return {};
  return parse_env_text(text);
}

}  // namespace vorn::env
