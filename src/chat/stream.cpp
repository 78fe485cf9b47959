#include "chat/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/stdout.hpp"
#include "base/utf8.hpp"
#include "chat/text_util.hpp"

namespace torvex {

namespace {

constexpr std::string_view kDefaultToolTag = "<tool_call>";
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the longest proper prefix of `pattern` that ends on a character
// boundary of the pattern and with which `text` ends; 0 when none.
std::size_t held_prefix(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return 0;
  for (std::size_t k = std::min(pattern.size() - 1, text.size()); k > 0; --k) {
    if (is_continuation(pattern[k])) continue;  // cut inside a character of the pattern
    if (text.ends_with(pattern.substr(0, k))) return k;
  }
  return 0;
}

}  // namespace

std::string stream_filter_push(StreamFilter& f, std::string_view piece) {
  if (f.stopped) return {};
  const std::size_t p = f.emitted;
  const std::size_t old_size = f.text.size();
  f.text.append(piece);

  // Earliest stop string match from p on. A match that ends inside the old
  // text would have been found by an earlier call, so the search of each
  // string may start just before the end of the old text.
  std::size_t cut = std::string::npos;
  for (const std::string& stop : f.stop_strings) {
    if (stop.empty()) continue;  // an empty stop string would cut the whole reply
    std::size_t from = p;
    if (old_size + 1 > stop.size()) from = std::max(from, old_size + 1 - stop.size());
    const std::size_t hit = f.text.find(stop, from);
    if (hit != std::string::npos && hit < cut) cut = hit;
  }
  if (cut != std::string::npos) {
    f.text.resize(cut);
    f.stopped = true;
  }

  const std::string_view text = f.text;
  const std::string_view tag = f.tool_tag.empty() ? kDefaultToolTag : std::string_view(f.tool_tag);
  std::size_t e = p;
  if (!f.tool_seen) {
    const std::size_t tag_at = f.tag_off ? std::string::npos : text.find(tag, p);
    if (tag_at != std::string::npos) {
      e = tag_at;
      f.tool_seen = true;
    } else if (f.stopped) {
      e = text.size();
    } else {
      std::size_t h = f.tag_off ? 0 : held_prefix(text, tag);
      for (const std::string& stop : f.stop_strings) h = std::max(h, held_prefix(text, stop));
      // A piece may end inside a multi-byte character; keep its bytes back
      // until the character is complete.
      const std::size_t complete = utf8_complete_prefix(text);
      e = std::max(p, std::min(text.size() - h, complete));
    }
  }
  f.emitted = e;
  return std::string(text.substr(p, e - p));
}

std::string_view stream_filter_pending(const StreamFilter& f) {
  return std::string_view(f.text).substr(f.emitted);
}

std::string think_split_trim(ThinkSplitter& s, std::string_view text) {
  if (!s.trim_content) return std::string(text);
  const std::string_view rest = chat_detail::trim_start_lf(text);
  s.trim_content = rest.empty();
  return std::string(rest);
}

ThinkParts think_split_push(ThinkSplitter& s, std::string_view text) {
  s.pending.append(text);
  if (s.at_start) {
    if (s.pending.size() >= kThinkOpen.size()) {
      s.at_start = false;
      if (s.pending.starts_with(kThinkOpen)) {
        s.pending.erase(0, kThinkOpen.size());
        s.in_think = true;
        s.trim_reasoning = true;
      }
    } else if (kThinkOpen.starts_with(s.pending)) {
      return {};
    } else {
      s.at_start = false;
    }
  }
  if (s.trim_reasoning) {
    const std::size_t keep = s.pending.find_first_not_of('\n');
    if (keep == std::string::npos) {
      s.pending.clear();
      return {};
    }
    s.pending.erase(0, keep);
    s.trim_reasoning = false;
  }
  ThinkParts out;
  if (!s.in_think) {
    out.content = think_split_trim(s, s.pending);
    s.pending.clear();
    return out;
  }
  const std::string_view pending = s.pending;
  const std::size_t close = pending.find(kThinkClose);
  if (close != std::string_view::npos) {
    s.in_think = false;
    s.trim_content = true;
    out.reasoning = std::string(chat_detail::trim_end_lf(pending.substr(0, close)));
    out.content = think_split_trim(s, pending.substr(close + kThinkClose.size()));
    s.pending.clear();
    return out;
  }
  std::size_t n = 0;
  for (std::size_t k = std::min(kThinkClose.size() - 1, pending.size()); k > 0; --k) {
    if (pending.ends_with(kThinkClose.substr(0, k))) {
      n = k;
      break;
    }
  }
  out.reasoning = std::string(pending.substr(0, pending.size() - n));
  s.pending.erase(0, pending.size() - n);
  return out;
}

ThinkParts think_split_finish(ThinkSplitter& s) {
  std::string rest = std::move(s.pending);
  s.pending.clear();
  ThinkParts out;
  if (s.in_think) {
    out.reasoning = std::move(rest);
  } else {
    out.content = think_split_trim(s, rest);
  }
  return out;
}

std::string mark_think_tags(std::string_view piece) {
  std::string a;
  chat_detail::append_replaced(a, piece, kThinkOpen, "\x1b[2m<think>");
  std::string b;
  chat_detail::append_replaced(b, a, kThinkClose, "</think>\x1b[0m");
  return b;
}

Result<bool> print_piece_marking_think(std::string_view piece, bool colour) {
  TRY(write_stdout(colour ? mark_think_tags(piece) : std::string(piece)));
  return true;
}

Result<bool> print_piece(std::string_view piece) {
  TRY(write_stdout(piece));
  return true;
}

}  // namespace torvex
