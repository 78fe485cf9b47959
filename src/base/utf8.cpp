/*
 * Decodes, encodes, checks and cuts UTF-8 held in byte strings. utf8_decode is the strict core:
 * utf8_valid and utf8_sanitize loop over it and rely on it to move the position on success only.
 * The cutting functions look just at the few bytes around the cut, so their cost does not grow
 * with the text.
 */
#include "base/utf8.hpp"

namespace torvex {

std::size_t utf8_sequence_length(std::uint8_t b) {
  if (b < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms of
  // ASCII.
  if (b < 0xc2) return 0;
  if (b < 0xe0) return 2;
  if (b < 0xf0) return 3;
  if (b < 0xf5) return 4;
  return 0;
}

std::optional<char32_t> utf8_decode(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(s[pos]);
  const std::size_t len = utf8_sequence_length(b0);
  if (len == 0 || pos + len > s.size()) return std::nullopt;
  if (len == 1) {
    ++pos;
    return b0;
  }
  // Keeps the payload bits of the lead byte. For E2 82 AC the mask is 0x0F, so cp goes 0x2, 0x82,
  // 0x20AC.
  char32_t cp = b0 & (0xff >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(s[pos + i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3f);
  }
  static constexpr char32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
  // The bit pattern alone admits overlong forms: E0 80 80 has three well-shaped bytes but decodes
  // to 0, below the minimum 0x800 for that length.
  if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
  pos += len;
  return cp;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

bool utf8_valid(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size())
    if (!utf8_decode(s, pos)) return false;
  return true;
}

std::size_t utf8_complete_prefix(std::string_view s) {
  // Look back at most 3 bytes for a lead byte whose sequence runs past the end.
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<std::uint8_t>(s[n - back]);
    if ((b & 0xc0) == 0x80) continue;  // continuation: keep looking
    const std::size_t len = utf8_sequence_length(b);
    // For "a" E2 82 the lead is found at back = 2 and wants 3 bytes, so the result is 1. An
    // invalid lead has length 0 and counts as complete, as waiting for more bytes would not mend
    // it.
    if (len > back) return n - back;
    return n;
  }
  return n;
}

std::optional<std::string_view> utf8_fresh_text(std::string_view text, std::size_t handed) {
  if (text.ends_with("\xEF\xBF\xBD") || text.size() <= handed) return std::nullopt;
  if (handed != 0 && (static_cast<std::uint8_t>(text[handed]) & 0xC0) == 0x80) return std::nullopt;
  return text.substr(handed);
}

std::size_t utf8_floor_boundary(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  std::size_t i = n;
  for (int k = 0; k < 3 && i > 0 && (static_cast<std::uint8_t>(s[i]) & 0xc0) == 0x80; ++k) --i;
  return i;
}

namespace {
// Length of the longest prefix of an ill-formed sequence at `pos` that could
// still begin a well-formed one (its "maximal subpart"); at least 1.
std::size_t invalid_subpart_length(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<std::uint8_t>(s[pos]);
  const std::size_t len = utf8_sequence_length(b0);
  if (len < 2) return 1;
  // Narrowing the second byte rules out overlong forms, surrogates and values above U+10FFFF at
  // the earliest byte. ED A0 80 therefore ends after ED and utf8_sanitize writes three U+FFFD,
  // while a cut-off E2 82 is one subpart and gives one.
  std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 == 0xe0) lo = 0xa0;
  if (b0 == 0xed) hi = 0x9f;
  if (b0 == 0xf0) lo = 0x90;
  if (b0 == 0xf4) hi = 0x8f;
  std::size_t n = 1;
  while (n < len && pos + n < s.size()) {
    const auto b = static_cast<std::uint8_t>(s[pos + n]);
    const bool ok = n == 1 ? (b >= lo && b <= hi) : (b & 0xc0) == 0x80;
    if (!ok) break;
    ++n;
  }
  return n;
}
}  // namespace

std::string utf8_sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    if (utf8_decode(s, pos)) {
      out.append(s.substr(start, pos - start));
    } else {
      utf8_append(out, 0xfffd);
      // The length is at least 1, which keeps the loop moving.
      pos = start + invalid_subpart_length(s, start);
    }
  }
  return out;
}

}  // namespace torvex
