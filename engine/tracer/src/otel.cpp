/*
 * Carries three texts from a process to its children through the environment and reads them back
 * there. On the way out they are joined with semicolons, escaped, percent-encoded into one baggage
 * member and stored under an upper-cased variable name. On the way in the steps run backwards,
 * each reader building on the one before: baggage header, run context, its third part, the span id
 * at its front. Nothing is kept between calls, so a read sees the environment as it stands then.
 * Malformed input yields none or is skipped.
 */
#include "tracer/otel.h"

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.h"

namespace vorn::tracer {

namespace {

// The percent sign is not in this set, so text that already holds an escape passes through
// unchanged. The run context therefore goes through escape_run_context first, or decoding could
// alter a literal '%' in it.
bool needs_escape(unsigned char c) {
  return c < 0x20 || c == ' ' || c == '"' || c == ',' || c == ';' || c == '=' || c == 0x7f || c >= 0x80;
}

void percent_encode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound needs two characters after the '%': in "%41" index 2 is the last one and the
    // result is 'A', while "%4" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string upper(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A signed 32-bit decimal number, optional leading sign, nothing else.
std::optional<int32_t> parse_fd(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
    // 2^31 itself must pass here, because -2147483648 is valid; without the minus sign it fails
    // the range check below. Stopping at this bound also keeps a long digit string from
    // overflowing v.
    if (v > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

std::string encode_baggage(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [k, v] : entries) {
    if (!out.empty()) out += ',';
    percent_encode(out, k);
    out += '=';
    percent_encode(out, v);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> decode_baggage(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  std::map<std::string, size_t> position;  // of each name in `out`
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string_view member = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // Properties are cut off before the search for '=', so "a;p=1" counts as a member without '='
    // and is dropped rather than read as one named "a;p".
    member = member.substr(0, member.find(';'));
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view raw_key = trim_ows(member.substr(0, eq));
    const std::string_view raw_value = trim_ows(member.substr(eq + 1));
    if (raw_key.empty()) continue;
    std::string key = percent_decode(raw_key);
    std::string value = percent_decode(raw_value);
    if (!utf8_valid(key) || !utf8_valid(value)) continue;
    // A repeated name keeps the place of its first occurrence and takes the last value:
    // "a=1,b=2,a=3" gives a=3, b=2. try_emplace copies the key, which leaves it intact for the
    // move below.
    if (auto [it, fresh] = position.try_emplace(key, out.size()); !fresh) {
      out[it->second].second = std::move(value);
    } else {
      out.emplace_back(std::move(key), std::move(value));
    }
  }
  return out;
}

// One percent_decode on the reading side undoes this: "5%+1" becomes "5%25%2B1" and comes back as
// it was, since percent_encode leaves these escapes alone.
std::string escape_run_context(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '%') {
      out += "%25";
    } else if (c == '+') {
      out += "%2B";
    } else {
      out += c;
    }
  }
  return out;
}

void EnvInjector::set(std::string_view key, std::string value) { map_[upper(key)] = std::move(value); }

std::optional<std::string> EnvExtractor::get(std::string_view key) const {
  const std::string k = upper(key);
  // Overrides are returned without the UTF-8 check that values from the environment must pass.
  if (auto it = overrides_.find(k); it != overrides_.end()) return it->second;
  const char* v = std::getenv(k.c_str());
  if (v == nullptr || !utf8_valid(std::string_view(v))) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> PropagateContext::format_run_context() const {
  if (!session && !task_context && !coverage_scope) return std::nullopt;
  // A session "s" alone gives "s;;". An empty text and a missing one look the same here, and
  // parse_run_context returns none for both.
  return fmt::format("{};{};{}", session.value_or(""), task_context.value_or(""), coverage_scope.value_or(""));
}

EnvMap PropagateContext::into_env() && {
  const auto value = format_run_context();
  if (!value) return {};
  EnvInjector injector;
  injector.set(kBaggageHeader, encode_baggage({{std::string(kRunContextKey), escape_run_context(*value)}}));
  return std::move(injector).take();
}

SubprocInit PropagateContext::into_subproc_init() && {
  const bool names_master = session.has_value();
  SubprocInit init{std::move(*this).into_env(), {}};
  // A child that links back to the master must prove it belongs to the run.
  if (names_master) {
    if (auto secret = EnvExtractor().get(kRunSecretEnv)) init.env[std::string(kRunSecretEnv)] = *secret;
  }
  if (auto text = EnvExtractor().get("VORN_CONSOLE_FD")) {
    // Not a number: as absent, as the logger treats it.
    if (auto fd = parse_fd(*text)) {
      // The child receives the text unchanged, so "+5" stays "+5" in its environment while 5 goes
      // into the descriptor list.
      init.env["VORN_CONSOLE_FD"] = *text;
      init.fds.push_back(*fd);
    }
  }
  return init;
}

std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>> parse_run_context(
    std::string_view text) {
  auto part = [](std::string_view p) -> std::optional<std::string> {
    if (p.empty()) return std::nullopt;
    return std::string(p);
  };
  const size_t first = text.find(';');
  if (first == std::string_view::npos) return {part(text), std::nullopt, std::nullopt};
  const size_t second = text.find(';', first + 1);
  if (second == std::string_view::npos) return {part(text.substr(0, first)), part(text.substr(first + 1)), std::nullopt};
  // Only the first two semicolons separate, so further ones belong to the third part: "s;;c;d"
  // gives "s", none and "c;d".
  return {part(text.substr(0, first)), part(text.substr(first + 1, second - first - 1)), part(text.substr(second + 1))};
}

std::string format_coverage_scope(uint64_t root_span_id, std::string_view a, std::string_view b) {
  return fmt::format("{}:{}:{}", root_span_id, a, b);
}

std::optional<std::pair<uint64_t, std::string>> parse_coverage_scope(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view num = text.substr(0, colon);
  if (!num.empty() && num[0] == '+') num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  constexpr uint64_t kMax = (uint64_t{1} << 53) - 1;
  uint64_t v = 0;
  for (const char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit: v is at most 2^53 - 1 before each multiplication, so the 64-bit
    // arithmetic cannot wrap however long the number is.
    if (v > kMax) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  // Later colons stay in the text: "12:x:y" gives 12 and "x:y".
  return std::pair{v, std::string(text.substr(colon + 1))};
}

std::optional<std::string> read_env_run_context() {
  const auto header = EnvExtractor().get(kBaggageHeader);
  if (!header) return std::nullopt;
  for (const auto& [k, v] : decode_baggage(*header)) {
    if (k == kRunContextKey) return v;
  }
  return std::nullopt;
}

std::optional<std::string> read_env_coverage_scope() {
  const auto member = read_env_run_context();
  if (!member) return std::nullopt;
  return std::get<2>(parse_run_context(*member));
}

std::optional<uint64_t> read_env_root_span_id() {
  const auto scope = read_env_coverage_scope();
  if (!scope) return std::nullopt;
  const auto parsed = parse_coverage_scope(*scope);
  if (!parsed) return std::nullopt;
  return parsed->first;
}

}  // namespace vorn::tracer
