// Small text helpers: Unicode white space and quoted, escaped renderings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvex {

// True for the code points of the Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// The text without leading and trailing Unicode white space (invalid UTF-8
// bytes count as non-space).
std::string_view trim_unicode_space(std::string_view s);
// The text without leading Unicode white space.
std::string_view trim_unicode_space_start(std::string_view s);
// The text without trailing Unicode white space.
std::string_view trim_unicode_space_end(std::string_view s);
// The words of a text split at runs of Unicode white space (invalid UTF-8
// bytes belong to words).
std::vector<std::string_view> split_unicode_space(std::string_view s);
// The text in double quotes with backslash escapes for '"', '\\', tab, line
// feed, carriage return, NUL and other control characters ("\u{7f}").
std::string quoted(std::string_view s);
// The text as a log line may show it: backslashes doubled, and control
// characters (C0, DEL and C1, which a terminal could act on) written as
// "\u{1b}"; everything else as it is.
std::string escape_controls(std::string_view s);
// Decimal text with an optional leading "+" that fits 64 bits (nothing
// trimmed); none otherwise.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view s);

}  // namespace torvex
