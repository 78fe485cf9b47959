/*
 * Trims, splits, escapes and parses byte strings without assuming valid UTF-8. The white space
 * functions decode one code point at a time with utf8_decode and test it with is_unicode_space;
 * they return views into the caller's text, which must therefore stay alive as long as the result.
 * The escaping functions walk single bytes and build new strings.
 */
#include "base/text.hpp"

#include <limits>

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace torvex {

bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_unicode_space_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last sequence.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // A decode that stops short of `end` means stray continuation bytes follow the character: for
    // a space followed by 0x80, start lands on the space but pos ends one byte short, so nothing
    // is trimmed.
    size_t pos = start;
    auto cp = utf8_decode(s.substr(0, end), pos);
    if (!cp || pos != end || !is_unicode_space(*cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode_space_start(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t pos = begin;
    auto cp = utf8_decode(s, pos);
    if (!cp || !is_unicode_space(*cp)) break;
    begin = pos;
  }
  return s.substr(begin);
}

std::string_view trim_unicode_space(std::string_view s) { return trim_unicode_space_end(trim_unicode_space_start(s)); }

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < s.size()) {
    const size_t at = pos;
    const auto cp = utf8_decode(s, pos);
    // utf8_decode leaves pos alone on failure, so without this step the loop would never end.
    if (!cp) ++pos;  // an invalid byte belongs to a word
    const bool space = cp && is_unicode_space(*cp);
    if (space) {
      // npos in `start` means no word is open, so a run of several spaces yields no empty words.
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // U+0080..U+009F in UTF-8.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::uint64_t> parse_plus_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since v * 10 + d would wrap silently. With v =
    // 1844674407370955161 the limit still admits d = 5, which gives 2^64 - 1, while d = 6 lowers
    // the quotient by one and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace torvex
