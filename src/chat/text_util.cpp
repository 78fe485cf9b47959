/*
 * Trims and replaces text for the chat code. The trimming functions return views into their
 * argument, which must outlive them.
 */
#include "chat/text_util.hpp"

#include "base/text.hpp"

namespace torvex::chat_detail {

std::string_view trim_start_space(std::string_view s) {
  // The trimmed view points into `s`, so the pointer difference is the number of bytes dropped in
  // front. An empty result is handled apart, without taking an offset from it.
  const std::string_view t = trim_unicode_space(s);
  if (t.empty()) return s.substr(s.size());
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

std::string_view trim_end_space(std::string_view s) {
  const std::string_view t = trim_unicode_space(s);
  if (t.empty()) return s.substr(0, 0);
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

bool is_all_space(std::string_view s) { return trim_unicode_space(s).empty(); }

std::string_view trim_start_lf(std::string_view s) {
  const std::size_t i = s.find_first_not_of('\n');
  return i == std::string_view::npos ? s.substr(s.size()) : s.substr(i);
}

std::string_view trim_end_lf(std::string_view s) {
  const std::size_t i = s.find_last_not_of('\n');
  return i == std::string_view::npos ? s.substr(0, 0) : s.substr(0, i + 1);
}

void append_replaced(std::string& out, std::string_view text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while (true) {
    // `from` must not be empty: `pos` would then never advance. Inserted text is not searched
    // again.
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
}

}  // namespace torvex::chat_detail
