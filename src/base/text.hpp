// Small text helpers: Unicode white space and quoted, escaped renderings.
#pragma once

#include <string>
#include <string_view>

namespace torvex {

// True for the code points of the Unicode White_Space property.
bool is_unicode_space(char32_t cp);
// The text without leading and trailing Unicode white space (invalid UTF-8
// bytes count as non-space).
std::string_view trim_unicode_space(std::string_view s);
// The text in double quotes with backslash escapes for '"', '\\', tab, line
// feed, carriage return, NUL and other control characters ("\u{7f}").
std::string quoted(std::string_view s);

}  // namespace torvex
