// Coloured pieces of terminal text. Each is the plain text when the colour
// flag of its stream is off.
#pragma once

#include <string>
#include <string_view>

namespace torvex {

// The text in bold with what follows on the line dim (standard error).
std::string bold_then_dim(std::string_view text);
std::string bold_then_dim_with(bool color, std::string_view text);
// "\x1b[{code}m{text}\x1b[0m" when `on`, else the text.
std::string paint(bool on, std::string_view code, std::string_view text);
// The input prompt of the interactive chat: "> ", bold cyan on a console.
std::string chat_prompt();

}  // namespace torvex
