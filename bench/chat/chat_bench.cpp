// Streaming a long reply through the stream filter and the think splitter,
// reading a long tool call while it streams, and rendering a long
// conversation.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "chat/stream.hpp"
#include "chat/tool_calls.hpp"

namespace {

using namespace torvex;

// A reply of about 64 KiB that ends in a tool call, cut into 4-byte pieces.
std::vector<std::string> reply_pieces() {
  // The reply has a closed think block, about 32 KiB of prose and a tool call of about 32 KiB, so
  // the consumers meet each kind of text.
  std::string reply = "<think>\nLet me see.\n</think>\n\n";
  while (reply.size() < 32 * 1024) reply += "Some words of the answer, café and more. ";
  reply += "<tool_call>\n<function=write>\n<parameter=body>\n";
  while (reply.size() < 64 * 1024) reply += "line of a long file body\n";
  reply += "</parameter>\n</function>\n</tool_call>";
  std::vector<std::string> pieces;
  // The cuts ignore character and tag boundaries: the first é starts at byte 59 and is split
  // between two pieces, as is the opening think tag.
  for (std::size_t i = 0; i < reply.size(); i += 4) pieces.push_back(reply.substr(i, 4));
  return pieces;
}

void BM_StreamFilterAndSplitter(benchmark::State& state) {
  const auto pieces = reply_pieces();
  std::size_t bytes = 0;
  for (const auto& p : pieces) bytes += p.size();
  for (auto _ : state) {
    // Both objects carry state from piece to piece, so each iteration starts with new ones.
    // Neither stop string occurs in the reply, so no stop match cuts the stream short.
    StreamFilter f({"<|im_end|>", "STOP"}, "", false);
    ThinkSplitter s(false);
    std::size_t out = 0;
    for (const auto& p : pieces) {
      // What the filter releases for a piece goes straight into the splitter, which may return
      // reasoning, content or both.
      const ThinkParts parts = think_split_push(s, stream_filter_push(f, p));
      out += parts.reasoning.size() + parts.content.size();
    }
    benchmark::DoNotOptimize(out);
  }
  // Counts the input bytes, not the bytes that came out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StreamFilterAndSplitter);

// Re-reading the growing call every 256 bytes, as a streaming answer does.
void BM_PartialXmlCall(benchmark::State& state) {
  const auto pieces = reply_pieces();
  std::string text;
  for (const auto& p : pieces) text += p;
  // The prose before the call is left out of every read.
  const std::size_t start = text.find("<tool_call>");
  auto tool = json_parse_text(
      R"({"type": "function", "function": {"name": "write", "parameters": {"properties": {"body": {"type": "string"}}}}})");
  const std::vector<OrderedJson> tools = {std::move(*tool)};
  std::size_t reads = 0;
  for (auto _ : state) {
    // Every read starts again at the opening tag, so the cost grows with the square of the call's
    // length: about 128 reads averaging some 16 KiB per iteration. A tail shorter than 256 bytes
    // is not read.
    for (std::size_t end = start + 256; end <= text.size(); end += 256) {
      auto calls = parse_partial_tool_calls(ToolCallFormat::xml(), std::string_view(text).substr(start, end - start),
                                            tools);
      benchmark::DoNotOptimize(calls);
      ++reads;
    }
  }
  // An item is one read of the partial call, whatever its length.
  state.SetItemsProcessed(static_cast<std::int64_t>(reads));
}
BENCHMARK(BM_PartialXmlCall);

void BM_RenderConversation(benchmark::State& state) {
  // The conversation is built once, outside the timed loop: one system message and 200 rounds of
  // three, 601 messages in all.
  std::vector<ChatMessage> messages = {chat_message("system", "You are helpful.")};
  for (int i = 0; i < 200; ++i) {
    messages.push_back(chat_message("user", "Question number " + std::to_string(i) + " about some topic?"));
    ChatMessage reply = chat_message("assistant", "<think>\nThinking it over.\n</think>\n\nThe answer is here.");
    auto args = json_parse_text(R"({"query": "weather", "days": 3})");
    reply.tool_calls.push_back(ToolCall{"search", std::move(*args)});
    messages.push_back(std::move(reply));
    messages.push_back(chat_message("tool", "result text"));
  }
  // The benchmark argument is the numeric value of a ToolCallFormat::Kind; any value other than
  // Xml selects ds().
  const ToolCallFormat format = ToolCallFormat::Kind(state.range(0)) == ToolCallFormat::Kind::Xml
                                    ? ToolCallFormat::xml()
                                    : ToolCallFormat::ds();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = render_chat_prompt(format, messages, {}, true, false, true);
    // The size of the rendered prompt is counted, so the rate is output bytes per second.
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// These numbers follow the order of the Kind enum, so renumbering it changes which formats are
// measured.
BENCHMARK(BM_RenderConversation)->Arg(0)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
