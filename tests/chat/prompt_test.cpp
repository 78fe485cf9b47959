/*
 * Checks, byte for byte, the prompts that a conversation and its tools turn into under each tool
 * call format: Json, Xml, Ds and Flint. A chat template's markers select the format, and the
 * renderer then writes the turns, the tools block, the reasoning and the opener for the next
 * reply. Each dialect runs the same weather exchange as a worked example, followed by tests of its
 * own edge cases. Long expected texts are put together from the `prompt_text` constants, so a
 * change to those moves both sides of a comparison; the PromptTexts test is what pins them.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/prompt.hpp"

namespace torvex {
namespace {

namespace pt = prompt_text;

// Bad JSON marks the test as failed and prints the text, but returns an empty value so that the
// test can run on.
OrderedJson parse(std::string_view text) {
  auto v = json_parse_text(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : OrderedJson();
}

ChatMessage msg(std::string role, std::string content) { return chat_message(std::move(role), std::move(content)); }

// Takes and returns the message by value so that calls can be nested. The innermost call is added
// first and is therefore rendered first.
ChatMessage with_call(ChatMessage m, std::string name, std::string_view args) {
  m.tool_calls.push_back(ToolCall{std::move(name), parse(args)});
  return m;
}

// Sets the separate reasoning field, which takes precedence over think tags inside the content.
ChatMessage with_reasoning(ChatMessage m, std::string reasoning) {
  m.reasoning_content = std::move(reasoning);
  return m;
}

// A std::string cannot be joined to a string_view with +, so the constants are copied into strings
// first.
std::string str(std::string_view s) { return std::string(s); }

// The conversation of the worked examples: a system message, a question, a
// reply that only calls a tool (with reasoning), the tool's answer.
struct WeatherExchange {
  std::vector<ChatMessage> messages;
  std::vector<OrderedJson> tools;
  // The tool's answer is not a user query, so "Weather in Paris?" remains the last query and the
  // reply comes after it. That is why its reasoning shows up in the worked examples even though
  // earlier reasoning is not being preserved.
  WeatherExchange() {
    messages.push_back(msg("system", "Be brief."));
    messages.push_back(msg("user", "Weather in Paris?"));
    messages.push_back(with_call(with_reasoning(msg("assistant", ""), "Use the tool."), "get_weather",
                                 R"({"city": "Paris"})"));
    messages.push_back(msg("tool", "Sunny"));
    tools.push_back(parse(R"({"type": "function", "function": {"name": "get_weather"}})"));
  }
};

// The same text as the tool in WeatherExchange. The renderer must write the parsed tool back with
// its keys in this order and with a space after each colon and comma.
constexpr std::string_view kTool = R"({"type": "function", "function": {"name": "get_weather"}})";

TEST(ToolCallFormat, DetectFromTemplateMarkers) {
  struct Case {
    std::optional<std::string> tmpl;
    ToolCallFormat want;
  };
  // The rows fix the order of the checks. The DSML marker with full-width bars wins over
  // everything. Flint needs both <|observation|> and <|begin_of_text|>. After that <tool_call>
  // means Json, unless <function= is there too, which means Xml. The two Json flags follow
  // reasoning_content and enable_thinking. Whatever is left, including an empty or absent
  // template, is Xml.
  const std::vector<Case> cases = {
      {std::nullopt, ToolCallFormat::xml()},
      {"", ToolCallFormat::xml()},
      {"plain {{ messages }}", ToolCallFormat::xml()},
      {"<｜DSML｜ calls> <tool_call>", ToolCallFormat::ds()},
      {"｜DSML｜ <|observation|><|begin_of_text|>", ToolCallFormat::ds()},
      {"<|begin_of_text|> x <|observation|>", ToolCallFormat::flint()},
      {"<|observation|> only", ToolCallFormat::xml()},
      {"<|observation|> <tool_call> enable_thinking", ToolCallFormat::json(false, true)},
      {"<function=x> <tool_call> reasoning_content", ToolCallFormat::xml()},
      {"<tool_call> reasoning_content", ToolCallFormat::json(true, false)},
      {"<tool_call> enable_thinking", ToolCallFormat::json(false, true)},
      {"<tool_call> reasoning_content enable_thinking", ToolCallFormat::json(true, true)},
      {"<tool_call>", ToolCallFormat::json(false, false)},
      {"|DSML| with ASCII bars", ToolCallFormat::xml()},
  };
  for (const Case& c : cases) {
    const auto got = c.tmpl ? detect_tool_call_format(std::string_view(*c.tmpl)) : detect_tool_call_format(std::nullopt);
    EXPECT_EQ(got, c.want) << (c.tmpl ? *c.tmpl : "<none>");
  }
}

TEST(ToolCallFormat, DiagnosticText) {
  EXPECT_EQ(tool_call_format_text(ToolCallFormat::xml()), "Xml");
  EXPECT_EQ(tool_call_format_text(ToolCallFormat::ds()), "Ds");
  EXPECT_EQ(tool_call_format_text(ToolCallFormat::flint()), "Flint");
  EXPECT_EQ(tool_call_format_text(ToolCallFormat::json(true, false)), "Json { reasoning: true, hybrid: false }");
  // A format that was never set behaves as Xml, the same fallback that detection uses.
  EXPECT_EQ(tool_call_format_text(ToolCallFormat{}), "Xml");
}

// The sizes guard the middle of the two long rule texts: a dropped space there would leave the
// start and end checks passing.
TEST(PromptTexts, FixedTextsHaveTheirLengthsAndEnds) {
  EXPECT_EQ(pt::xml_tools_rules.size(), 817u);
  EXPECT_TRUE(pt::xml_tools_rules.starts_with("\n\nIf you choose to call a function ONLY reply"));
  EXPECT_TRUE(pt::xml_tools_rules.ends_with("about function calls\n</IMPORTANT>"));
  EXPECT_EQ(pt::ds_tools_rules.size(), 884u);
  EXPECT_TRUE(pt::ds_tools_rules.ends_with("### Available Tool Schemas\n\n"));
  EXPECT_NE(pt::ds_tools_rules.find("set `string=\"true\"`"), std::string_view::npos);
  EXPECT_EQ(pt::ds_effort,
            "Reasoning Effort: 75 (range 1-100, the higher the value, the more thorough the reasoning)\n\n");
  EXPECT_TRUE(pt::json_tools_head.ends_with("XML tags:\n<tools>"));
  EXPECT_TRUE(pt::json_tools_foot.ends_with(
      "<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call><|im_end|>\n"));
  EXPECT_EQ(pt::xml_tools_head, "<|im_start|>system\n# Tools\n\nYou have access to the following functions:\n\n<tools>");
  EXPECT_EQ(pt::ds_schemas_closing,
            "\n\nYou MUST strictly follow the above defined tool name and parameter schemas to invoke tool calls.\n");
  EXPECT_TRUE(pt::flint_tools_foot.starts_with("</tools>\n\nFor each function call, output"));
  EXPECT_TRUE(pt::flint_tools_foot.ends_with("<arg_value>{arg-value-1}</arg_value>...</tool_call>"));
}

TEST(SplitReasoning, Cases) {
  struct Case {
    std::optional<std::string> reasoning_content;
    std::string content;
    std::string reasoning, answer;
  };
  // The reasoning is what stands before the first </think> and after the last <think> in front of
  // it; the answer is what follows the last </think>. In the fifth row that gives "\n\nb\n" and
  // "\n y". Newlines are then cut from both ends of the reasoning and from the front of the
  // answer, leaving "b" and " y". Spaces are kept, so in the last row the answer's leading space
  // also shields the newline behind it.
  const std::vector<Case> cases = {
      {std::nullopt, "<think>\nplan\n</think>\n\nanswer", "plan", "answer"},
      {"given", "<think>\nplan\n</think>\n\nanswer", "given", "<think>\nplan\n</think>\n\nanswer"},
      {"", "text", "", "text"},
      {std::nullopt, "no tags", "", "no tags"},
      {std::nullopt, "just reasoning</think>answer", "just reasoning", "answer"},
      {std::nullopt, "<think>a<think>\n\nb\n</think>x</think>\n y", "b", " y"},
      {std::nullopt, " <think> sp </think> \nz", " sp ", " \nz"},
  };
  for (const Case& c : cases) {
    ChatMessage m = msg("assistant", c.content);
    // A set field, even an empty one, is different from an absent one: when it holds text, the
    // content is returned whole with its tags.
    m.reasoning_content = c.reasoning_content;
    const auto [r, a] = split_reasoning(m, m.content);
    EXPECT_EQ(r, c.reasoning) << c.content;
    EXPECT_EQ(a, c.answer) << c.content;
  }
}

// ---- Json ----

TEST(JsonDialect, WorkedExample) {
  WeatherExchange x;
  // The system text comes first and the tools block follows in the same turn. As the reply has no
  // answer text, its call follows the think block directly. The tool's answer is wrapped in a user
  // turn.
  const std::string want =
      "<|im_start|>system\nBe brief.\n\n" + str(pt::json_tools_head) + "\n" + str(kTool) + str(pt::json_tools_foot) +
      "<|im_start|>user\nWeather in Paris?<|im_end|>\n<|im_start|>assistant\n<think>\nUse the tool.\n</think>\n\n"
      "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call><|im_end|>\n"
      "<|im_start|>user\n<tool_response>\nSunny\n</tool_response><|im_end|>\n<|im_start|>assistant\n";
  // The three switches at the end are thinking, keeping the reasoning of earlier replies, and
  // opening the next assistant turn.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::json(true, true), x.messages, x.tools, true, false, true), want);
}

TEST(JsonDialect, GenerationPromptAndSystem) {
  const std::vector<ChatMessage> hi = {msg("user", "Hi")};
  // The closed, empty think block tells a hybrid model to skip its reasoning. It needs both the
  // hybrid flag and thinking switched off; the next two checks each change one of these and lose
  // it.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::json(false, true), hi, {}, false, false, true),
            "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::json(false, true), hi, {}, true, false, true),
            "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::json(false, false), hi, {}, false, false, true),
            "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n");
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::json(false, false), {}, {}, false, false, true),
            "<|im_start|>assistant\n");
  // With no messages, no tools and no opener there is nothing to write, not even an empty system
  // turn.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::json(false, false), {}, {}, false, false, false), "");
  // Contents are never trimmed; a later system message is its own turn.
  const std::vector<ChatMessage> sys = {msg("system", " S "), msg("user", " U "), msg("system", "L"),
                                        msg("other", "dropped")};
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::json(false, false), sys, {}, false, false, false),
            "<|im_start|>system\n S <|im_end|>\n<|im_start|>user\n U <|im_end|>\n<|im_start|>system\nL<|im_end|>\n");
  // With tools, an empty first system message still adds its blank line.
  const std::vector<OrderedJson> tools = {parse(kTool)};
  const std::vector<ChatMessage> empty_sys = {msg("system", "")};
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::json(false, false), empty_sys, tools, false, false, false),
            "<|im_start|>system\n\n\n" + str(pt::json_tools_head) + "\n" + str(kTool) + str(pt::json_tools_foot));
}

// The first tool message of a run opens the user turn and the last one closes it. The real user
// message then starts a new turn.
TEST(JsonDialect, ToolResultsShareOneUserTurn) {
  const std::vector<ChatMessage> m = {msg("tool", "a"), msg("tool", "b"), msg("user", "u")};
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::json(false, false), m, {}, false, false, false),
            "<|im_start|>user\n<tool_response>\na\n</tool_response>\n<tool_response>\nb\n</tool_response>"
            "<|im_end|>\n<|im_start|>user\nu<|im_end|>\n");
}

TEST(JsonDialect, ReasoningOnlyAfterLastQuery) {
  // Just the last message varies. It decides whether "Q" or the final user message counts as the
  // last query, and so whether the reply between them shows its reasoning "r".
  const auto conv = [](std::string last_user) {
    return std::vector<ChatMessage>{msg("user", "Q"), with_reasoning(msg("assistant", "A"), "r"),
                                    msg("user", std::move(last_user))};
  };
  const ToolCallFormat f = ToolCallFormat::json(true, false);
  // A wrapped tool response is not a query: the reply stays in the exchange.
  EXPECT_EQ(render_chat_prompt(f, conv("<tool_response>x</tool_response>"), {}, true, false, false),
            "<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n<think>\nr\n</think>\n\nA<|im_end|>\n"
            "<|im_start|>user\n<tool_response>x</tool_response><|im_end|>\n");
  // 15 bytes are too short to be a wrapped response.
  EXPECT_EQ(render_chat_prompt(f, conv("<tool_response>"), {}, true, false, false),
            "<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\nA<|im_end|>\n"
            "<|im_start|>user\n<tool_response><|im_end|>\n");
  // Without the reasoning flag the content is written as it is.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::json(false, false),
                               std::vector<ChatMessage>{msg("user", "Q"), msg("assistant", "<think>r</think>A")}, {},
                               true, false, false),
            "<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n<think>r</think>A<|im_end|>\n");
}

TEST(JsonDialect, ToolCallsAfterAnswerAndNonObjectArguments) {
  // Arguments that are not an object are written as they are in this dialect. An answer is parted
  // from its first call by a newline, which is missing when the answer is empty, as in the worked
  // example.
  ChatMessage a = with_call(with_call(msg("assistant", "Let me check."), "f", R"({"x": [1, 2.5]})"), "g", "[1]");
  const std::vector<ChatMessage> m = {a};
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::json(false, false), m, {}, false, false, false),
            "<|im_start|>assistant\nLet me check.\n<tool_call>\n{\"name\": \"f\", \"arguments\": {\"x\": [1, 2.5]}}"
            "\n</tool_call>\n<tool_call>\n{\"name\": \"g\", \"arguments\": [1]}\n</tool_call><|im_end|>\n");
}

// ---- Xml ----

TEST(XmlDialect, WorkedExample) {
  WeatherExchange x;
  // Here the order is the reverse of Json's: tools and rules first, then the system text. Each
  // argument gets a parameter block of its own, and with thinking on the opener ends inside an
  // open think block.
  const std::string want =
      str(pt::xml_tools_head) + "\n" + str(kTool) + "\n</tools>" + str(pt::xml_tools_rules) +
      "\n\nBe brief.<|im_end|>\n<|im_start|>user\nWeather in Paris?<|im_end|>\n<|im_start|>assistant\n<think>\n"
      "Use the tool.\n</think>\n\n<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
      "</function>\n</tool_call><|im_end|>\n<|im_start|>user\n<tool_response>\nSunny\n</tool_response><|im_end|>\n"
      "<|im_start|>assistant\n<think>\n";
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::xml(), x.messages, x.tools, true, false, true), want);
}

TEST(XmlDialect, LaterQueryDropsThinkBlockUnlessPreserved) {
  WeatherExchange x;
  // This message is a new query, which puts the tool-calling reply before the last query. Its
  // reasoning is now dropped unless the caller asks to keep it.
  x.messages.push_back(msg("user", "Thanks"));
  const std::string reply_plain =
      "<|im_start|>assistant\n<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
      "</function>\n</tool_call><|im_end|>\n";
  const std::string reply_kept =
      "<|im_start|>assistant\n<think>\nUse the tool.\n</think>\n\n<tool_call>\n<function=get_weather>\n";
  const std::string plain = render_chat_prompt(ToolCallFormat::xml(), x.messages, x.tools, true, false, true);
  EXPECT_NE(plain.find(reply_plain), std::string::npos);
  // Searches for the reasoning itself, because the opener at the end also writes a <think> tag.
  EXPECT_EQ(plain.find("<think>\nUse the tool."), std::string::npos);
  EXPECT_TRUE(plain.ends_with("<|im_start|>user\nThanks<|im_end|>\n<|im_start|>assistant\n<think>\n"));
  const std::string kept = render_chat_prompt(ToolCallFormat::xml(), x.messages, x.tools, true, true, true);
  EXPECT_NE(kept.find(reply_kept), std::string::npos);
}

TEST(XmlDialect, SystemRunRolesAndTrimming) {
  // System messages at the start are trimmed and joined by a newline into a single turn.
  const std::vector<ChatMessage> run = {msg("system", "A "), msg("system", " B")};
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::xml(), run, {}, true, false, false),
            "<|im_start|>system\nA\nB<|im_end|>\n");
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::xml(), {}, {}, true, false, true), "<|im_start|>assistant\n<think>\n");
  // With thinking off the opener closes the think block at once, so the model goes straight to its
  // answer.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::xml(), {}, {}, false, false, true),
            "<|im_start|>assistant\n<think>\n\n</think>\n\n");
  // A tool message that opens the conversation gets no user line; later
  // system-like roles become system turns; contents are trimmed.
  const std::vector<ChatMessage> m = {msg("tool", " r1 "), msg("tool", "r2"), msg("user", "\n q \n"),
                                      msg("developer", " d "), msg("system", "late")};
  // The leading newline belongs to the tool response, not to the missing user line: each response
  // starts with one. The last response of the run still writes <|im_end|>.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::xml(), m, {}, true, false, false),
            "\n<tool_response>\nr1\n</tool_response>\n<tool_response>\nr2\n</tool_response><|im_end|>\n"
            "<|im_start|>user\nq<|im_end|>\n<|im_start|>system\nd<|im_end|>\n<|im_start|>system\nlate<|im_end|>\n");
}

// String values are written raw, with their line breaks. True, False and null take their Python
// spelling, and objects and lists are written as JSON. Arguments that are not an object give a
// function without parameters.
TEST(XmlDialect, ToolCallParametersAndSeparators) {
  ChatMessage a = msg("assistant", "  Checking.  ");
  a = with_call(std::move(a), "f", R"({"s": "two\nlines", "n": 3, "b": true, "z": null, "o": {"k": [1]}})");
  a = with_call(std::move(a), "g", "[1, 2]");
  const std::vector<ChatMessage> m = {msg("user", "q"), a};
  // The reply follows the last query, so it gets a think block even without reasoning. A blank
  // line parts the answer from the first call, while later calls follow after a single newline.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::xml(), m, {}, false, false, false),
            "<|im_start|>user\nq<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nChecking.\n\n"
            "<tool_call>\n<function=f>\n<parameter=s>\ntwo\nlines\n</parameter>\n<parameter=n>\n3\n</parameter>\n"
            "<parameter=b>\nTrue\n</parameter>\n<parameter=z>\nNone\n</parameter>\n<parameter=o>\n{\"k\": [1]}\n"
            "</parameter>\n</function>\n</tool_call>\n<tool_call>\n<function=g>\n</function>\n</tool_call><|im_end|>\n");
}

TEST(PrefillPrompt, ContinuesTheLastReply) {
  // The last reply is unfinished. Its end mark must be left out, or the model would see a closed
  // turn instead of text to continue.
  const std::vector<ChatMessage> m = {msg("user", "Hi"), msg("assistant", "Hel")};
  auto plain = render_prefill_prompt(ToolCallFormat::json(false, false), m, {}, true, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\nHel");
  // The reasoning flag puts an empty think block in front of the partial answer, because the reply
  // comes after the last query.
  auto reasoning = render_prefill_prompt(ToolCallFormat::json(true, false), m, {}, true, false);
  ASSERT_TRUE(reasoning);
  EXPECT_EQ(*reasoning, "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nHel");
  // With thinking off this dialect marks the end of reasoning with a bare </think> before the
  // answer.
  auto ds = render_prefill_prompt(ToolCallFormat::ds(), m, {}, false, false);
  ASSERT_TRUE(ds);
  EXPECT_EQ(*ds, "<｜begin▁of▁sentence｜><｜User｜>Hi<｜Assistant｜></think>Hel");
  auto flint = render_prefill_prompt(ToolCallFormat::flint(), m, {}, false, false);
  ASSERT_TRUE(flint);
  EXPECT_EQ(*flint, "<|user|>Hi<|assistant|>Hel");

  const std::vector<ChatMessage> call = {msg("user", "Hi"), with_call(msg("assistant", "x"), "f", "{}")};
  // A reply that already calls a tool cannot be continued as text, so it is refused. So are a
  // conversation that ends with the user and an empty one.
  EXPECT_FALSE(render_prefill_prompt(ToolCallFormat::json(false, false), call, {}, true, false));
  const std::vector<ChatMessage> user_last = {msg("user", "Hi")};
  EXPECT_FALSE(render_prefill_prompt(ToolCallFormat::xml(), user_last, {}, true, false));
  EXPECT_FALSE(render_prefill_prompt(ToolCallFormat::xml(), {}, {}, true, false));
}

// ---- Ds ----

constexpr std::string_view kBos = "<｜begin▁of▁sentence｜>";

TEST(DsDialect, ThinkingSwitchAndEarlierReplies) {
  const std::vector<ChatMessage> hi = {msg("user", "Hi")};
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::ds(), hi, {}, false, false, true),
            "<｜begin▁of▁sentence｜><｜User｜>Hi<｜Assistant｜></think>");
  // The effort text needs a system turn, so thinking opens one even though the conversation has no
  // system message.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::ds(), hi, {}, true, false, true),
            "<｜begin▁of▁sentence｜><｜System｜>" + str(pt::ds_effort) + "<｜User｜>Hi<｜Assistant｜><think>");

  const std::vector<ChatMessage> m = {msg("user", "Hi"), msg("assistant", "<think>a</think>Hello"),
                                      msg("user", "More")};
  const std::string head = "<｜begin▁of▁sentence｜><｜System｜>" + str(pt::ds_effort) + "<｜User｜>Hi<｜Assistant｜>";
  // The reply before the last query loses its reasoning "a" but keeps the closing tag. The next
  // check asks to keep earlier reasoning and gets the whole block back.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::ds(), m, {}, true, false, true),
            head + "</think>Hello<｜end▁of▁sentence｜><｜User｜>More<｜Assistant｜><think>");
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::ds(), m, {}, true, true, true),
            head + "<think>a</think>Hello<｜end▁of▁sentence｜><｜User｜>More<｜Assistant｜><think>");
  // An empty conversation gives the start mark alone: thinking and the opener add nothing without
  // a message.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::ds(), {}, {}, true, false, true), kBos);
}

TEST(DsDialect, WorkedExample) {
  WeatherExchange x;
  const std::string tail =
      "<｜User｜>Weather in Paris?<｜Assistant｜><think>Use the tool.</think>\n\n<｜DSML｜ calls>\n"
      "<｜DSML｜ invoke name=\"get_weather\">\n<｜DSML｜ parameter name=\"city\" string=\"true\">Paris"
      "</｜DSML｜ parameter>\n</｜DSML｜ invoke>\n</｜DSML｜ calls><｜end▁of▁sentence｜>"
      "<｜User｜><tool_result>Sunny</tool_result><｜Assistant｜><think>";
  // The system turn holds the effort text, the system message, the rules and the schemas, in that
  // order. A schema is just the tool's inner "function" object, without the wrapper that Json and
  // Xml write.
  const std::string want = "<｜begin▁of▁sentence｜><｜System｜>" + str(pt::ds_effort) + "Be brief.\n\n" +
                           str(pt::ds_tools_rules) + "{\"name\": \"get_weather\"}" + str(pt::ds_schemas_closing) +
                           tail;
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::ds(), x.messages, x.tools, true, false, true), want);

  // Thinking off takes out the effort text and the reply's reasoning, and both assistant turns
  // then begin with </think>. The call and its result stay the same.
  const std::string off =
      "<｜begin▁of▁sentence｜><｜System｜>Be brief.\n\n" + str(pt::ds_tools_rules) + "{\"name\": \"get_weather\"}" +
      str(pt::ds_schemas_closing) +
      "<｜User｜>Weather in Paris?<｜Assistant｜></think>\n\n<｜DSML｜ calls>\n"
      "<｜DSML｜ invoke name=\"get_weather\">\n<｜DSML｜ parameter name=\"city\" string=\"true\">Paris"
      "</｜DSML｜ parameter>\n</｜DSML｜ invoke>\n</｜DSML｜ calls><｜end▁of▁sentence｜>"
      "<｜User｜><tool_result>Sunny</tool_result><｜Assistant｜></think>";
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::ds(), x.messages, x.tools, false, false, true), off);
}

TEST(DsDialect, ToolsWithoutSystemAndToolResults) {
  // The second tool has no "function" member, so its schema line reads null instead of being left
  // out.
  const std::vector<OrderedJson> tools = {parse(kTool), parse("[1]")};
  // Tool results and the user text after them share one user turn, with a blank line between the
  // parts.
  const std::vector<ChatMessage> m = {msg("tool", "a"), msg("tool", "b"), msg("user", "c")};
  const std::string schemas = "{\"name\": \"get_weather\"}\nnull";
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::ds(), m, tools, false, false, true),
            "<｜begin▁of▁sentence｜><｜System｜>\n\n" + str(pt::ds_tools_rules) + schemas +
                str(pt::ds_schemas_closing) +
                "<｜User｜><tool_result>a</tool_result>\n\n<tool_result>b</tool_result>\n\nc<｜Assistant｜></think>");
  // Compares the first 100 bytes. The two marks take 43 of them, as their special characters use
  // three bytes each, and the other 57 are the start of the effort text.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::ds(), m, tools, true, false, true).substr(0, 100),
            ("<｜begin▁of▁sentence｜><｜System｜>" + str(pt::ds_effort) + "\n\n" + str(pt::ds_tools_rules)).substr(0, 100));
}

TEST(DsDialect, ParameterLinesAndSystemTurns) {
  // The number 3 and the string "3" print alike, so the string attribute is what tells them apart:
  // false for the number and true for the text.
  ChatMessage a = with_call(msg("assistant", "ok"), "f", R"({"n": 3, "s": "3", "o": {"k": "v"}})");
  // A call without arguments still writes its empty parameter section, which shows as a blank line
  // between the invoke tags.
  a = with_call(std::move(a), "g", "{}");
  // A system message after the start becomes a turn of its own, and the assistant opener still
  // follows it. The message with the unknown role leaves no trace.
  const std::vector<ChatMessage> m = {msg("system", "S"), msg("user", "u"), a, msg("system", "S2"),
                                      msg("odd", "dropped")};
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::ds(), m, {}, false, false, true),
            "<｜begin▁of▁sentence｜><｜System｜>S<｜User｜>u<｜Assistant｜></think>ok\n\n<｜DSML｜ calls>\n"
            "<｜DSML｜ invoke name=\"f\">\n<｜DSML｜ parameter name=\"n\" string=\"false\">3</｜DSML｜ parameter>\n"
            "<｜DSML｜ parameter name=\"s\" string=\"true\">3</｜DSML｜ parameter>\n"
            "<｜DSML｜ parameter name=\"o\" string=\"false\">{\"k\": \"v\"}</｜DSML｜ parameter>\n</｜DSML｜ invoke>\n"
            "<｜DSML｜ invoke name=\"g\">\n\n</｜DSML｜ invoke>\n</｜DSML｜ calls><｜end▁of▁sentence｜>"
            "<｜System｜>S2<｜Assistant｜></think>");
  // A lone leading system turn gets no opener.
  const std::vector<ChatMessage> sys = {msg("system", "S")};
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::ds(), sys, {}, false, false, true),
            "<｜begin▁of▁sentence｜><｜System｜>S");
}

// ---- Flint ----

TEST(FlintDialect, WorkedExample) {
  WeatherExchange x;
  // The tools block is a second system turn after the system message. The tools follow its heading
  // directly, with no newline as in Json. A call names its function first and then lists its
  // arguments as key and value pairs.
  const std::string want =
      "<|system|>Be brief.<|system|>\n" + str(pt::json_tools_head) + str(kTool) + str(pt::flint_tools_foot) +
      "<|user|>Weather in Paris?<|assistant|> thinkingUse the tool.</think><tool_call>get_weather<arg_key>city"
      "</arg_key><arg_value>Paris</arg_value></tool_call><|observation|><tool_response>Sunny</tool_response>"
      "<|assistant|>";
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::flint(), x.messages, x.tools, true, false, true), want);
  // The thinking switches do not change the dialect.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::flint(), x.messages, x.tools, false, true, true), want);
}

TEST(FlintDialect, ConversationsAndToolsBlockPlacement) {
  const std::vector<ChatMessage> m = {msg("user", "Hi"), msg("assistant", "<think>a</think>Hello"),
                                      msg("user", "More")};
  // The earlier reply keeps its reasoning although a later query follows and keeping it was not
  // asked for. Ds drops it in the same conversation.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::flint(), m, {}, true, false, true),
            "<|user|>Hi<|assistant|> thinkinga</think>Hello<|user|>More<|assistant|>");

  const std::vector<OrderedJson> tools = {parse(kTool), parse(R"({"b": 1})")};
  const std::string block =
      "<|system|>\n" + str(pt::json_tools_head) + str(kTool) + "{\"b\": 1}" + str(pt::flint_tools_foot);
  const std::vector<ChatMessage> sys_only = {msg("system", "S <|user|>")};
  // Turn marks inside the system text are escaped, so they cannot be read as the start of a turn.
  // The tools block waits until the leading system message has been written.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::flint(), sys_only, tools, false, false, false),
            "<|system|>S &lt;|user|&gt;" + block);
  // With no message to wait for, the tools block is still written, ahead of the opener.
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::flint(), {}, tools, false, false, true), block + "<|assistant|>");
  // An unknown role releases the block and writes nothing itself.
  const std::vector<ChatMessage> odd = {msg("odd", "x"), msg("developer", "d thinking"),
                                        with_call(msg("assistant", "<|user|>"), "f", R"({"n": 1, "s": "t"})")};
  EXPECT_EQ(render_chat_prompt(ToolCallFormat::flint(), odd, tools, false, false, false),
            block + "<|developer|>d<|assistant|><|user|><tool_call>f<arg_key>n</arg_key><arg_value>1</arg_value>"
                    "<arg_key>s</arg_key><arg_value>t</arg_value></tool_call>");
}

TEST(FlintDialect, CleanText) {
  // The word is removed together with the space before it, which leaves a single space between
  // "was" and "of".
  EXPECT_EQ(flint_clean_text("I was thinking of <|user|>"), "I was of &lt;|user|&gt;");
  EXPECT_EQ(flint_clean_text("a</think>b"), "ab");
  // The length is passed because the literal would otherwise end at its zero byte.
  EXPECT_EQ(flint_clean_text(std::string("a\0b", 3)), "ab");
  // Zero bytes are removed before the search for " thinking". The two halves join up first and are
  // then removed together, leaving nothing.
  EXPECT_EQ(flint_clean_text(std::string(" think\0ing", 10)), "");
  EXPECT_EQ(flint_clean_text("<|begin_of_text|><|end_of_text|><|system|><|developer|><|assistant|><|observation|>"),
            "&lt;|begin_of_text|&gt;&lt;|end_of_text|&gt;&lt;|system|&gt;&lt;|developer|&gt;&lt;|assistant|&gt;"
            "&lt;|observation|&gt;");
  // Marks that are not on the list pass unchanged. The search for " thinking" does not look for a
  // word's end, so "thinkingly" leaves "ly".
  EXPECT_EQ(flint_clean_text("<|other|> thinkingly"), "<|other|>ly");
}

}  // namespace
}  // namespace torvex
