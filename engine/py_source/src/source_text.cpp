/*
 * Finds the encoding a Python source declares in its first two lines and, where needed, converts
 * the bytes to UTF-8 through ICU. decode_source takes the normalized name from declared_encoding
 * and hands the bytes to to_utf8 only if they hold something other than ASCII under an encoding
 * other than UTF-8. No state is kept between calls.
 */
#include "py_source/source_text.h"

#include <memory>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

namespace vorn::py_source {
namespace {

// The line starting at `from` (without its line break) and where the next one starts.
std::string_view line_at(std::string_view raw, size_t from, size_t& next) {
  size_t end = from;
  while (end < raw.size() && raw[end] != '\n' && raw[end] != '\r') ++end;
  next = end;
  // "\r\n" counts as one break: for "a\r\nb", end is 1 and next moves to 2, then 3. A lone "\r" or
  // "\n" moves it by one.
  if (next < raw.size() && raw[next] == '\r') ++next;
  if (next < raw.size() && raw[next] == '\n' && (next == end || raw[next - 1] == '\r')) ++next;
  return raw.substr(from, end - from);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// A comment's `coding[:=] name`, as the interpreter's tokenizer finds it.
std::optional<std::string> coding_spec(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size() || line[i] != '#') return std::nullopt;
  // Each "coding" in the comment gets a try, so in "# coding coding: x" the first fails on the
  // space after it and the second yields "x".
  for (size_t at = line.find("coding", i); at != std::string_view::npos; at = line.find("coding", at + 1)) {
    size_t k = at + 6;
    if (k >= line.size() || (line[k] != ':' && line[k] != '=')) continue;
    ++k;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    const size_t begin = k;
    while (k < line.size()) {
      const char c = line[k];
      const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '_' || c == '.';
      if (!name_char) break;
      ++k;
    }
    if (k == begin) continue;
    return std::string(line.substr(begin, k - begin));
  }
  return std::nullopt;
}

// Whether a line holds nothing or only a comment (the second line counts only after one).
bool blank_or_comment(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  return i == line.size() || line[i] == '#';
}

std::string normal_name(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  // Matches the base name alone or followed by "-": "UTF_8_sig" has become "utf-8-sig" by now and
  // gives "utf-8", while "utf-80" is left as it is.
  auto is = [&](std::string_view base) {
    return name == base || (name.size() > base.size() && name.starts_with(base) && name[base.size()] == '-');
  };
  if (is("utf-8")) return "utf-8";
  if (is("latin-1") || is("iso-8859-1") || is("iso-latin-1")) return "iso-8859-1";
  return name;
}

// `raw` decoded from `encoding` into UTF-8; nothing when the encoding is unknown or a byte
// does not decode.
std::optional<std::string> to_utf8(std::string_view raw, const std::string& encoding) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(encoding.c_str(), &err), ucnv_close);
  if (U_FAILURE(err) || !conv) return std::nullopt;
  // By default ICU replaces undecodable bytes with a substitute character; with the stop callback
  // they become an error, and the caller gets nothing instead of altered text.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // Two UTF-16 units per input byte, plus one for the terminator.
  std::vector<UChar> wide(raw.size() * 2 + 1);
  const int32_t n = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), raw.data(),
                                  static_cast<int32_t>(raw.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;
  int32_t len = 0;
  // With no output buffer this call only measures the length. It reports a buffer overflow, which
  // is expected here, and err must be reset afterwards because ICU functions return at once when
  // handed a failure code.
  u_strToUTF8(nullptr, 0, &len, wide.data(), n, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  err = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(len), '\0');
  u_strToUTF8(out.data(), len, nullptr, wide.data(), n, &err);
  if (U_FAILURE(err)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> declared_encoding(std::string_view raw) {
  // The mark has to go first, or coding_spec would not see "#" as the first character of the line.
  if (raw.starts_with("\xef\xbb\xbf")) raw.remove_prefix(3);
  size_t next = 0;
  const std::string_view first = line_at(raw, 0, next);
  if (auto spec = coding_spec(first)) return normal_name(std::move(*spec));
  // A first line with code on it ends the search, so a comment on the second line then declares
  // nothing.
  if (!blank_or_comment(first) || next >= raw.size()) return std::nullopt;
  size_t after = 0;
  if (auto spec = coding_spec(line_at(raw, next, after))) return normal_name(std::move(*spec));
  return std::nullopt;
}

std::optional<std::string> decode_source(std::string_view raw) {
  // Offsets are 32-bit; the parser refuses such text anyway.
  if (raw.size() >= (size_t{1} << 30)) return std::nullopt;
  // A byte-order mark makes the text UTF-8 whatever the declaration says.
  if (raw.starts_with("\xef\xbb\xbf")) return std::nullopt;
  const std::optional<std::string> enc = declared_encoding(raw);
  if (!enc || *enc == "utf-8") return std::nullopt;
  bool ascii = true;
  for (char c : raw) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::nullopt;
  return to_utf8(raw, *enc);
}

}  // namespace vorn::py_source
