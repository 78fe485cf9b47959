/*
 * Feeds JSON text to parse_mcp_config and timeout strings to mcp_timeout_from, then checks the
 * servers, errors and seconds that come back. A good config yields a list of named servers, each
 * holding one transport variant, stdio or HTTP; a bad one yields an error naming the server at
 * fault.
 */
#include "mcp/mcp_config.hpp"

#include <gtest/gtest.h>

namespace torvex {
namespace {

TEST(McpConfig, ServersAndTransports) {
  auto r = parse_mcp_config(R"({"mcpServers": {
      "b": {"url": "https://host/mcp", "headers": {"X-Key": "k", "Bad": 1}},
      "a": {"command": "node", "args": ["one", 2, "three"], "env": {"Z": "1", "Q": true}},
      "c": {"command": "x", "url": "ftp://nope"},
      "d": {"command": 5, "url": "http://h"}}, "other": 1})");
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->size(), 4u);
  // The text lists "b" first, yet "a" comes out at index 0: servers are ordered by name, and the
  // indices below rely on that.
  EXPECT_EQ((*r)[0].name, "a");
  const auto& a = std::get<McpStdioConfig>((*r)[0].transport);
  EXPECT_EQ(a.command, "node");
  // Entries that are not strings are dropped without an error: the 2 here, and likewise "Q" and
  // "Bad" below.
  EXPECT_EQ(a.args, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(a.env, (std::vector<std::pair<std::string, std::string>>{{"Z", "1"}}));
  const auto& b = std::get<McpHttpConfig>((*r)[1].transport);
  EXPECT_EQ(b.url, "https://host/mcp");
  EXPECT_EQ(b.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Key", "k"}}));
  // "c" has both keys: the command wins, and its ftp url raises no error.
  EXPECT_TRUE(std::holds_alternative<McpStdioConfig>((*r)[2].transport));
  // A command that is not a string counts as absent, so "d" falls to its url.
  EXPECT_EQ(std::get<McpHttpConfig>((*r)[3].transport).url, "http://h");
}

TEST(McpConfig, EmptyAndErrors) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: no servers, no error
  } cases[] = {
      {"{}", nullptr},
      {R"({"mcpServers": []})", nullptr},
      {"[1]", nullptr},
      {R"({"mcpServers": {"x": {"url": "HTTP://h"}}})", "MCP server x: url HTTP://h is not http or https"},
      {R"({"mcpServers": {"x": {"url": "http:/"}}})", "MCP server x: url http:/ is not http or https"},
      {R"({"mcpServers": {"a": {"command": "ok"}, "b": {}}})", "MCP server b has neither \"command\" nor \"url\""},
      {R"({"mcpServers": {"a": 3}})", "MCP server a has neither \"command\" nor \"url\""},
      {"\xEF\xBB\xBF{}", "MCP config is not JSON"},
      {"{", "MCP config is not JSON"},
  };
  // One bad server fails the whole config, even after a good one.
  for (const auto& c : cases) {
    auto r = parse_mcp_config(c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_TRUE(r->empty()) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The reader's message follows as the cause.
  auto r = parse_mcp_config("{");
  EXPECT_GT(r.error().chain().size(), 1u);
}

TEST(McpConfig, RepeatedNameKeepsTheLast) {
  auto r = parse_mcp_config(R"({"mcpServers": {"a": {"command": "first"}, "a": {"url": "http://second"}}})");
  ASSERT_TRUE(r);
  // The later entry replaces the earlier whole, changing the transport from stdio to HTTP.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(std::get<McpHttpConfig>((*r)[0].transport).url, "http://second");
}

TEST(McpConfig, TimeoutValues) {
  // Text that is not entirely a number, with at most a leading plus, gives 120, as does one past
  // the 64-bit maximum; "0" stays 0.
  struct Case {
    const char* value;
    std::uint64_t secs;
  } cases[] = {{nullptr, 120}, {"30", 30},  {"+30", 30}, {" 30", 120}, {"-1", 120}, {"", 120}, {"+", 120},
               {"0", 0},       {"3x", 120}, {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", 120}, {"\xff", 120}};
  for (const auto& c : cases) EXPECT_EQ(mcp_timeout_from(c.value), c.secs) << (c.value ? c.value : "(unset)");
}

}  // namespace
}  // namespace torvex
