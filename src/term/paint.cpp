/*
 * Wraps text in terminal escape sequences, or returns it unchanged when colour is off.
 */
#include "term/paint.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace torvex {

std::string bold_then_dim_with(bool color, std::string_view text) {
  if (!color) return std::string(text);
  // The leading 0 clears earlier styles; the closing sequence leaves dim on, so the rest of the
  // line must reset it.
  return fmt::format("\x1b[0;1m{}\x1b[0;2m", text);
}

std::string bold_then_dim(std::string_view text) { return bold_then_dim_with(stderr_color(), text); }

std::string paint(bool on, std::string_view code, std::string_view text) {
  if (!on) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

std::string chat_prompt() { return paint(stdout_color(), "1;36", "> "); }

}  // namespace torvex
