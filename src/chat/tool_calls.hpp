// Reading tool calls back out of generated text.
//
// None of these readers fails on malformed model output: a full reader gives
// nothing (the caller keeps the whole reply as content), the streaming reader
// a shorter list. Argument values that are not JSON become JSON strings.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/prompt.hpp"
#include "json/json.hpp"

namespace torvex {

struct ParsedToolCall {
  std::string name;
  std::string arguments;  // JSON text of an object; an unfinished prefix for a call still being written
  bool operator==(const ParsedToolCall&) const = default;
};

// The visible content before the calls (trailing white space removed) and
// the calls in the order written.
struct ParsedReply {
  std::string content;
  std::vector<ParsedToolCall> calls;
  bool operator==(const ParsedReply&) const = default;
};

// All or nothing: one malformed call, or text after the last call, gives none.
std::optional<ParsedReply> parse_tool_calls(const ToolCallFormat& format, std::string_view text,
                                            std::span<const OrderedJson> tools);
// The calls up to the last "</tool_call>" (Xml and Json only), for a reply
// that ended inside a call.
std::optional<ParsedReply> parse_closed_tool_calls(const ToolCallFormat& format, std::string_view text,
                                                   std::span<const OrderedJson> tools);
// The calls complete so far in streamed text and, for Xml with tools, the
// call being written (its arguments an unclosed prefix).
std::vector<ParsedToolCall> parse_partial_tool_calls(const ToolCallFormat& format, std::string_view text,
                                                     std::span<const OrderedJson> tools);
// Invoke blocks "<{P}{B}>" ... "</{P}{B}>" with "<{P}invoke name=\"...\">" and
// "<{P}parameter name=\"...\" string=\"...\">" inside.
std::optional<ParsedReply> parse_invoke_calls(std::string_view text, std::string_view prefix,
                                              std::string_view block);
// The text between "<tool_call>" and "</tool_call>" in the Xml and Json forms.
std::optional<ParsedToolCall> parse_xml_call_block(std::string_view block, std::span<const OrderedJson> tools);
std::optional<ParsedToolCall> parse_json_call_block(std::string_view block);
// A parameter value typed by its property schema (nullptr: none).
OrderedJson xml_parameter_value(std::string_view text, const OrderedJson* property_schema);
// Length (0..13) of the longest prefix of "\n</parameter>" that the text ends with.
std::size_t closing_tag_overlap(std::string_view text);
// A JSON object {"name": ..., "args": ...} as a call with sorted compact arguments.
std::optional<ParsedToolCall> json_object_tool_call(std::string_view text);
// The compact text of a value with object members sorted by key.
std::string json_sorted_compact_text(const OrderedJson& value);

}  // namespace torvex
