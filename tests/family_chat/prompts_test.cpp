// The family prompt formats, byte for byte, one table per family.
#include "family_chat/family_chat.hpp"

#include <gtest/gtest.h>

#include "family_tests.hpp"

namespace torvex {
namespace {

using namespace family_test;

// A row for the renderers that need no setting per row, used by the Glm and Inkling2 tests. The
// other tests declare a local struct that adds their switches. Rows are brace-initialized by
// position, so reordering or inserting a member changes the meaning of the values in the tables.
struct Case {
  std::string name;
  std::vector<ChatMessage> messages;
  std::vector<OrderedJson> tools;
  // The whole prompt, compared as one string. A space or newline that moves in the renderer fails
  // the row, which is the point, since these formats are fixed to the byte.
  std::string expected;
};

// ---- glm5-next ------------------------------------------------------------------

const std::string kGlmHead = "[gMASK]<sop><|system|>Reasoning Effort: Max";
// Stops right after the opening tools tag, without a newline, because each listed tool brings the
// newline in front of itself. The rows therefore append a newline and the tool text.
const std::string kGlmTools =
    "<|system|>\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided "
    "with function signatures within <tools></tools> XML tags:\n<tools>";
// The braces are literal prompt text and nothing fills them in. The leading newline ends the last
// tool's line, and there is none at the end, because the next role marker follows directly.
const std::string kGlmToolsEnd =
    "\n</tools>\n\nFor each function call, output the function name and arguments within the following XML "
    "format:\n<tool_call>{function-name}<arg_key>{arg-key-1}</arg_key><arg_value>{arg-value-1}</arg_value>"
    "<arg_key>{arg-key-2}</arg_key><arg_value>{arg-value-2}</arg_value>...</tool_call>";

// Each expected prompt ends with an assistant marker and an opening think tag, even where the
// conversation already ends in an assistant message. Past assistant turns carry a think pair too,
// left empty when the message has no reasoning.
TEST(FamilyPrompts, Glm) {
  // The reasoning rows fix how content is split. "a", think tags around "b", then "c" gives
  // reasoning b and answer c, and the leading a is lost. With reasoning_content set to x, the
  // content is no longer split and keeps its tags. A closing tag alone makes the text before it
  // the reasoning, so " ans " with its newlines comes out as "ans". In the argument row the string
  // value is written bare as x y, while the number and the object appear as JSON text.
  const std::vector<Case> cases = {
      {"empty", {}, {}, kGlmHead + "<|assistant|><think>"},
      {"worked example", worked_conversation(), worked_tools(),
       kGlmHead + kGlmTools + "\n" + std::string(kF) + kGlmToolsEnd +
           "<|system|>S<|user|>U<|assistant|><think>R</think><tool_call>W<arg_key>city</arg_key><arg_value>Paris"
           "</arg_value></tool_call><|observation|><tool_response>Q</tool_response><|assistant|><think>"},
      {"a run of tool results shares one observation",
       {msg("user", "U"), msg("tool", "a"), msg("tool", "b"), msg("tool", "c")},
       {},
       kGlmHead + "<|user|>U<|observation|><tool_response>a</tool_response><tool_response>b</tool_response>"
                  "<tool_response>c</tool_response><|assistant|><think>"},
      {"a tool without a function member is null", {}, {json(R"({"type": "function"})")},
       kGlmHead + kGlmTools + "\nnull" + kGlmToolsEnd + "<|assistant|><think>"},
      {"think tags in the content", {msg("assistant", "a<think>b</think>c")}, {},
       kGlmHead + "<|assistant|><think>b</think>c<|assistant|><think>"},
      {"reasoning_content wins over think tags", {reasoned("a<think>b</think>c", "x")}, {},
       kGlmHead + "<|assistant|><think>x</think>a<think>b</think>c<|assistant|><think>"},
      {"a closing tag alone, the answer trimmed", {msg("assistant", "plan</think> \n ans \n")}, {},
       kGlmHead + "<|assistant|><think>plan</think>ans<|assistant|><think>"},
      {"other roles are system turns", {msg("developer", "D")}, {},
       kGlmHead + "<|system|>D<|assistant|><think>"},
      {"argument texts", {calling("", {{"f", R"({"n": 3, "s": "x y", "o": {"k": [1, 2]}})"}})}, {},
       kGlmHead + "<|assistant|><think></think><tool_call>f<arg_key>n</arg_key><arg_value>3</arg_value><arg_key>s"
                  "</arg_key><arg_value>x y</arg_value><arg_key>o</arg_key><arg_value>{\"k\": [1, 2]}</arg_value>"
                  "</tool_call><|assistant|><think>"},
  };
  // The row name is streamed into the failure message, as the loop would otherwise not tell which
  // row broke. EXPECT lets the remaining rows run after a failure.
  for (const Case& c : cases) EXPECT_EQ(glm_render_prompt(c.messages, c.tools), c.expected) << c.name;
}

// ---- gemma4 ---------------------------------------------------------------------

TEST(FamilyPrompts, Gemma4) {
  // This renderer takes plain role and text pairs instead of ChatMessage, so a row has no calls,
  // tools or separate reasoning. In the worked example the assistant turn is therefore empty and
  // the tool result is a turn under its own role.
  struct G {
    std::string name;
    std::vector<RoleText> turns;
    // When on, the think marker must stand at the head of the opening system turn, and such a turn
    // is made if the conversation has none. When off, the marker is absent and the prompt ends
    // with an empty thought channel after the model header.
    bool thinking;
    std::string expected;
  };
  // Texts are trimmed, so " a " becomes "a", and the assistant role is written as model. Thought
  // channels are cut out of model turns only: "a", a channel holding x, then "b" gives "ab", while
  // the same markup in a user turn stays. A developer message in first place opens the system
  // turn, but a system message after a user message remains an ordinary turn where it stands.
  const std::vector<G> cases = {
      {"empty, thinking off", {}, false, "<|turn>model\n<|channel>thought\n<channel|>"},
      {"empty, thinking on", {}, true, "<|turn>system\n<|think|>\n<turn|>\n<|turn>model\n"},
      {"worked example",
       {{"system", "S"}, {"user", "U"}, {"assistant", ""}, {"tool", "Q"}},
       true,
       "<|turn>system\n<|think|>\nS<turn|>\n<|turn>user\nU<turn|>\n<|turn>model\n<turn|>\n<|turn>tool\nQ<turn|>\n"
       "<|turn>model\n"},
      {"thought channels dropped from model turns",
       {{"user", "hi"}, {"assistant", "<|channel>thought\nplan<channel|>answer"}, {"model", "a<|channel>x<channel|>b"}},
       false,
       "<|turn>user\nhi<turn|>\n<|turn>model\nanswer<turn|>\n<|turn>model\nab<turn|>\n<|turn>model\n<|channel>"
       "thought\n<channel|>"},
      {"channels stay in other turns", {{"user", "<|channel>x<channel|>y"}}, false,
       "<|turn>user\n<|channel>x<channel|>y<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      {"a later system turn is an ordinary turn", {{"user", " a "}, {"system", "b"}}, false,
       "<|turn>user\na<turn|>\n<|turn>system\nb<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      {"developer first opens a system turn", {{"developer", "  D \n"}}, false,
       "<|turn>system\nD<turn|>\n<|turn>model\n<|channel>thought\n<channel|>"},
      {"image markers pass", {{"user", "<image>what?"}}, true,
       "<|turn>system\n<|think|>\n<turn|>\n<|turn>user\n<image>what?<turn|>\n<|turn>model\n"},
  };
  for (const G& c : cases) EXPECT_EQ(gemma4_render_prompt(c.turns, c.thinking), c.expected) << c.name;
}

// ---- hy_v4_flash -----------------------------------------------------------------

const std::string kHyStart = "<｜hy_start:opensource｜>";
// The bars in these markers are full-width characters, not the ASCII bar used by the other chat
// markers in this file. Retyping one in ASCII looks almost the same and breaks the comparison.
const std::string kHyMid = "<｜hy_middle:opensource｜>";
// Closes a finished turn. When the last message is from the assistant, the expected prompt stops
// at this marker and no new assistant header follows, unlike in the GLM and Raon tables.
const std::string kHyEnd = "<｜hy_end:opensource｜>";
// The effort text sits at the very end of the system turn, after the system text and any tools,
// with no newline before it. That turn is written even for an empty conversation, because the
// effort has to be stated somewhere.
const std::string kHyHigh = "<｜reasoning_mode:opensource｜>reasoning_effort:high";
// The thinking-off counterpart, in the same place. It goes with an empty think pair after the
// assistant header, where thinking on leaves an opening tag.
const std::string kHyOff = "<｜reasoning_mode:opensource｜>reasoning_effort:no_think";

// Builds a turn's header, so hy("user") + "a" + kHyEnd is one complete user turn. The role is
// copied into a std::string first because operator+ does not join a std::string and a string_view
// in C++17. The result is a std::string, so literals can be appended to it.
std::string hy(std::string_view role) { return kHyStart + std::string(role) + kHyMid; }

// Expects the tool texts already joined by newlines and adds only the newline before the first and
// after the last. It puts no blank line at its end: a row with system text adds that separation
// itself, and a row without goes straight on to the effort text.
std::string hy_tools(std::string_view joined) {
  return "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with "
         "function signatures within <tools></tools> XML tags:\n<tools>\n" +
         std::string(joined) +
         "\n</tools>\n\nFor function call returns, you should first print <tool_calls:opensource>\nFor each function "
         "call, you should return object like:\n<tool_call:opensource>{function-name}<arg_key:opensource>"
         "{arg-key-1}</arg_key:opensource><arg_value:opensource>{arg-value-1}</arg_value:opensource>"
         "<arg_key:opensource>{arg-key-2}</arg_key:opensource><arg_value:opensource>{arg-value-2}"
         "</arg_value:opensource>...</tool_call:opensource>\nAt the end of function call returns, you should print "
         "</tool_calls:opensource>";
}

// Covers the choice of which past reasoning is repeated, which here depends on the thinking
// switch, the preserve option and whether tools are offered.
TEST(FamilyPrompts, Hy4) {
  struct H {
    std::string name;
    std::vector<ChatMessage> messages;
    std::vector<OrderedJson> tools;
    bool thinking;
    // An unset value is a state of its own, not a no. It leaves the decision to the tools: with
    // tools offered all reasoning is kept, without them the reasoning before the last user message
    // is dropped.
    std::optional<bool> preserve;
    std::string expected;
  };
  // One exchange before the last user message and one from it on, with different reasoning texts,
  // so the output shows which of the two survived. Three rows render this same conversation under
  // different settings.
  const std::vector<ChatMessage> two_turns = {msg("user", "a"), reasoned("x", "r1"), msg("user", "b"),
                                              reasoned("y", "r2")};
  // The turns as they look when both r1 and r2 are kept. Two rows reach this by different routes,
  // offered tools and an explicit preserve, and share the text so that they can differ only in
  // their system turn.
  const std::string calls_tail = hy("user") + "a" + kHyEnd + hy("assistant") +
                                 "<think:opensource>r1</think:opensource>x" + kHyEnd + hy("user") + "b" + kHyEnd +
                                 hy("assistant") + "<think:opensource>r2</think:opensource>y" + kHyEnd;
  // Dropped reasoning leaves an empty think pair behind rather than nothing, as for "x" in the row
  // with preserve unset and no tools. Thinking off outranks preserve: with preserve true, the
  // reasoning "r" still disappears. Contents are not trimmed, so " S " and " u " keep their
  // spaces. The blank line between tools and system text is written only when there is text, as
  // the row with an empty system message shows.
  const std::vector<H> cases = {
      {"empty, thinking on", {}, {}, true, std::nullopt,
       hy("system") + kHyHigh + kHyEnd + hy("assistant") + "<think:opensource>"},
      {"empty, thinking off", {}, {}, false, std::nullopt,
       hy("system") + kHyOff + kHyEnd + hy("assistant") + "<think:opensource></think:opensource>"},
      {"worked example", worked_conversation(), worked_tools(), true, std::nullopt,
       hy("system") + hy_tools(kF) + "\n\nS" + kHyHigh + kHyEnd + hy("user") + "U" + kHyEnd + hy("assistant") +
           "<think:opensource>R</think:opensource><tool_calls:opensource><tool_call:opensource>W<arg_key:opensource>"
           "city</arg_key:opensource><arg_value:opensource>Paris</arg_value:opensource></tool_call:opensource>"
           "</tool_calls:opensource>" +
           kHyEnd + hy("tool") + "<tool_response:opensource>Q</tool_response:opensource>" + kHyEnd + hy("assistant") +
           "<think:opensource>"},
      {"reasoning before the last user dropped (unset, no tools)", two_turns, {}, true, std::nullopt,
       hy("system") + kHyHigh + kHyEnd + hy("user") + "a" + kHyEnd + hy("assistant") +
           "<think:opensource></think:opensource>x" + kHyEnd + hy("user") + "b" + kHyEnd + hy("assistant") +
           "<think:opensource>r2</think:opensource>y" + kHyEnd},
      {"kept everywhere with tools offered", two_turns, worked_tools(), true, std::nullopt,
       hy("system") + hy_tools(kF) + kHyHigh + kHyEnd + calls_tail},
      {"kept everywhere when asked to preserve", two_turns, {}, true, true,
       hy("system") + kHyHigh + kHyEnd + calls_tail},
      {"thinking off drops all reasoning",
       {msg("user", "a"), reasoned("x", "r")},
       {},
       false,
       true,
       hy("system") + kHyOff + kHyEnd + hy("user") + "a" + kHyEnd + hy("assistant") +
           "<think:opensource></think:opensource>x" + kHyEnd},
      {"a run of tool results is one turn; contents untrimmed",
       {msg("system", " S "), msg("user", " u "), msg("tool", "q1"), msg("tool", "q2")},
       {},
       true,
       std::nullopt,
       hy("system") + " S " + kHyHigh + kHyEnd + hy("user") + " u " + kHyEnd + hy("tool") +
           "<tool_response:opensource>q1</tool_response:opensource><tool_response:opensource>q2"
           "</tool_response:opensource>" +
           kHyEnd + hy("assistant") + "<think:opensource>"},
      {"a system message with tools and empty content", {msg("system", "")}, worked_tools(), false, std::nullopt,
       hy("system") + hy_tools(kF) + kHyOff + kHyEnd + hy("assistant") + "<think:opensource></think:opensource>"},
  };
  for (const H& c : cases)
    EXPECT_EQ(hy4_render_prompt(c.messages, c.tools, c.thinking, c.preserve), c.expected) << c.name;
  // One object with a function member and one array that cannot have such a member, to show that
  // the second is listed as null instead of being skipped or raising an error.
  const std::vector<OrderedJson> two = {json(R"({"function": {"a": 1}})"), json("[1]")};
  // Tests the tools block apart from a whole prompt. The tools are joined by one newline, and the
  // member is written with a space after the colon, so a compact JSON dump would fail here.
  EXPECT_EQ(hy4_tools_block(two), hy_tools("{\"a\": 1}\nnull"));
}

// ---- raon1 ----------------------------------------------------------------------

const std::string kRaonRules =
    "\n</tools>\n\nIf you choose to call a function ONLY reply in the following format with NO suffix:\n\n"
    "<tool_call>\n<function=example_function_name>\n<parameter=example_parameter_1>\nvalue_1\n</parameter>\n"
    "<parameter=example_parameter_2>\nThis is the value for the second parameter\nthat can span\nmultiple lines\n"
    "</parameter>\n</function>\n</tool_call>\n\n<IMPORTANT>\nReminder:\n- Function calls MUST follow the specified "
    "format: an inner <function=...></function> block must be nested within <tool_call></tool_call> XML tags\n- "
    "Required parameters MUST be specified\n- You may provide optional reasoning for your function call in natural "
    "language BEFORE the function call, but NOT after\n- If there is no function call available, answer the "
    "question like normal with your current knowledge and do not tell the user about function calls\n</IMPORTANT>";
// Contains the system header itself, because with tools the list comes first in the system turn
// and the system text only follows the rules, after a blank line. The newline before each tool is
// again left to the rows.
const std::string kRaonToolsHead = "<|im_start|>system\n# Tools\n\nYou have access to the following functions:\n\n<tools>";

// Like the GLM table, this one expects a fresh assistant header at the end of each prompt, even
// right after an assistant message.
TEST(FamilyPrompts, Raon) {
  // Checks the long literal before any row uses it. An accidental edit to it is then reported as a
  // wrong length and ends the test, instead of showing up as long differences in the rows with
  // tools. The u suffix keeps the comparison with size() unsigned on both sides.
  ASSERT_EQ(kRaonRules.size(), 826u);
  struct R {
    std::string name;
    std::vector<ChatMessage> messages;
    std::vector<OrderedJson> tools;
    // Decides whether the block at the end of the prompt is left open or written as an empty pair.
    // It does not remove past reasoning: the row with thinking and preserve both false still
    // prints r2.
    bool thinking;
    // Set to false, it hides reasoning in assistant turns before the last query and keeps it
    // after. Hidden reasoning becomes an empty think pair, not a missing one.
    std::optional<bool> preserve;
    std::string expected;
  };
  // The last query is the last user message that is not a wrapped tool result. In the wrapped row
  // the third message is only such a result, so the query remains "q" and both r1 and r2 are
  // shown; counted as a query, it would have hidden r1. A closing tag without an opening one is
  // ordinary text here, so "a</think>b" passes unchanged. A blank system message adds nothing
  // after the rules, the role "other" is skipped, and a later system message is trimmed and kept.
  const std::vector<R> cases = {
      {"empty, thinking on", {}, {}, true, std::nullopt, "<|im_start|>assistant\n<think>\n"},
      {"empty, thinking off", {}, {}, false, std::nullopt, "<|im_start|>assistant\n<think></think>\n\n"},
      {"worked example", worked_conversation(), worked_tools(), true, std::nullopt,
       kRaonToolsHead + "\n" + std::string(kT) + kRaonRules +
           "\n\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think>\nR\n</think>\n\n"
           "<tool_call>\n<function=W>\n<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call><|im_end|>\n"
           "<|im_start|>user\n<tool_response>\nQ\n</tool_response><|im_end|>\n<|im_start|>assistant\n<think>\n"},
      {"preserve no: reasoning before the last query hidden",
       {msg("user", "a"), reasoned("x", "r1"), msg("user", "b"), reasoned("y", " r2 ")},
       {},
       false,
       false,
       "<|im_start|>user\na<|im_end|>\n<|im_start|>assistant\n<think></think>\n\nx<|im_end|>\n<|im_start|>user\n"
       "b<|im_end|>\n<|im_start|>assistant\n<think>\nr2\n</think>\n\ny<|im_end|>\n<|im_start|>assistant\n"
       "<think></think>\n\n"},
      {"a wrapped tool result is no query",
       {msg("user", "q"), reasoned("x", "r1"), msg("user", " <tool_response>\nres\n</tool_response>\n"),
        reasoned("y", "r2")},
       {},
       true,
       false,
       "<|im_start|>user\nq<|im_end|>\n<|im_start|>assistant\n<think>\nr1\n</think>\n\nx<|im_end|>\n<|im_start|>user\n"
       "<tool_response>\nres\n</tool_response><|im_end|>\n<|im_start|>assistant\n<think>\nr2\n</think>\n\ny<|im_end|>\n"
       "<|im_start|>assistant\n<think>\n"},
      {"think block in the content",
       {msg("assistant", "<think>\nplan\n</think>\n\nanswer"), msg("assistant", "a</think>b")},
       {},
       true,
       std::nullopt,
       "<|im_start|>assistant\n<think>\nplan\n</think>\n\nanswer<|im_end|>\n<|im_start|>assistant\n<think></think>\n\n"
       "a</think>b<|im_end|>\n<|im_start|>assistant\n<think>\n"},
      {"odd roles and the first system message in the loop write nothing",
       {msg("system", "  "), msg("other", "o"), msg("system", " later ")},
       worked_tools(),
       true,
       std::nullopt,
       kRaonToolsHead + "\n" + std::string(kT) + kRaonRules +
           "<|im_end|>\n<|im_start|>system\nlater<|im_end|>\n<|im_start|>assistant\n<think>\n"},
      {"a system message without tools", {msg("system", " S ")}, {}, true, std::nullopt,
       "<|im_start|>system\nS<|im_end|>\n<|im_start|>assistant\n<think>\n"},
      {"three tool results form one user turn",
       {msg("tool", "a"), msg("tool", " b "), msg("tool", "c")},
       {},
       true,
       std::nullopt,
       "<|im_start|>user\n<tool_response>\na\n</tool_response>\n<tool_response>\nb\n</tool_response>\n<tool_response>\n"
       "c\n</tool_response><|im_end|>\n<|im_start|>assistant\n<think>\n"},
      {"call separators after text",
       {calling("text", {{"f", R"({"n": 1})"}, {"g", "{}"}})},
       {},
       true,
       std::nullopt,
       "<|im_start|>assistant\n<think></think>\n\ntext\n\n<tool_call>\n<function=f>\n<parameter=n>\n1\n</parameter>\n"
       "</function>\n</tool_call>\n<tool_call>\n<function=g>\n</function>\n</tool_call><|im_end|>\n"
       "<|im_start|>assistant\n<think>\n"},
  };
  for (const R& c : cases)
    EXPECT_EQ(raon_render_prompt(c.messages, c.tools, c.thinking, c.preserve), c.expected) << c.name;
}

// ---- zuzuzur1 -------------------------------------------------------------------

const std::string kKoHigh =
    "Reasoning effort is set to high. Think carefully through the task in the user's language, validate key "
    "assumptions, consider plausible alternatives, and prioritize correctness and clarity.";
// Expected for two settings, "minimal" and "low", so there is no separate sentence for minimal.
const std::string kKoLow =
    "Reasoning effort is set to low. Think briefly through only the essential steps in the user's language, then "
    "proceed directly to the answer.";
const std::string kKoMedium =
    "Reasoning effort is set to medium. Think through the task methodically in the user's language, check key "
    "assumptions, and provide a well-supported answer.";
// Only this setting prefills an empty think block after the assistant header. The other settings
// end at the bare header, with no think tag at all.
const std::string kKoNone = "Reasoning is disabled. Proceed straight to answering according to the user's instructions.";
// Opens with a blank line because the tools follow the effort sentence inside the same system
// turn. The order there is system text, effort heading and sentence, then tools.
const std::string kKoTools =
    "\n\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with "
    "function signatures within <tools></tools> XML tags:\n<tools>";
// Asks for calls as JSON objects, and past calls are rendered in that same shape, one object
// between tool_call tags on lines of their own.
const std::string kKoToolsEnd =
    "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
    "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n"
    "</tool_call>";

TEST(FamilyPrompts, Kolibri) {
  // Guards the constant in the way the length check in the Raon test does, stopping before the
  // table if the literal was altered.
  ASSERT_EQ(kKoToolsEnd.size(), 213u);
  struct K {
    std::string name;
    std::vector<ChatMessage> messages;
    std::vector<OrderedJson> tools;
    // The setting as the caller's text, not an enum, so spelling matters to the rows: "HIGH" in
    // capitals must give the same sentence as "high".
    std::string effort;
    // When off, an assistant turn before the last query gets no think block at all, and one after
    // it gets a block even if that block is empty.
    bool preserve;
    std::string expected;
  };
  // The start of the system turn when there is no system message. The worked example cannot use
  // it, since its text S comes between the header and the effort heading.
  const std::string sys = "<|im_start|>system\n# Reasoning effort\n\n";
  // With preserve off and messages a, x, " b ", y, the last query is " b ": x is written bare, y
  // gets an empty block and loses its leading newlines, and the user text keeps its spaces.
  // Splitting goes by the last closing tag and the opening tag nearest before it, so the content
  // with p1, mid and plan yields reasoning "plan" and answer "ans", and p1 and mid are gone.
  // Arguments given as a JSON string stay a quoted string, while an object is written as an
  // object.
  const std::vector<K> cases = {
      {"worked example", worked_conversation(), worked_tools(), "high", false,
       "<|im_start|>system\nS\n\n# Reasoning effort\n\n" + kKoHigh + kKoTools + "\n" + std::string(kT) + kKoToolsEnd +
           "<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n<think>\nR\n</think>\n\n<tool_call>\n"
           "{\"name\": \"W\", \"arguments\": {\"city\": \"Paris\"}}\n</tool_call><|im_end|>\n<|im_start|>user\n"
           "<tool_response>\nQ\n</tool_response><|im_end|>\n<|im_start|>assistant\n"},
      {"minimal is low", {}, {}, "minimal", false, sys + kKoLow + "<|im_end|>\n<|im_start|>assistant\n"},
      {"low", {}, {}, "low", false, sys + kKoLow + "<|im_end|>\n<|im_start|>assistant\n"},
      {"medium", {}, {}, "medium", false, sys + kKoMedium + "<|im_end|>\n<|im_start|>assistant\n"},
      {"upper case is high", {}, {}, "HIGH", false, sys + kKoHigh + "<|im_end|>\n<|im_start|>assistant\n"},
      {"none adds the empty think block", {}, {}, "none", false,
       sys + kKoNone + "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"preserve off: no block before the last query, an empty one after",
       {msg("user", "a"), msg("assistant", "x"), msg("user", " b "), msg("assistant", "\n\ny")},
       {},
       "high",
       false,
       sys + kKoHigh +
           "<|im_end|>\n<|im_start|>user\na<|im_end|>\n<|im_start|>assistant\nx<|im_end|>\n<|im_start|>user\n b "
           "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\ny<|im_end|>\n<|im_start|>assistant\n"},
      {"preserve on, reasoning from the last closing tag",
       {msg("user", "a"), msg("assistant", "<think>p1</think>mid<think>\nplan\n\n</think>\nans")},
       {},
       "high",
       true,
       sys + kKoHigh +
           "<|im_end|>\n<|im_start|>user\na<|im_end|>\n<|im_start|>assistant\n<think>\nplan\n</think>\n\nans"
           "<|im_end|>\n<|im_start|>assistant\n"},
      {"names unescaped, string arguments quoted",
       {msg("user", "a"), calling("t", {{"a\"b", R"("{\"k\":1}")"}, {"c", "{}"}})},
       {},
       "high",
       false,
       sys + kKoHigh +
           "<|im_end|>\n<|im_start|>user\na<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\nt\n<tool_call>\n"
           "{\"name\": \"a\"b\", \"arguments\": \"{\\\"k\\\":1}\"}\n</tool_call>\n<tool_call>\n{\"name\": \"c\", "
           "\"arguments\": {}}\n</tool_call><|im_end|>\n<|im_start|>assistant\n"},
      {"three tool results form one user turn",
       {msg("user", "a"), msg("tool", "1"), msg("tool", "2"), msg("tool", "3"), msg("developer", "d")},
       {},
       "high",
       false,
       sys + kKoHigh +
           "<|im_end|>\n<|im_start|>user\na<|im_end|>\n<|im_start|>user\n<tool_response>\n1\n</tool_response>\n"
           "<tool_response>\n2\n</tool_response>\n<tool_response>\n3\n</tool_response><|im_end|>\n<|im_start|>"
           "developer\nd<|im_end|>\n<|im_start|>assistant\n"},
  };
  for (const K& c : cases)
    EXPECT_EQ(kolibri_render_prompt(c.messages, c.tools, c.effort, c.preserve), c.expected) << c.name;
}

// ---- inkling2 -------------------------------------------------------------------

const std::string kInkImage = "<|message_user|><|content_image|><|unused_200054|><|end_message|>";

// The effort line is a system message of its own, placed after the conversation's system messages
// and before the first other one. The value is pasted as text, so "0" and "0.9" appear exactly as
// passed, with no number formatting.
std::string ink_effort(std::string_view e) {
  return "<|message_system|><|content_text|>Thinking effort level: " + std::string(e) + "<|end_message|>";
}

// Takes the message by value, changes that copy and returns it, so it can wrap msg() inside a
// table row. Any images already present are replaced.
ChatMessage with_images(ChatMessage m, std::size_t n) {
  // Only the number of entries shows in the expected prompts: each becomes one kInkImage message,
  // and the word "image" itself is never printed.
  m.images.assign(n, "image");
  return m;
}

// The prompts here end after the last message, without opening a model turn. An assistant message
// is instead followed by an end-of-sampling marker, which comes once after all of its calls.
TEST(FamilyPrompts, Inkling2) {
  // Parameter b is deliberately given before a. The expected declaration lists a first and also
  // sorts the members of the tool itself, so a renderer that kept the input order would fail.
  const std::vector<OrderedJson> tools = {
      json(R"({"type": "function", "function": {"name": "N", "description": "D", "parameters": {"b": 1, "a": 2}}})")};
  // Built here rather than taken from worked_conversation() because the user message carries an
  // image and its marker. The last argument of calling() is the reasoning, which comes out as a
  // thinking message ahead of the call.
  const std::vector<ChatMessage> worked = {msg("system", "S"), with_images(msg("user", "<image>U"), 1),
                                           calling("", {{"W", R"({"city": "Paris"})"}}, "R"), msg("tool", "Q")};
  // An image marker in the text is replaced by an image message, and images without a marker go
  // before the text. Empty text is left out if there are images but still written as an empty
  // message if there are none. Tool results take the call names by position: with calls a and b,
  // results 1 and 2 are named a and b, and result 3 gets an empty name.
  const std::vector<Case> cases = {
      {"one user message", {msg("user", "hello")}, {},
       ink_effort("0") + "<|message_user|><|content_text|>hello<|end_message|>"},
      {"a marker before the question", {with_images(msg("user", "<image>what?"), 1)}, {},
       ink_effort("0") + kInkImage + "<|message_user|><|content_text|>what?<|end_message|>"},
      {"images without a marker go first", {with_images(msg("user", "what?"), 1)}, {},
       ink_effort("0") + kInkImage + "<|message_user|><|content_text|>what?<|end_message|>"},
      {"two images and no text", {with_images(msg("user", ""), 2)}, {}, ink_effort("0") + kInkImage + kInkImage},
      {"no images and no text", {msg("user", "")}, {},
       ink_effort("0") + "<|message_user|><|content_text|><|end_message|>"},
      {"tool results take the call names in order",
       {calling("", {{"a", "{}"}, {"b", R"({"b": 1, "a": 2})"}}), msg("tool", "1"), msg("tool", "2"),
        msg("tool", "3")},
       {},
       ink_effort("0") +
           "<|message_model|>a<|content_invoke_tool_json|>{\"name\":\"a\",\"args\":{}}<|end_message|>"
           "<|message_model|>b<|content_invoke_tool_json|>{\"name\":\"b\",\"args\":{\"a\":2,\"b\":1}}<|end_message|>"
           "<|content_model_end_sampling|><|message_tool|>a<|content_text|>1<|end_message|><|message_tool|>b"
           "<|content_text|>2<|end_message|><|message_tool|><|content_text|>3<|end_message|>"},
      {"a tool without a function member", {}, {json(R"({"type": "function"})")},
       "<|message_system|>tool_declare<|content_xml|>[{\"description\":null,\"name\":null,\"parameters\":null,"
       "\"type\":\"function\"}]<|end_message|>" +
           ink_effort("0")},
      {"only system messages: the effort line last", {msg("system", "S")}, {},
       "<|message_system|><|content_text|>S<|end_message|>" + ink_effort("0")},
      {"an assistant message with neither content nor calls", {msg("assistant", "")}, {},
       ink_effort("0") + "<|message_model|><|content_text|><|end_message|><|content_model_end_sampling|>"},
  };
  // The table runs with effort "0" throughout, matching the ink_effort("0") in its rows. The
  // worked example follows separately because it uses another value.
  for (const Case& c : cases) EXPECT_EQ(inkling2_render_prompt(c.messages, c.tools, "0"), c.expected) << c.name;

  // Shows the full order: tool declaration, system text, effort, image, user text, reasoning,
  // call, end of sampling, tool result. The declaration stands even before the system message.
  EXPECT_EQ(inkling2_render_prompt(worked, tools, "0.9"),
            "<|message_system|>tool_declare<|content_xml|>[{\"description\":\"D\",\"name\":\"N\",\"parameters\":"
            "{\"a\":2,\"b\":1},\"type\":\"function\"}]<|end_message|><|message_system|><|content_text|>S"
            "<|end_message|>" +
                ink_effort("0.9") + kInkImage +
                "<|message_user|><|content_text|>U<|end_message|><|message_model|><|content_thinking|>R<|end_message|>"
                "<|message_model|>W<|content_invoke_tool_json|>{\"name\":\"W\",\"args\":{\"city\":\"Paris\"}}"
                "<|end_message|><|content_model_end_sampling|><|message_tool|>W<|content_text|>Q<|end_message|>");
}

// ---- zodudozu4 ------------------------------------------------------------------

const std::string kRs = "<|role_sep|>\n";
// Each message ends with this, including the blank line. The tool descriptions already end in a
// blank line of their own, and the marker is still added after it.
const std::string kMs = "<|message_sep|>\n\n";
// The opening system message is written even if the conversation has none, with nothing between
// the two markers. This constant is built from kRs and kMs at start-up, and objects in one source
// file are initialized from top to bottom, so it has to stay below them.
const std::string kEmptySystem = "<s>system" + kRs + kMs;

TEST(FamilyPrompts, Gigachat4) {
  // The two raw strings are adjacent literals that join into one JSON text. The tool description
  // and the property description must both reappear as comment lines in the rendered declaration,
  // and city as a typed field.
  const std::vector<OrderedJson> weather = {json(
      R"({"type": "function", "function": {"name": "get_weather", "description": "Current weather.", "parameters": )"
      R"({"type": "object", "properties": {"city": {"type": "string", "description": "City name"}}, "required": ["city"]}}})")};
  // The string attribute tells how to read a value: "true" for plain text such as Paris, "false"
  // for JSON text such as 3 or an object. The bars are full-width here too.
  const std::string weather_call = "<｜GCML｜tool_calls>\n<｜GCML｜invoke name=\"get_weather\">\n<｜GCML｜parameter "
                                   "name=\"city\" string=\"true\">Paris</｜GCML｜parameter>\n</｜GCML｜invoke>\n"
                                   "</｜GCML｜tool_calls>";
  struct Z {
    std::string name;
    std::vector<ChatMessage> messages;
    std::vector<OrderedJson> tools;
    // Off removes reasoning from past turns as well as from the end of the prompt: "Add." vanishes
    // and an empty think pair takes its place. When on, past reasoning is kept even if another
    // user message follows.
    bool thinking;
    std::string expected;
  };
  // Results take call names in order, and the last name repeats when they run out: after calls a
  // and b, results 1, 2 and 3 are named a, b and b, even with a user message in between. A result
  // before any call has an empty name. The last closing tag ends the reasoning, so think tags
  // around "a</think>b" keep the inner tag. Newlines after it are dropped but a space stays,
  // giving " y". A tool description is split into trimmed comment lines, with blank ones left out.
  const std::vector<Z> cases = {
      {"(a) one user message", {msg("user", "Hi")}, {}, true,
       kEmptySystem + "user" + kRs + "Hi" + kMs + "assistant" + kRs + "<think>"},
      {"(a) thinking off", {msg("user", "Hi")}, {}, false,
       kEmptySystem + "user" + kRs + "Hi" + kMs + "assistant" + kRs + "<think></think>\n\n"},
      {"(b) a system message", {msg("system", "Be brief."), msg("user", "Hi")}, {}, true,
       "<s>system" + kRs + "Be brief." + kMs + "user" + kRs + "Hi" + kMs + "assistant" + kRs + "<think>"},
      {"(c) a tool-using turn",
       {msg("user", "Weather in Paris?"), calling("", {{"get_weather", R"({"city": "Paris"})"}}), msg("tool", "18 C")},
       weather,
       true,
       kEmptySystem + "function descriptions" + kRs +
           "namespace functions {\n// Current weather.\ntype get_weather = (_: {\n  // City name\n  city: string,\n"
           "}) => any;\n\n} // namespace functions\n\n" +
           kMs + "user" + kRs + "Weather in Paris?" + kMs + "assistant" + kRs + "<think></think>\n\n" + weather_call +
           kMs + "function result" + kRs + "<function_response name=\"get_weather\">18 C</function_response>" + kMs +
           "assistant" + kRs + "<think>"},
      {"(d) a reasoning turn",
       {msg("user", "2+2?"), reasoned("4", "Add."), msg("user", "Thanks")},
       {},
       true,
       kEmptySystem + "user" + kRs + "2+2?" + kMs + "assistant" + kRs + "<think>Add.</think>\n\n4" + kMs + "user" +
           kRs + "Thanks" + kMs + "assistant" + kRs + "<think>"},
      {"(d) thinking off", {msg("user", "2+2?"), reasoned("4", "Add.")}, {}, false,
       kEmptySystem + "user" + kRs + "2+2?" + kMs + "assistant" + kRs + "<think></think>\n\n4" + kMs + "assistant" +
           kRs + "<think></think>\n\n"},
      {"(d) reasoning from the content", {msg("user", "2+2?"), msg("assistant", "<think>Add.</think>\n\n4")}, {}, true,
       kEmptySystem + "user" + kRs + "2+2?" + kMs + "assistant" + kRs + "<think>Add.</think>\n\n4" + kMs +
           "assistant" + kRs + "<think>"},
      {"empty", {}, {}, true, kEmptySystem + "assistant" + kRs + "<think>"},
      {"System and developer are not the system text", {msg("developer", "D")}, {}, true,
       kEmptySystem + "developer" + kRs + "D" + kMs + "assistant" + kRs + "<think>"},
      {"tools without properties, several tools, a bare function object",
       {},
       {json(R"({"type": "function", "function": {"name": "a", "parameters": {"type": "object"}}})"),
        json(R"({"name": "b", "description": " one \r\n\n  two ", "parameters": {"properties": {}}})"),
        json(R"({"type": "function", "function": "x"})")},
       true,
       kEmptySystem + "function descriptions" + kRs +
           "namespace functions {\ntype a = () => any;\n\n// one\n// two\ntype b = () => any;\n\ntype  = () => any;\n\n"
           "} // namespace functions\n\n" +
           kMs + "assistant" + kRs + "<think>"},
      {"two calls and three results; a result before any call",
       {msg("tool", "early"), calling("", {{"a", "{}"}, {"b", R"({"n": 3, "o": {"k": true}})"}}), msg("user", "u"),
        msg("tool", "1"), msg("tool", "2"), msg("tool", "3")},
       {},
       true,
       kEmptySystem + "function result" + kRs + "<function_response name=\"\">early</function_response>" + kMs +
           "assistant" + kRs +
           "<think></think>\n\n<｜GCML｜tool_calls>\n<｜GCML｜invoke name=\"a\">\n</｜GCML｜invoke>\n<｜GCML｜invoke "
           "name=\"b\">\n<｜GCML｜parameter name=\"n\" string=\"false\">3</｜GCML｜parameter>\n<｜GCML｜parameter "
           "name=\"o\" string=\"false\">{\"k\": true}</｜GCML｜parameter>\n</｜GCML｜invoke>\n</｜GCML｜tool_calls>" +
           kMs + "user" + kRs + "u" + kMs + "function result" + kRs +
           "<function_response name=\"a\">1</function_response>\n<function_response name=\"b\">2</function_response>\n"
           "<function_response name=\"b\">3</function_response>" +
           kMs + "assistant" + kRs + "<think>"},
      {"the last closing tag splits; a space after it stays",
       {msg("assistant", "<think>a</think>b</think>\n\nc"), msg("assistant", "x</think> y")},
       {},
       true,
       kEmptySystem + "assistant" + kRs + "<think>a</think>b</think>\n\nc" + kMs + "assistant" + kRs +
           "<think>x</think>\n\n y" + kMs + "assistant" + kRs + "<think>"},
  };
  for (const Z& c : cases) EXPECT_EQ(gigachat4_render_prompt(c.messages, c.tools, c.thinking), c.expected) << c.name;
}

// A terminal chat's turns: the system text only on the first; a later
// turn's text is the marker, then the rendering past its first marker.
TEST(FamilyPrompts, TerminalChatTurns) {
  // The last argument says whether this is the chat's first turn, the only one in which the system
  // text is sent.
  const std::vector<ChatMessage> first = family_turn_messages(std::string("sys"), "hi", true);
  // Must be an ASSERT, because the next checks index both elements and would read past the end of
  // a shorter vector.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].role, "system");
  EXPECT_EQ(first[1].role, "user");
  // The system text is given but the turn is not the first, so only the user message remains.
  EXPECT_EQ(family_turn_messages(std::string("sys"), "hi", false).size(), 1u);
  // On a first turn without system text, no empty system message is made up.
  EXPECT_EQ(family_turn_messages(std::nullopt, "hi", true).size(), 1u);
  // The cut is at the first marker, not the last: "S" goes, "U|E|" is what follows, and the marker
  // is put back in front, giving "|E|U|E|".
  EXPECT_EQ(family_later_turn("S|E|U|E|", "|E|"), "|E|U|E|");
  // If the marker does not occur, nothing is cut. The whole text is kept and still gets the marker
  // in front.
  EXPECT_EQ(family_later_turn("no marker", "|E|"), "|E|no marker");
}

}  // namespace
}  // namespace torvex
