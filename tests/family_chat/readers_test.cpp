// The family tool-call readers on well-formed, truncated and interleaved calls.
#include <gtest/gtest.h>

#include "family_chat/family_chat.hpp"

namespace torvex {
namespace {

// An expected value of nullopt means the reader must refuse the whole reply. Otherwise the
// ParsedReply is compared with ==, so content and argument text have to match to the character,
// white space included. name only labels a failure.
struct Case {
  std::string name;
  std::string reply;
  std::optional<ParsedReply> expected;
};

// The plain function pointer fits readers that take just the reply. The Glm reader also needs the
// declared tools, so its test has a loop of its own.
void run(const std::vector<Case>& cases, std::optional<ParsedReply> (*parse)(std::string_view)) {
  for (const Case& c : cases) {
    const std::optional<ParsedReply> got = parse(c.reply);
    // Ends run at the first case where one side has a value and the other has none, because the
    // comparison below could then dereference an empty optional. Later cases of the table are not
    // tried after such a mismatch.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.name;
    }
  }
}

ParsedReply reply(std::string content, std::vector<ParsedToolCall> calls) { return {std::move(content), std::move(calls)}; }

// Joins the parts without trimming or escaping, so a case can put white space, JSON or plain text
// into a name or value and the reader meets it exactly so.
std::string hy_call(std::string_view name, std::vector<std::pair<std::string, std::string>> args) {
  std::string out = "<tool_call:opensource>" + std::string(name);
  // A list of pairs, unlike a map, keeps the given order and repeated keys: k with 1 and then k
  // with 2 writes both, which the repeated-key case needs.
  for (const auto& [k, v] : args)
    out += "<arg_key:opensource>" + k + "</arg_key:opensource><arg_value:opensource>" + v + "</arg_value:opensource>";
  return out + "</tool_call:opensource>";
}

TEST(FamilyToolCalls, Hy4) {
  const std::string open = "<tool_calls:opensource>";
  const std::string close = "</tool_calls:opensource>";
  // In the first case 42 reads as a number with or without line breaks around it, while hello
  // between line breaks is not JSON and stays a string with its breaks. The call name loses its
  // blanks, and the keys come out sorted although b was written first. A lone call with a broken
  // key or value tag gives nullopt, but a last value that merely breaks off, such as tru, is kept
  // as a string.
  const std::vector<Case> cases = {
      {"typed values, keys sorted",
       "<think:opensource>plan</think:opensource> Sure. " + open +
           hy_call(" get ", {{"b", "42"}, {"a", "hello"}, {"c", "\n42\n"}, {"d", "\nhello\n"}, {"e", "{\"y\": [true]}"}}) +
           close + " after",
       reply("Sure.", {{"get", R"({"a":"hello","b":42,"c":42,"d":"\nhello\n","e":{"y":[true]}})"}})},
      {"two calls; a repeated key keeps its last value; no arguments",
       open + hy_call("f", {{"k", "1"}, {"k", "2"}}) + hy_call("g", {}) + close,
       reply("", {{"f", R"({"k":2})"}, {"g", "{}"}})},
      {"calls inside the reasoning are not seen", open + hy_call("f", {}) + close + "</think:opensource>done",
       std::nullopt},
      {"a block without calls", open + close, std::nullopt},
      {"no block", "plain answer", std::nullopt},
      {"an unterminated last call is still read",
       open + hy_call("f", {{"a", "1"}}) + "<tool_call:opensource>g<arg_key:opensource>x</arg_key:opensource>"
                                           "<arg_value:opensource>tru",
       reply("", {{"f", R"({"a":1})"}, {"g", R"({"x":"tru"})"}})},
      {"an argument without its key end", open + "<tool_call:opensource>f<arg_key:opensource>x" + close,
       std::nullopt},
      {"an argument without its value start",
       open + "<tool_call:opensource>f<arg_key:opensource>x</arg_key:opensource>1</tool_call:opensource>" + close,
       std::nullopt},
      {"text around the tags is ignored, keys untrimmed",
       open + "junk<tool_call:opensource>f<arg_key:opensource> k </arg_key:opensource>gap<arg_value:opensource>1"
              "</arg_value:opensource>tail</tool_call:opensource>" + close,
       reply("", {{"f", R"({" k ":1})"}})},
  };
  run(cases, hy4_parse_tool_calls);
}

TEST(FamilyToolCalls, Raon) {
  // Here values are trimmed before they are read as JSON, so hi there loses the line breaks that
  // Hy4 keeps. Bad calls drop out one by one, and the result is nullopt once no call is left. The
  // cut-off text [1, 2 is not complete JSON and becomes a string.
  const std::vector<Case> cases = {
      {"well formed, trimmed values read as JSON",
       "<think>\n<tool_call>x</tool_call></think>\nLet me look.\n<tool_call>\n<function=search>\n<parameter=q>\nhi there\n"
       "</parameter>\n<parameter=flag>\ntrue\n</parameter>\n<parameter= n >\n3\n</parameter>\n</function>\n</tool_call>"
       "\nafter",
       reply("Let me look.", {{"search", R"({"flag":true,"n":3,"q":"hi there"})"}})},
      {"a call without <function= is dropped, the others stay",
       "<tool_call>\nnothing\n</tool_call>\n<tool_call>\n<function=f>\n</function>\n</tool_call>",
       reply("", {{"f", "{}"}})},
      {"every candidate dropped", "<tool_call>\n<function=f\n</tool_call><tool_call>oops</tool_call>", std::nullopt},
      {"a truncated call is read to its end",
       "<tool_call>\n<function=f>\n<parameter=a>\n1\n</parameter>\n<parameter=b>\n[1, 2",
       reply("", {{"f", R"({"a":1,"b":"[1, 2"})"}})},
      {"a parameter without > is skipped; repeated keys keep the last",
       "<tool_call><function=f><parameter=broken<parameter=k>1</parameter><parameter=k>2</parameter></function>"
       "</tool_call>",
       reply("", {{"f", R"({"k":2})"}})},
      {"calls only inside the reasoning", "<tool_call><function=f></function></tool_call></think>answer",
       std::nullopt},
  };
  run(cases, raon_parse_tool_calls);
}

TEST(FamilyToolCalls, Kolibri) {
  // Object arguments are written out again with sorted keys, nested ones too, whereas string
  // arguments pass through untouched: the two spaces after the comma survive in the second call.
  // The name g keeps its blanks as well. Unlike the Raon reader, one unreadable call turns the
  // whole reply into nullopt, even after a good call.
  const std::vector<Case> cases = {
      {"object arguments sorted, string arguments as they are",
       "<think>r</think>\nOK\n<tool_call>\n{\"name\": \"f\", \"arguments\": {\"b\": 1, \"a\": {\"d\": 2, \"c\": 3}}}\n"
       "</tool_call>\n<tool_call>{\"name\": \" g \", \"arguments\": \"{\\\"b\\\": 1,  \\\"a\\\": 2}\"}</tool_call> tail",
       reply("OK", {{"f", R"({"a":{"c":3,"d":2},"b":1})"}, {" g ", R"({"b": 1,  "a": 2})"}})},
      {"no arguments member gives null", "<tool_call>{\"name\": \"f\"}</tool_call>", reply("", {{"f", "null"}})},
      {"one unreadable call spoils all",
       "<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call><tool_call>{\"name\": \"g\", </tool_call>",
       std::nullopt},
      {"a name that is not a string", "<tool_call>{\"name\": 1}</tool_call>", std::nullopt},
      {"a body that is not an object", "<tool_call>[1]</tool_call>", std::nullopt},
      {"a truncated call", "<tool_call>{\"name\": \"f\", \"argu", std::nullopt},
      {"an unterminated last call that is whole JSON", "<tool_call>{\"name\": \"f\", \"arguments\": []}",
       reply("", {{"f", "[]"}})},
      {"no call after the reasoning", "<tool_call>{\"name\": \"f\"}</tool_call></think>", std::nullopt},
  };
  run(cases, kolibri_parse_tool_calls);
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

// The key end and the value start must touch here, since the Glm reader refuses a reply with even
// a blank between them.
std::string glm_call(std::string_view name, std::vector<std::pair<std::string, std::string>> args) {
  std::string out = "<tool_call>" + std::string(name);
  for (const auto& [k, v] : args) out += "<arg_key>" + k + "</arg_key><arg_value>" + v + "</arg_value>";
  return out + "</tool_call>";
}

TEST(FamilyToolCalls, Glm) {
  // The declared types steer how values are read: city is a string and n an integer, while the x
  // used in the first case is not declared.
  const OrderedJson tools = json_parse_text(
      R"([{"type":"function","function":{"name":"get","parameters":{"type":"object","properties":)"
      R"({"city":{"type":"string"},"n":{"type":"integer"}}}}}])").value();
  // The span only points into the array held by tools, so tools has to outlive every use of
  // declared.
  const std::span<const OrderedJson> declared(tools.as_array()->data(), tools.as_array()->size());
  // In the first case city keeps 42 as text because of its declared type, n becomes the number 7,
  // and x is quoted because its text is not JSON. The content keeps the reasoning and its end tag;
  // just the white space before the call is trimmed.
  const std::vector<Case> cases = {
      {"string parameter stays raw text, others read as JSON, unknown JSON text becomes a string",
       "plan</think>Sure. \n" + glm_call(" get ", {{"city", "42"}, {"n", "7"}, {"x", "not json"}}),
       reply("plan</think>Sure.", {{"get", R"({"city": "42", "n": 7, "x": "not json"})"}})},
      {"two calls with white space between, no arguments", glm_call("get", {}) + " \n " + glm_call("other", {{"n", "1"}}),
       reply("", {{"get", "{}"}, {"other", R"({"n": 1})"}})},
      {"calls before the last think end are not seen", glm_call("get", {}) + "</think>done", std::nullopt},
      {"text after the calls", glm_call("get", {}) + " trailing", std::nullopt},
      {"a key without its end", "<tool_call>get<arg_key>city</tool_call>", std::nullopt},
      {"characters between key and value", "<tool_call>get<arg_key>city</arg_key> <arg_value>x</arg_value></tool_call>",
       std::nullopt},
      {"a short leftover after the arguments", "<tool_call>get<arg_key>n</arg_key><arg_value>1</arg_value>xy</tool_call>",
       std::nullopt},
      {"no block", "plain answer", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ParsedReply> got = glm_parse_tool_calls(c.reply, declared);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->content, c.expected->content) << c.name;
      // The counts must agree before the loop below, which indexes both lists with the same i.
      ASSERT_EQ(got->calls.size(), c.expected->calls.size()) << c.name;
      for (std::size_t i = 0; i < got->calls.size(); ++i) {
        EXPECT_EQ(got->calls[i].name, c.expected->calls[i].name) << c.name;
        EXPECT_EQ(got->calls[i].arguments, c.expected->calls[i].arguments) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace torvex
