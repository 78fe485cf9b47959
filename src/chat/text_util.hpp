// Text helpers shared by the prompt renderers and the tool-call readers.
#pragma once

#include <string>
#include <string_view>

namespace torvex::chat_detail {

// The text without leading / trailing Unicode white space.
std::string_view trim_start_space(std::string_view s);
std::string_view trim_end_space(std::string_view s);
// True when the text is empty or Unicode white space only.
bool is_all_space(std::string_view s);
// The text without leading / trailing line feeds (U+000A only).
std::string_view trim_start_lf(std::string_view s);
std::string_view trim_end_lf(std::string_view s);
// Appends `text` to `out` with every occurrence of `from` replaced by `to`
// (left to right, non-overlapping).
void append_replaced(std::string& out, std::string_view text, std::string_view from, std::string_view to);

}  // namespace torvex::chat_detail
