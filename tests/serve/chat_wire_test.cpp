/*
 * Pins the exact JSON and event bytes of the chat helpers, so a change in key order, spacing or
 * event order fails a string comparison. Builders are called directly and their values printed as
 * compact JSON, with keys in alphabetical order. Writers send into one end of a socket pair and
 * the test reads the other end back. Two pieces of state carry over between calls: the argument
 * text already sent per tool call, and the stream state with its splitter, open block and next
 * index.
 */
#include "serve/chat_wire.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>

namespace torvex {
namespace {

// What one side of a socket pair received after the writer closed.
std::string drain(Socket& reader) {
  std::string out;
  char buf[4096];
  // MSG_DONTWAIT makes recv return -1 once the queue is empty, so the loop also ends while the
  // writer is still open, and the same pair can be drained again later.
  for (ssize_t n; (n = ::recv(reader.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(ChatWire, ToolCallDeltasGrowAndNeverRewrite) {
  std::vector<std::string> sent;
  std::vector<ParsedToolCall> calls = {{"f", "{\"a\": "}};
  auto d = tool_calls_json(calls, sent, 7);
  // A call seen for the first time gives two deltas: one with id, name and empty arguments, then
  // one with the text so far.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(json_compact(d[0]), R"({"function":{"arguments":"","name":"f"},"id":"call_7_0","index":0,"type":"function"})");
  EXPECT_EQ(json_compact(d[1]), R"({"function":{"arguments":"{\"a\": "},"index":0})");
  // The first grows, a second appears.
  calls = {{"f", "{\"a\": 1}"}, {"g", "{"}};
  d = tool_calls_json(calls, sent, 7);
  ASSERT_EQ(d.size(), 3u);
  // Six characters of call 0 were sent before, so only the remaining "1}" goes out, without id or
  // name.
  EXPECT_EQ(json_compact(d[0]), R"({"function":{"arguments":"1}"},"index":0})");
  EXPECT_EQ(json_compact(d[1]), R"({"function":{"arguments":"","name":"g"},"id":"call_7_1","index":1,"type":"function"})");
  EXPECT_EQ(json_compact(d[2]), R"({"function":{"arguments":"{"},"index":1})");
  // Rewritten text (no longer an extension of what was sent) sends nothing,
  // nor does text that did not grow.
  calls = {{"f", "{\"b\": 2}"}, {"g", "{"}};
  EXPECT_TRUE(tool_calls_json(calls, sent, 7).empty());
  // The refused text is not recorded: the list still holds what the client received.
  EXPECT_EQ(sent, (std::vector<std::string>{"{\"a\": 1}", "{"}));
}

TEST(ChatWire, BlocksAndEvents) {
  // Of 100 prompt tokens 60 came from the cache, so input_tokens is 100 - 60 = 40.
  EXPECT_EQ(json_compact(message_start_event(3, "m", 100, 60)),
            R"({"message":{"content":[],"id":"msg_3","model":"m","role":"assistant","stop_reason":null,)"
            R"("stop_sequence":null,"type":"message","usage":{"cache_read_input_tokens":60,"input_tokens":40,)"
            R"("output_tokens":0}},"type":"message_start"})");
  // Arguments that break off midway do not parse, and the block falls back to an empty input
  // object.
  EXPECT_EQ(json_compact(tool_use_block(4, 1, {"f", "{\"x\": [1"})),
            R"({"id":"toolu_4_1","input":{},"name":"f","type":"tool_use"})");
  EXPECT_EQ(json_compact(tool_use_block(4, 0, {"f", "{\"b\": 1, \"a\": 2}"})),
            R"({"id":"toolu_4_0","input":{"a":2,"b":1},"name":"f","type":"tool_use"})");
  ChunkContext ctx{"chatcmpl-9", 1700000000, "tiny"};
  EXPECT_EQ(json_compact(build_chunk_json(ctx, JsonValue::object(), "stop")),
            R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":1700000000,"id":"chatcmpl-9",)"
            R"("model":"tiny","object":"chat.completion.chunk"})");
  // With true the text starts inside the reasoning and needs no opening tag; the newlines after
  // the closing tag are dropped.
  EXPECT_EQ(split_reply_text(true, "a</think>\n\nb"), (ThinkParts{"a", "b"}));
  EXPECT_EQ(split_reply_text(false, "<think>a</think>b"), (ThinkParts{"a", "b"}));
}

TEST(ChatWire, ReasoningDeltasAndMessagesBlocks) {
  auto pair = socket_pair().value();
  Socket reader = std::move(pair.first);
  Socket writer = std::move(pair.second);
  ChunkContext ctx{"chatcmpl-1", 5, "m"};
  ASSERT_TRUE(write_reasoning_delta(writer, ctx, {"r", "c"}));
  // Two empty parts write no event, which the exact comparison below proves.
  ASSERT_TRUE(write_reasoning_delta(writer, ctx, {"", ""}));
  std::string got = drain(reader);
  EXPECT_EQ(got,
            "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\"},\"finish_reason\":null,\"index\":0}],"
            "\"created\":5,\"id\":\"chatcmpl-1\",\"model\":\"m\",\"object\":\"chat.completion.chunk\"}\n\n"
            "data: {\"choices\":[{\"delta\":{\"content\":\"c\"},\"finish_reason\":null,\"index\":0}],"
            "\"created\":5,\"id\":\"chatcmpl-1\",\"model\":\"m\",\"object\":\"chat.completion.chunk\"}\n\n");

  // One piece with the end of the reasoning and the start of the answer:
  // block 0 (thinking, closed by a signature delta), then block 1 (text).
  MessagesStreamState st;
  st.splitter = ThinkSplitter(true);
  ASSERT_TRUE(write_messages_split(st, writer, think_split_push(st.splitter, "x</think>y")));
  // Finishing closes the text block, which is still open here.
  ASSERT_TRUE(finish_messages_stream(st, writer, ""));
  got = drain(reader);
  EXPECT_EQ(got,
            "event: content_block_start\ndata: {\"content_block\":{\"signature\":\"\",\"thinking\":\"\",\"type\":"
            "\"thinking\"},\"index\":0,\"type\":\"content_block_start\"}\n\n"
            "event: content_block_delta\ndata: {\"delta\":{\"thinking\":\"x\",\"type\":\"thinking_delta\"},\"index\":0,"
            "\"type\":\"content_block_delta\"}\n\n"
            "event: content_block_delta\ndata: {\"delta\":{\"signature\":\"\",\"type\":\"signature_delta\"},\"index\":0,"
            "\"type\":\"content_block_delta\"}\n\n"
            "event: content_block_stop\ndata: {\"index\":0,\"type\":\"content_block_stop\"}\n\n"
            "event: content_block_start\ndata: {\"content_block\":{\"text\":\"\",\"type\":\"text\"},\"index\":1,"
            "\"type\":\"content_block_start\"}\n\n"
            "event: content_block_delta\ndata: {\"delta\":{\"text\":\"y\",\"type\":\"text_delta\"},\"index\":1,"
            "\"type\":\"content_block_delta\"}\n\n"
            "event: content_block_stop\ndata: {\"index\":1,\"type\":\"content_block_stop\"}\n\n");
  EXPECT_EQ(st.next_index, 2u);
  EXPECT_EQ(st.open, MessagesStreamState::Block::None);
}

}  // namespace
}  // namespace torvex
