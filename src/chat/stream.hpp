// Per-reply filters of streamed text.
//
// StreamFilter decides how much of a growing reply may be passed on: it cuts
// the reply at the first stop string, stops passing text on where a tool call
// begins and holds back a tail that could still grow into a stop string or the
// tool-call tag. ThinkSplitter divides passed-on text into reasoning (a
// leading think block) and content. Both belong to one reply and one thread.
// Positions are byte offsets into UTF-8 text; cuts fall on character
// boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace torvex {

struct StreamFilter {
  std::string text;                       // everything received, cut at a found stop string
  std::vector<std::string> stop_strings;  // in the request's order; empty ones are never matched
  std::string tool_tag;                   // empty: "<tool_call>"
  std::size_t emitted = 0;                // bytes of `text` passed on
  bool tool_seen = false;                 // the tag was found: nothing more is passed on
  bool tag_off = false;                   // the tag is ordinary text
  bool stopped = false;                   // a stop string was found: later pieces are ignored

  StreamFilter() = default;
  StreamFilter(std::vector<std::string> stops, std::string tag, bool tag_detection_off)
      : stop_strings(std::move(stops)), tool_tag(std::move(tag)), tag_off(tag_detection_off) {}
};

// Appends a piece and returns the newly passable text (possibly empty).
std::string stream_filter_push(StreamFilter& f, std::string_view piece);
// The text not passed on yet: the held-back tail, or the tool call from its tag on.
std::string_view stream_filter_pending(const StreamFilter& f);

// A (reasoning, content) pair; either part may be empty.
struct ThinkParts {
  std::string reasoning;
  std::string content;
  bool operator==(const ThinkParts&) const = default;
};

struct ThinkSplitter {
  std::string pending;          // received, not yet given out
  bool in_think = false;        // the text now arriving is reasoning
  bool trim_content = false;    // leading line feeds of the content are still to be dropped
  bool at_start = true;         // not yet known whether the reply opens with "<think>"
  bool trim_reasoning = false;  // leading line feeds of the reasoning are still to be dropped

  ThinkSplitter() = default;
  // `prompt_opened_think`: the prompt already opened the think block.
  explicit ThinkSplitter(bool prompt_opened_think)
      : in_think(prompt_opened_think), at_start(!prompt_opened_think) {}
};

ThinkParts think_split_push(ThinkSplitter& s, std::string_view text);
ThinkParts think_split_finish(ThinkSplitter& s);
// Drops leading line feeds while `trim_content` is set.
std::string think_split_trim(ThinkSplitter& s, std::string_view text);

// Terminal piece printers: write the piece to standard output and flush
// (write_stdout); they return the output error, else that the reply goes on
// with `true`.
//
// With `colour`, "<think>" is written as "\x1b[2m<think>" and "</think>" as
// "</think>\x1b[0m", so the reasoning appears dim.
Result<bool> print_piece_marking_think(std::string_view piece, bool colour);
Result<bool> print_piece(std::string_view piece);
// The text print_piece_marking_think writes for a piece.
std::string mark_think_tags(std::string_view piece);

}  // namespace torvex
