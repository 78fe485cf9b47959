// Reads arbitrary bytes as generated model output. The tool-call readers must
// never crash on it, and the stream filter must pass on the same text however
// the output is cut into pieces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "chat/stream.hpp"
#include "chat/tool_calls.hpp"

namespace {

using namespace torvex;

const std::vector<OrderedJson>& tools() {
  static const std::vector<OrderedJson> t = [] {
    std::vector<OrderedJson> v;
    auto a = json_parse_text(
        R"({"type": "function", "function": {"name": "f", "parameters": {"properties": {"s": {"type": "string"},
           "n": {"type": "integer"}}}}})");
    if (a) v.push_back(std::move(*a));
    return v;
  }();
  return t;
}

void check_readers(std::string_view text) {
  const ToolCallFormat formats[] = {ToolCallFormat::xml(), ToolCallFormat::json(true, true), ToolCallFormat::ds(),
                                    ToolCallFormat::flint()};
  for (const ToolCallFormat& f : formats) {
    if (auto r = parse_tool_calls(f, text, tools())) {
      if (r->calls.empty() && f.kind != ToolCallFormat::Kind::Ds && f.kind != ToolCallFormat::Kind::Flint) {
        // A successful read of call blocks always holds a call.
        std::abort();
      }
    }
    (void)parse_closed_tool_calls(f, text, tools());
    (void)parse_partial_tool_calls(f, text, tools());
  }
  (void)parse_invoke_calls(text, "x:", "calls");
  (void)json_object_tool_call(text);
  (void)closing_tag_overlap(text);
}

void check_filter(std::string_view text, std::uint8_t cut_a, std::uint8_t cut_b) {
  const std::vector<std::string> stops = {"STOP", "\xC3\xA9!", "</s>", ""};
  StreamFilter whole(stops, "", false);
  const std::string whole_passed = stream_filter_push(whole, text);
  const std::string whole_all = whole_passed + std::string(stream_filter_pending(whole));
  if (!text.starts_with(whole_all)) std::abort();

  const std::size_t a = text.empty() ? 0 : cut_a % (text.size() + 1);
  const std::size_t b = a + (text.size() - a == 0 ? 0 : cut_b % (text.size() - a + 1));
  StreamFilter f(stops, "", false);
  std::string passed = stream_filter_push(f, text.substr(0, a));
  passed += stream_filter_push(f, text.substr(a, b - a));
  passed += stream_filter_push(f, text.substr(b));
  if (passed + std::string(stream_filter_pending(f)) != whole_all) std::abort();
  // On valid text the passed part does not depend on the cuts and never ends
  // inside a character.
  if (utf8_valid(text)) {
    if (passed != whole_passed) std::abort();
    if (utf8_complete_prefix(passed) != passed.size()) std::abort();
  }

  ThinkSplitter s(cut_a & 1);
  (void)think_split_push(s, text.substr(0, a));
  (void)think_split_push(s, text.substr(a));
  (void)think_split_finish(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  check_readers(text);
  check_filter(text, data[0], data[1]);
  return 0;
}
