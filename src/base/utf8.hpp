// UTF-8 helpers on byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvex {

// Length of the sequence a lead byte starts (1..4), 0 for a continuation or invalid lead.
std::size_t utf8_sequence_length(std::uint8_t lead);
// Decodes the code point at `pos`; on success advances `pos`. None for an
// invalid, overlong, surrogate or truncated sequence (pos unchanged).
std::optional<char32_t> utf8_decode(std::string_view s, std::size_t& pos);
// Appends the UTF-8 encoding of `cp` (U+FFFD for invalid code points).
void utf8_append(std::string& out, char32_t cp);
// True when the whole text is valid UTF-8.
bool utf8_valid(std::string_view s);
// Length of the longest prefix that does not end inside a multi-byte
// sequence: the bytes after it are an incomplete (maybe still valid) tail.
std::size_t utf8_complete_prefix(std::string_view s);
// The largest index <= n that is not inside a sequence (for cutting text).
std::size_t utf8_floor_boundary(std::string_view s, std::size_t n);
// The incremental printing of a decoded reply: `text` is the decoding of
// every id so far, `handed` the bytes of it already handed on. The rest,
// when there is a rest, the text does not end in U+FFFD (the last token
// stopped inside a character) and the rest starts on a character; none
// otherwise (the next token completes it).
std::optional<std::string_view> utf8_fresh_text(std::string_view text, std::size_t handed);
// Replaces each maximal ill-formed subsequence with one U+FFFD (a cut-off
// multi-byte sequence becomes a single replacement character).
std::string utf8_sanitize(std::string_view s);

}  // namespace torvex
