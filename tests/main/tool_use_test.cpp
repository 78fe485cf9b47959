/*
 * Checks how the name and argument text of tool calls turn into JSON tool_use blocks. Each test
 * builds ToolCallText values, runs tool_use_blocks with an arrival number and compares the compact
 * JSON, so ids, key order and the fallback for bad arguments are all pinned as exact text.
 */
#include "main/tool_use.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvex {
namespace {

// Wraps one call in a span of length 1. The default arrival of 7 is why the expected ids read
// toolu_7_0.
std::string block_text(std::string_view name, std::string_view args, std::uint64_t arrival = 7) {
  ToolCallText call{name, args};
  auto blocks = tool_use_blocks(std::span<const ToolCallText>(&call, 1), arrival);
  EXPECT_EQ(blocks.size(), 1u);
  return json_compact(blocks.at(0));
}

TEST(ToolUse, IdsCountFromZeroPerAnswer) {
  const ToolCallText calls[] = {{"get_weather", R"({"city": "Oslo"})"}, {"get_time", "{}"}};
  auto blocks = tool_use_blocks(calls, 7);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(json_compact(blocks[0]), R"({"id":"toolu_7_0","input":{"city":"Oslo"},"name":"get_weather","type":"tool_use"})");
  EXPECT_EQ(json_compact(blocks[1]), R"({"id":"toolu_7_1","input":{},"name":"get_time","type":"tool_use"})");
  auto next = tool_use_blocks(std::span<const ToolCallText>(calls, 1), 8);
  EXPECT_EQ(*next[0].find("id")->as_string(), "toolu_8_0");
  EXPECT_TRUE(tool_use_blocks({}, 9).empty());
}

TEST(ToolUse, Inputs) {
  struct Case {
    const char* args;
    const char* input;
  };
  // Keys come out sorted and the last duplicate wins. Empty, cut-off or trailing text gives {},
  // while whitespace around a value is accepted and a value need not be an object.
  const Case cases[] = {
      {R"({"b": 1, "a": 2})", R"({"a":2,"b":1})"},
      {R"({"a": 1, "a": 2})", R"({"a":2})"},
      {"", "{}"},
      {R"({"a": 1)", "{}"},
      {R"({"a": 1} extra)", "{}"},
      {" \n[1, \"x\", null]\t\r\n", R"([1,"x",null])"},
      {"-3", "-3"},
      {"2.5", "2.5"},
      {"\"text\"", "\"text\""},
      {"true", "true"},
  };
  for (const auto& c : cases) {
    std::string text = block_text("f", c.args);
    std::string want = std::string(R"({"id":"toolu_7_0","input":)") + c.input + R"(,"name":"f","type":"tool_use"})";
    EXPECT_EQ(text, want) << c.args;
  }
}

TEST(ToolUse, NestingLimitAndEmptyName) {
  // 127 nested arrays still parse; one level more falls back to {}.
  std::string deep127 = std::string(127, '[') + std::string(127, ']');
  std::string deep128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_NE(block_text("f", deep127).find(R"("input":[[[)"), std::string::npos);
  EXPECT_NE(block_text("f", deep128).find(R"("input":{})"), std::string::npos);
  EXPECT_EQ(block_text("", "{}"), R"({"id":"toolu_7_0","input":{},"name":"","type":"tool_use"})");
}

}  // namespace
}  // namespace torvex
