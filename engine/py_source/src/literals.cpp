/*
 * Reduces Python literals and identifiers to one canonical form, so that different spellings of a
 * value come out as the same text. For strings, prefix_letters cuts off the prefix, parse_prefix
 * turns it into flags, and decode_literal resolves the escapes of the body according to flags its
 * caller passes. Integers become decimal digits, save for extremely long ones, and floats become
 * positional decimals, on which the imaginary form builds. Malformed input is reported through an
 * empty optional, a false result or a cleared valid flag. The only state kept between calls is a C
 * locale object, created on first use.
 */
#include "py_source/literals.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <locale.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/u128.h"

namespace vorn::py_source {

// The result is a view into `opening`: `rb"""` gives `rb`, a bare quote gives an empty view, and
// text without a quote comes back whole.
std::string_view prefix_letters(std::string_view opening) {
  size_t i = 0;
  while (i < opening.size() && opening[i] != '"' && opening[i] != '\'') ++i;
  return opening.substr(0, i);
}

StringPrefix parse_prefix(std::string_view letters) {
  StringPrefix p;
  bool u = false;
  for (char ch : letters) {
    // Setting bit 0x20 folds ASCII capitals to lowercase. Each case tests its flag before setting
    // it, so a repeated letter, as in `rR`, makes the prefix invalid.
    switch (ch | 0x20) {
      case 'r': p.valid &= !p.raw; p.raw = true; break;
      case 'b': p.valid &= !p.bytes; p.bytes = true; break;
      case 'f': p.valid &= !p.format; p.format = true; break;
      case 't': p.valid &= !p.template_; p.template_ = true; break;
      case 'u': p.valid &= !u; u = true; break;
      default: p.valid = false;
    }
  }
  // The letters b, f, t and u exclude one another, and r combines with any of them but u: `Rb` is
  // valid, `bf` and `ur` are not.
  const int kinds = int(p.bytes) + int(p.format) + int(p.template_) + int(u);
  if (kinds > 1 || (u && p.raw)) p.valid = false;
  return p;
}

namespace {

struct NameAlias {
  const char* name;
  uint32_t cp;
};
// The table must be sorted by name in byte order, with the names in capitals, because the lookup
// is a binary search on an uppercased key.
constexpr NameAlias kNameAliases[] = {
#include "py_source/name_aliases.inc"
};

// The interpreter also takes every alias of the character database by name (BEL, NULL, LINE
// FEED, BYTE ORDER MARK, ZWSP ...), case-insensitively; the character library knows only the
// correction aliases.
std::optional<uint32_t> alias_code_point(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto* end = std::end(kNameAliases);
  const auto* it = std::lower_bound(std::begin(kNameAliases), end, upper,
                                    [](const NameAlias& a, const std::string& n) { return n.compare(a.name) > 0; });
  // lower_bound returns the first name not less than the key, which may be a different name, so
  // equality still has to be checked.
  if (it == end || upper != it->name) return std::nullopt;
  return it->cp;
}

void put_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// Needs exactly `n` digits and fails when the text ends early. Eight digits, the longest escape,
// just fill the 32 bits of `value`, which is meaningful only on success.
bool read_hex(std::string_view s, size_t pos, size_t n, uint32_t& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = hex_value(s[pos + i]);
    if (d < 0) return false;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

}  // namespace

// `body` is the text between the quotes. The result is UTF-8 for text and plain byte values for
// bytes. On false, `out` holds whatever was decoded so far and must not be used.
bool decode_literal(std::string_view body, bool raw, bool bytes, bool fstring_braces, std::string& out) {
  out.clear();
  out.reserve(body.size());
  size_t i = 0;
  const size_t n = body.size();
  while (i < n) {
    const char c = body[i];
    // This comes before the raw check, because newlines are unified in raw strings too.
    if (c == '\r') {  // "\r\n" and a lone "\r" are newlines
      out.push_back('\n');
      i += (i + 1 < n && body[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    // Only a doubled brace collapses, `{{` to `{`; a single one is copied as it is.
    if (fstring_braces && (c == '{' || c == '}') && i + 1 < n && body[i + 1] == c) {
      out.push_back(c);
      i += 2;
      continue;
    }
    if (bytes && static_cast<unsigned char>(c) >= 0x80) return false;
    if (c != '\\' || raw) {
      if (raw && c == '\\' && i + 1 < n) {
        // A raw backslash keeps the next character, whatever it is (a quote among them).
        out.push_back(c);
        ++i;
        // The carriage return is left for the next round, so that it becomes a newline there as it
        // would anywhere else.
        if (body[i] == '\r') continue;
        out.push_back(body[i]);
        ++i;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= n) {
      out.push_back('\\');
      ++i;
      continue;
    }
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      // A backslash at the end of a line joins it to the next: neither reaches the output,
      // whichever newline form is used.
      case '\n': break;
      case '\r':
        if (i < n && body[i] == '\n') ++i;
        break;
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        uint32_t v = static_cast<uint32_t>(e - '0');
        // Takes at most three digits in all: `\1234` is octal 123, the letter S, followed by a
        // plain 4.
        for (int k = 0; k < 2 && i < n && body[i] >= '0' && body[i] <= '7'; ++k, ++i) {
          v = v * 8 + static_cast<uint32_t>(body[i] - '0');
        }
        // Three octal digits can exceed a byte: `\777` is 511, which bytes cut to 0xFF and text
        // keeps as U+01FF.
        if (bytes) {
          out.push_back(static_cast<char>(v & 0xFF));
        } else {
          put_utf8(out, v);
        }
        break;
      }
      case 'x': {
        uint32_t v;
        if (!read_hex(body, i, 2, v)) return false;
        i += 2;
        if (bytes) {
          out.push_back(static_cast<char>(v));
        } else {
          put_utf8(out, v);
        }
        break;
      }
      case 'u':
      case 'U':
      case 'N': {
        if (bytes) {  // not escapes in bytes: kept as written
          out.push_back('\\');
          out.push_back(e);
          break;
        }
        uint32_t v;
        if (e == 'N') {
          if (i >= n || body[i] != '{') return false;
          const size_t close = body.find('}', i);
          if (close == std::string_view::npos || close == i + 1) return false;
          const std::string name(body.substr(i + 1, close - i - 1));
          UErrorCode err = U_ZERO_ERROR;
          UChar32 cp = u_charFromName(U_EXTENDED_CHAR_NAME, name.c_str(), &err);
          if (U_FAILURE(err) || cp < 0) {
            // ICU functions return at once when handed a failed status, so it must be reset before
            // the second lookup. The local alias table is tried last.
            err = U_ZERO_ERROR;
            cp = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &err);
            if (U_FAILURE(err) || cp < 0) {
              const std::optional<uint32_t> alias = alias_code_point(name);
              if (!alias) return false;
              cp = static_cast<UChar32>(*alias);
            }
          }
          v = static_cast<uint32_t>(cp);
          i = close + 1;
        } else {
          const size_t len = e == 'u' ? 4 : 8;
          // Eight digits can spell values beyond the last Unicode code point, which are refused
          // here.
          if (!read_hex(body, i, len, v) || v > 0x10FFFF) return false;
          i += len;
        }
        put_utf8(out, v);
        break;
      }
      default:  // unknown escapes keep their backslash
        out.push_back('\\');
        // Steps back so that the main loop handles the character itself: it may start a multibyte
        // sequence, be a doubled brace, or be refused in bytes.
        --i;
        break;
    }
  }
  return true;
}

namespace {

// Removes underscores wherever they stand, without checking their placement: `1_000` and `1__000`
// both give `1000`.
std::string without_underscores(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    if (c != '_') r.push_back(c);
  }
  return r;
}

bool is_digit_in(char c, int base) {
  const int d = hex_value(c);
  return d >= 0 && d < base;
}

// Number parsing must not depend on the process locale, where a decimal comma would end `1.5` at
// the dot. The object is created once and kept for the life of the process.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Shortest digits that read back to `v`, positional.
std::string shortest_positional(double v) {
  // Fixed notation of a double stays below 400 characters: the largest has 309 digits, and the
  // smallest needs a little over 320 after the point.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

// `255`, `0xFF` and `0b1111_1111` all give `255`. Values up to 64 bits come from plain arithmetic;
// larger ones are converted digit by digit.
std::optional<std::string> normalize_int(std::string_view literal) {
  const std::string s = without_underscores(literal);
  if (s.empty()) return std::nullopt;
  int base = 10;
  size_t pos = 0;
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1] | 0x20) {
      case 'x': base = 16; pos = 2; break;
      case 'o': base = 8; pos = 2; break;
      case 'b': base = 2; pos = 2; break;
      default: break;
    }
  }
  // A prefix without digits, such as `0x`, is no number.
  if (pos == s.size()) return std::nullopt;
  u128 v = 0;
  bool big = false;
  for (size_t i = pos; i < s.size(); ++i) {
    if (!is_digit_in(s[i], base)) return std::nullopt;
    // `v` fits in 64 bits before each step, so one multiplication by at most 16 cannot overflow
    // 128. Once the value is too big the arithmetic stops, but the loop goes on so that a bad
    // digit near the end is still refused.
    if (!big) {
      v = v * static_cast<unsigned>(base) + static_cast<unsigned>(hex_value(s[i]));
      if (v > UINT64_MAX) big = true;
    }
  }
  if (!big) return std::to_string(static_cast<uint64_t>(v));
  // Beyond 64 bits the value too is written in decimal, so that every spelling of it hashes
  // alike. Decimal digits need no arithmetic.
  const size_t first = s.find_first_not_of('0', pos);
  if (base == 10) return s.substr(first);
  // The conversion is quadratic in the digits: past kMaxConvertedDigits (far beyond any
  // constant written by hand) the digits stay in their base, lowercase.
  constexpr size_t kMaxConvertedDigits = 10000;
  if (s.size() - first > kMaxConvertedDigits) {
    std::string out = s.substr(0, 2) + s.substr(first);
    for (char& c : out) c = static_cast<char>(c | (c >= 'A' && c <= 'Z' ? 0x20 : 0));
    return out;
  }
  std::vector<uint32_t> limbs;  // base 10^9, least significant first
  for (size_t i = first; i < s.size(); ++i) {
    // Each digit multiplies the whole number by the base and is added as the initial carry. The
    // first digit is nonzero and creates the first limb. 2^64 written in hexadecimal ends as the
    // limbs 709551616, 446744073 and 18.
    uint64_t carry = static_cast<uint64_t>(hex_value(s[i]));
    for (uint32_t& limb : limbs) {
      const uint64_t x = uint64_t{limb} * static_cast<unsigned>(base) + carry;
      limb = static_cast<uint32_t>(x % 1000000000u);
      carry = x / 1000000000u;
    }
    if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
  }
  std::string out = std::to_string(limbs.back());
  for (size_t i = limbs.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(limbs[i]);
    // Every limb but the top one stands for nine digits, so its leading zeros must be restored:
    // limbs 42 and 1 give 1000000042.
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

// `1e3` gives `1000.0` and `1_0.50` gives `10.5`. The added `.0` keeps a whole float distinct from
// the integer; an imaginary part goes without it.
std::optional<std::string> normalize_float(std::string_view literal, bool imag_part) {
  const std::string s = without_underscores(literal);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = strtod_l(s.c_str(), &end, c_locale());
  // Parsing must consume the whole text, so trailing characters make the literal invalid.
  if (end != s.c_str() + s.size()) return std::nullopt;
  // A literal too large for a double, such as `1e999`, overflows to infinity and gets no `.0`.
  if (std::isinf(v)) return std::string("inf");
  std::string out = shortest_positional(v);
  if (!imag_part && out.find('.') == std::string::npos) out += ".0";
  return out;
}

// `3J` and `3.0j` both give `0+3j`. A lone `j` leaves nothing to parse and is refused by
// normalize_float.
std::optional<std::string> normalize_imaginary(std::string_view literal) {
  if (literal.empty() || (literal.back() | 0x20) != 'j') return std::nullopt;
  auto imag = normalize_float(literal.substr(0, literal.size() - 1), true);
  if (!imag) return std::nullopt;
  return "0+" + *imag + "j";
}

// Applies NFKC, as Python does to identifiers, so a name written with the `fi` ligature equals the
// one with two letters. Pure ASCII is already normalized and returns at once, without a check that
// it forms an identifier.
std::optional<std::string> normalize_identifier(std::string_view name) {
  bool ascii = true;
  for (char c : name) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(name);
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(err);
  if (U_FAILURE(err)) return std::nullopt;
  // Validate first: ICU replaces broken sequences silently.
  for (int32_t i = 0, n = static_cast<int32_t>(name.size()); i < n;) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(name.data()), i, n, c);
    if (c < 0) return std::nullopt;
  }
  icu::UnicodeString src = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::UnicodeString norm = nfkc->normalize(src, err);
  if (U_FAILURE(err)) return std::nullopt;
  for (int32_t i = 0; i < norm.length();) {
    const UChar32 c = norm.char32At(i);
    // The normalized text is tested, not the source, as normalizing can change which characters
    // the name holds.
    const bool ok = i == 0 ? (u_hasBinaryProperty(c, UCHAR_XID_START) || c == '_')
                           : u_hasBinaryProperty(c, UCHAR_XID_CONTINUE);
    if (!ok) return std::nullopt;
    i += U16_LENGTH(c);
  }
  std::string out;
  norm.toUTF8String(out);
  return out;
}

}  // namespace vorn::py_source
