/*
 * Builds one JSON object per parsed tool call and ends its id with the call's position, so calls
 * in one answer differ even when name and arguments repeat; different answers rely on distinct
 * arrival numbers.
 */
#include "main/tool_use.hpp"

#include <fmt/format.h>

namespace torvex {

std::vector<JsonValue> tool_use_blocks(std::span<const ToolCallText> calls, std::uint64_t arrival) {
  std::vector<JsonValue> blocks;
  blocks.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    JsonValue block = JsonValue::object();
    block.set("type", "tool_use");
    block.set("id", fmt::format("toolu_{}_{}", arrival, i));
    block.set("name", std::string(calls[i].name));
    auto input = json_read(calls[i].arguments);
    block.set("input", input ? std::move(*input) : JsonValue::object());
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace torvex
