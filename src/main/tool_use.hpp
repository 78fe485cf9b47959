// The "tool_use" content blocks of a Messages-API answer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace torvex {

// One tool call as the tool-call parser found it in a reply.
struct ToolCallText {
  std::string_view name;
  std::string_view arguments;  // normally one JSON object
};

// One block per call, in call order: {"id": "toolu_{arrival}_{index}",
// "input": the arguments read as one JSON value (an empty object when they do
// not read), "name", "type": "tool_use"}. Empty for no calls; never fails.
std::vector<JsonValue> tool_use_blocks(std::span<const ToolCallText> calls, std::uint64_t arrival);

}  // namespace torvex
