/*
 * Checks how reply text becomes content plus tool calls in the json, xml, ds and flint formats,
 * for complete replies and for replies still being streamed. Most tests run a table of rows
 * through one parser, and an empty optional means that the parser refuses the text as a whole. The
 * full parser is all or nothing, the partial parser returns argument text that may stop in the
 * middle of a value, and the closed parser accepts finished calls followed by an unfinished one.
 * The tool schemas from typed_tools are shared by these tests and decide how xml values are typed.
 * Arguments are compared as exact text, so key order, spacing and escapes matter.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chat/tool_calls.hpp"

namespace torvex {
namespace {

// ASSERT macros work only in functions returning void, so bad text is recorded as a failure and
// the caller gets a default value to go on with.
OrderedJson parse(std::string_view text) {
  auto v = json_parse_text(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : OrderedJson();
}

// The rows depend on these schemas. "f" declares n as a string, "write" mixes string and integer
// parameters, and "bare" has no parameters at all. "g" and "nope" are left out on purpose by the
// rows that need a function without a schema, so adding either name here would change what those
// rows test.
std::vector<OrderedJson> typed_tools() {
  return {
      parse(R"({"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object",
               "properties": {"city": {"type": "string"}, "days": {"type": "integer"}}}}})"),
      parse(R"({"type": "function", "function": {"name": "f", "parameters": {"properties": {"n": {"type": "string"}}}}})"),
      parse(R"({"type": "function", "function": {"name": "write", "parameters": {"properties":
               {"path": {"type": "string"}, "body": {"type": "string"}, "count": {"type": "integer"}}}}})"),
      parse(R"({"type": "function", "function": {"name": "bare"}})"),
  };
}

struct ParseCase {
  const char* label;
  ToolCallFormat format;
  std::string text;
  // Empty when the reply must be refused. A reply with no call and a reply with a malformed call
  // look the same here.
  std::optional<ParsedReply> want;
};

// Returns the optional itself, so that rows can hold either this or std::nullopt.
std::optional<ParsedReply> reply(std::string content, std::vector<ParsedToolCall> calls) {
  return ParsedReply{std::move(content), std::move(calls)};
}

// The string attribute decides the type: "true" keeps Paris as text, and "false" has 3 read as
// JSON, which gives {"city": "Paris", "days": 3}. The two leading line feeds must not show up in
// the content, which is why "Checking." stays bare when this is appended to it.
const std::string kDsReply =
    "\n\n<｜DSML｜ calls>\n<｜DSML｜ invoke name=\"get_weather\">\n<｜DSML｜ parameter name=\"city\" "
    "string=\"true\">Paris</｜DSML｜ parameter>\n<｜DSML｜ parameter name=\"days\" string=\"false\">3"
    "</｜DSML｜ parameter>\n</｜DSML｜ invoke>\n</｜DSML｜ calls>";

TEST(ParseToolCalls, PositivesAndNegatives) {
  const ToolCallFormat json = ToolCallFormat::json(false, false);
  const ToolCallFormat xml = ToolCallFormat::xml();
  const ToolCallFormat ds = ToolCallFormat::ds();
  const ToolCallFormat flint = ToolCallFormat::flint();
  const std::string xml_weather =
      "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function>\n</tool_call>";
  // The function name picks the typing: "f" has a string schema for n, so 42 becomes "42", while
  // "g" has none, so 42 stays a number. The line feeds around the value are layout and are not
  // part of it, so the value "\nx\n" keeps its own.
  const auto xml_n = [](std::string fn, std::string value) {
    return "<tool_call>\n<function=" + fn + ">\n<parameter=n>\n" + value + "\n</parameter>\n</function>\n</tool_call>";
  };
  const std::string flint_weather =
      "<tool_call>get_weather<arg_key>city</arg_key><arg_value>Paris</arg_value><arg_key>days</arg_key>"
      "<arg_value>3</arg_value></tool_call>";
  // One bad block refuses the whole reply, even after a good one, and so does text after the last
  // call. Json arguments may be an object or a string holding one; a missing key, null or "[1]" is
  // refused. Json and xml arguments keep the order written and a space after colons and commas,
  // and xml even keeps a repeated key. Flint output is sorted and compact: {"b": 1, "a": 2.0}
  // becomes {"a":2.0,"b":1}. Flint and ds skip calls inside a closed think block, while the json
  // row shows a call counting after an unclosed <think>.
  const std::vector<ParseCase> cases = {
      // Json
      {"json call", json, "Sure.\n<tool_call>\n{\"name\": \"f\", \"arguments\": {\"a\": 1}}\n</tool_call>",
       reply("Sure.", {{"f", "{\"a\": 1}"}})},
      {"json string arguments", json,
       "Sure.\n<tool_call>\n{\"name\": \"f\", \"arguments\": \"{\\\"a\\\": 1}\"}\n</tool_call>",
       reply("Sure.", {{"f", "{\"a\": 1}"}})},
      {"json no arguments", json, "<tool_call>{\"name\": \"f\"}</tool_call>", std::nullopt},
      {"json array in a string", json, "<tool_call>{\"name\": \"f\", \"arguments\": \"[1]\"}</tool_call>",
       std::nullopt},
      {"json null arguments", json, "<tool_call>{\"name\": \"f\", \"arguments\": null}</tool_call>", std::nullopt},
      {"json name not a string", json, "<tool_call>{\"name\": 1, \"arguments\": {}}</tool_call>", std::nullopt},
      {"json block not an object", json, "<tool_call>[1]</tool_call>", std::nullopt},
      {"json block not json", json, "<tool_call>{name: f}</tool_call>", std::nullopt},
      {"json two blocks", json,
       "<tool_call>{\"name\": \"a\", \"arguments\": {}}</tool_call>\n<tool_call>{\"name\": \"b\", \"arguments\": "
       "{\"x\": [1, 2]}}</tool_call>\n",
       reply("", {{"a", "{}"}, {"b", "{\"x\": [1, 2]}"}})},
      {"json text after the calls", json, "<tool_call>{\"name\": \"a\", \"arguments\": {}}</tool_call>Done.",
       std::nullopt},
      {"json missing closing tag", json, "<tool_call>{\"name\": \"a\", \"arguments\": {}}", std::nullopt},
      {"json no call", json, "Just text.", std::nullopt},
      {"json call inside reasoning counts", json,
       "<think>x<tool_call>{\"name\": \"a\", \"arguments\": {}}</tool_call>",
       reply("<think>x", {{"a", "{}"}})},
      // Xml
      {"xml call", xml, xml_weather, reply("", {{"get_weather", "{\"city\": \"Paris\"}"}})},
      {"xml content before", xml, "Let me look.  \n\n" + xml_weather,
       reply("Let me look.", {{"get_weather", "{\"city\": \"Paris\"}"}})},
      {"xml string schema", xml, xml_n("f", "42"), reply("", {{"f", "{\"n\": \"42\"}"}})},
      {"xml no schema", xml, xml_n("g", "42"), reply("", {{"g", "{\"n\": 42}"}})},
      {"xml True", xml, xml_n("g", "True"), reply("", {{"g", "{\"n\": true}"}})},
      {"xml None", xml, xml_n("g", "None"), reply("", {{"g", "{\"n\": null}"}})},
      {"xml words", xml, xml_n("g", "hello world"), reply("", {{"g", "{\"n\": \"hello world\"}"}})},
      {"xml kept line feeds", xml, xml_n("g", "\nx\n"), reply("", {{"g", "{\"n\": \"\\nx\\n\"}"}})},
      {"xml key twice", xml,
       "<tool_call><function=g><parameter=a>1</parameter><parameter=a>2</parameter></function></tool_call>",
       reply("", {{"g", "{\"a\": 1, \"a\": 2}"}})},
      {"xml no parameters", xml, "<tool_call><function=g></function></tool_call>", reply("", {{"g", "{}"}})},
      {"xml name kept as written", xml, "<tool_call><function= g ></function></tool_call>",
       reply("", {{" g ", "{}"}})},
      {"xml no function end", xml,
       "<tool_call>\n<function=g>\n<parameter=a>\n1\n</parameter>\n</tool_call>", std::nullopt},
      {"xml text after function end", xml, "<tool_call><function=g></function>x</tool_call>", std::nullopt},
      {"xml stray text between parameters", xml,
       "<tool_call><function=g>x<parameter=a>1</parameter></function></tool_call>", std::nullopt},
      {"xml unclosed parameter", xml, "<tool_call><function=g><parameter=a>1</function></tool_call>", std::nullopt},
      {"xml no function tag", xml, "<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call>", std::nullopt},
      {"xml unclosed name", xml, "<tool_call><function=g</tool_call>", std::nullopt},
      {"xml one good one bad", xml, xml_weather + "\n<tool_call>oops</tool_call>", std::nullopt},
      // Flint
      {"flint call", flint, flint_weather, reply("", {{"get_weather", "{\"city\":\"Paris\",\"days\":3}"}})},
      {"flint sorted value", flint,
       "ok <tool_call> f <arg_key> k </arg_key><arg_value>{\"b\": 1, \"a\": 2.0}</arg_value></tool_call>",
       reply("ok", {{"f", "{\"k\":{\"a\":2.0,\"b\":1}}"}})},
      {"flint string value", flint, "<tool_call>f<arg_key>k</arg_key><arg_value> hi \"x\"</arg_value></tool_call>",
       reply("", {{"f", "{\"k\":\" hi \\\"x\\\"\"}"}})},
      {"flint no arguments", flint, "<tool_call>f</tool_call>", reply("", {{"f", "{}"}})},
      {"flint line feed between pairs", flint,
       "<tool_call>f<arg_key>a</arg_key><arg_value>1</arg_value>\n<arg_key>b</arg_key><arg_value>2</arg_value>"
       "</tool_call>",
       std::nullopt},
      {"flint space before value", flint, "<tool_call>f<arg_key>a</arg_key> <arg_value>1</arg_value></tool_call>",
       std::nullopt},
      {"flint empty name", flint, "<tool_call> <arg_key>a</arg_key><arg_value>1</arg_value></tool_call>",
       std::nullopt},
      {"flint call in reasoning ignored", flint, "<think><tool_call>f</tool_call></think>Answer", std::nullopt},
      {"flint after reasoning", flint, "<think><tool_call>x</tool_call></think>A\n<tool_call>g</tool_call>",
       reply("<think><tool_call>x</tool_call></think>A", {{"g", "{}"}})},
      // Ds
      {"ds call", ds, kDsReply, reply("", {{"get_weather", "{\"city\": \"Paris\", \"days\": 3}"}})},
      {"ds content and reasoning", ds, "<think>hm</think>Checking." + kDsReply,
       reply("<think>hm</think>Checking.", {{"get_weather", "{\"city\": \"Paris\", \"days\": 3}"}})},
      {"ds no invoke", ds, "<｜DSML｜ calls>\n</｜DSML｜ calls>", std::nullopt},
      {"ds text after closer", ds, kDsReply + "\nmore", std::nullopt},
      {"ds no string attribute", ds,
       "<｜DSML｜ calls><｜DSML｜ invoke name=\"f\"><｜DSML｜ parameter name=\"a\">1</｜DSML｜ parameter>"
       "</｜DSML｜ invoke></｜DSML｜ calls>",
       std::nullopt},
      {"ds non-json false value", ds,
       "<｜DSML｜ calls><｜DSML｜ invoke name=\"f\"><｜DSML｜ parameter name=\"a\" string=\"false\">x y"
       "</｜DSML｜ parameter></｜DSML｜ invoke></｜DSML｜ calls>",
       reply("", {{"f", "{\"a\": \"x y\"}"}})},
      {"ds unclosed block", ds, "<｜DSML｜ calls><｜DSML｜ invoke name=\"f\"></｜DSML｜ invoke>", std::nullopt},
      {"ds block inside reasoning", ds, "<think>" + kDsReply + "</think>", std::nullopt},
  };
  const std::vector<OrderedJson> tools = typed_tools();
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    const auto got = parse_tool_calls(c.format, c.text, tools);
    // Once both sides agree on having a value, the check of got alone also makes c.want safe to
    // dereference below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->content, c.want->content);
    // The loop indexes both lists by the size of got, so a differing count must stop the test
    // first.
    ASSERT_EQ(got->calls.size(), c.want->calls.size());
    for (std::size_t i = 0; i < got->calls.size(); ++i) {
      EXPECT_EQ(got->calls[i].name, c.want->calls[i].name);
      EXPECT_EQ(got->calls[i].arguments, c.want->calls[i].arguments);
    }
  }
}

// The marker and the block name are arguments: "tc:" and "tools" make the parser look for
// <tc:tools> and <tc:invoke>. The attribute string="true" keeps the value 1 as the text "1".
TEST(ParseToolCalls, InvokeBlocksWithOtherMarkers) {
  const auto got = parse_invoke_calls(
      "pre <tc:tools>\n<tc:invoke name=\"f\">\n<tc:parameter name=\"a\" string=\"true\">1</tc:parameter>\n"
      "</tc:invoke>\n</tc:tools>",
      "tc:", "tools");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "pre");
  ASSERT_EQ(got->calls.size(), 1u);
  // The extra parentheses keep the preprocessor from splitting the braced value at its comma.
  EXPECT_EQ(got->calls[0], (ParsedToolCall{"f", "{\"a\": \"1\"}"}));
}

// One line feed is taken off each end first. A string schema then keeps the rest as it is, so "
// true " stays text with its spaces. Otherwise the text is read as JSON or as True, False or None,
// with spaces around it allowed, and falls back to a string when neither fits. In that fallback
// "\n\nx\n\n" becomes "\nx\n", so nothing beyond the first line feeds is trimmed.
TEST(XmlParameterValue, Cases) {
  const OrderedJson string_schema = parse(R"({"type": "string"})");
  const OrderedJson int_schema = parse(R"({"type": "integer"})");
  struct Case {
    std::string text;
    // Null means the parameter has no schema. The pointers refer to the locals above, which must
    // outlive the table.
    const OrderedJson* schema;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"42", &string_schema, "\"42\""},
      {"42", &int_schema, "42"},
      {"42", nullptr, "42"},
      {"\n42\n", nullptr, "42"},
      {" [1, 2] ", nullptr, "[1, 2]"},
      {" True ", nullptr, "true"},
      {"False", nullptr, "false"},
      {"None", nullptr, "null"},
      {"hello world", nullptr, "\"hello world\""},
      {"\n\nx\n\n", nullptr, "\"\\nx\\n\""},
      {"\n\nx\n\n", &string_schema, "\"\\nx\\n\""},
      {" true ", &string_schema, "\" true \""},
      {"", nullptr, "\"\""},
  };
  for (const Case& c : cases) {
    // Comparing the written JSON makes the type visible: "42" in quotes is a string and 42 is a
    // number.
    EXPECT_EQ(json_write(xml_parameter_value(c.text, c.schema)), c.written) << c.text;
  }
}

TEST(ClosingTagOverlap, Cases) {
  EXPECT_EQ(closing_tag_overlap("abc\n</p"), 4u);
  EXPECT_EQ(closing_tag_overlap("abc"), 0u);
  EXPECT_EQ(closing_tag_overlap("x\n"), 1u);
  EXPECT_EQ(closing_tag_overlap(""), 0u);
  EXPECT_EQ(closing_tag_overlap("v\n</parameter"), 12u);
  EXPECT_EQ(closing_tag_overlap("\n</parameter>"), 13u);
  EXPECT_EQ(closing_tag_overlap("</p"), 0u);
}

// The argument text must be a start that later text can only extend, so whatever might still
// change is held back. "Hel" gives {"path": "a.txt", "body": "Hel with neither the quote nor the
// brace closed. A final line feed, a piece of the closing tag and half a character are left out.
// An unfinished integer adds nothing, not even its key, since 12 could still become 123.
TEST(ParsePartialToolCalls, StreamedCalls) {
  const std::vector<OrderedJson> tools = typed_tools();
  const ToolCallFormat xml = ToolCallFormat::xml();
  // Ends just after the line feed that opens the body value. With nothing added, the expected
  // arguments therefore stop at the opening quote of body.
  const std::string head = "<tool_call>\n<function=write>\n<parameter=path>\na.txt\n</parameter>\n<parameter=body>\n";
  struct Case {
    const char* label;
    ToolCallFormat format;
    std::string text;
    // False passes an empty tool list. The function is then unknown and the unfinished call is not
    // reported, the same result as for "nope".
    bool with_tools;
    std::vector<ParsedToolCall> want;
  };
  // The list ends at the first block that does not parse, so the valid call after "bad" is not
  // returned, but calls before it are kept. Json reports closed calls only. Ds and flint report
  // nothing here, even for a complete reply.
  const std::vector<Case> cases = {
      {"partial string", xml, head + "Hel", true, {{"write", "{\"path\": \"a.txt\", \"body\": \"Hel"}}},
      {"partial closing tag cut", xml, head + "Hel\n</par", true,
       {{"write", "{\"path\": \"a.txt\", \"body\": \"Hel"}}},
      {"value not started", xml, head, true, {{"write", "{\"path\": \"a.txt\", \"body\": \""}}},
      {"half a character held", xml, head + "caf\xC3", true, {{"write", "{\"path\": \"a.txt\", \"body\": \"caf"}}},
      {"escaped partial", xml, head + "a\"b\n", true, {{"write", "{\"path\": \"a.txt\", \"body\": \"a\\\"b"}}},
      {"integer parameter adds nothing", xml,
       "<tool_call>\n<function=write>\n<parameter=path>\na\n</parameter>\n<parameter=count>\n12", true,
       {{"write", "{\"path\": \"a\""}}},
      {"first parameter partial", xml, "<tool_call><function=write><parameter=body>x", true,
       {{"write", "{\"body\": \"x"}}},
      {"key not closed", xml, "<tool_call><function=write><parameter=bo", true, {{"write", "{"}}},
      {"unknown function", xml, "<tool_call><function=nope><parameter=body>x", true, {}},
      {"no tools", xml, head + "Hel", false, {}},
      {"name not closed", xml, "<tool_call><function=wri", true, {}},
      {"complete then partial", xml,
       "<tool_call><function=bare></function></tool_call>\n<tool_call><function=write><parameter=body>x", true,
       {{"bare", "{}"}, {"write", "{\"body\": \"x"}}},
      {"bad block ends the list", xml,
       "<tool_call><function=bare></function></tool_call><tool_call>bad</tool_call><tool_call><function=bare>"
       "</function></tool_call>",
       true, {{"bare", "{}"}}},
      {"text after a call ends the list", xml, "<tool_call><function=bare></function></tool_call> and then", true,
       {{"bare", "{}"}}},
      {"json complete calls only", ToolCallFormat::json(false, false),
       "x <tool_call>{\"name\": \"a\", \"arguments\": {}}</tool_call><tool_call>{\"name\": \"b\"", true,
       {{"a", "{}"}}},
      {"ds gives nothing", ToolCallFormat::ds(), kDsReply, true, {}},
      {"flint gives nothing", ToolCallFormat::flint(), "<tool_call>f</tool_call>", true, {}},
      {"no tag", xml, "plain", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<OrderedJson> none;
    // Both choices are const vectors, so the conditional picks one of them without making a copy.
    const auto got = parse_partial_tool_calls(c.format, c.text, c.with_tools ? tools : none);
    EXPECT_EQ(got, c.want);
  }
}

// At least one closed call is needed, and each closed block must be valid. The first text gives
// content "a" and the call f, and the cut second call is ignored.
TEST(ParseClosedToolCalls, CallsBeforeAnUnfinishedOne) {
  const std::vector<OrderedJson> tools = typed_tools();
  const ToolCallFormat json = ToolCallFormat::json(false, false);
  const auto got = parse_closed_tool_calls(
      json, "a <tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call><tool_call>{\"name\": ", tools);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ParsedReply{"a", {{"f", "{}"}}}));
  // The first block is closed but holds "x", which is not JSON, so the unfinished block after it
  // does not save the reply.
  EXPECT_FALSE(parse_closed_tool_calls(json, "a<tool_call>x</tool_call><tool_call>{", tools));
  EXPECT_FALSE(parse_closed_tool_calls(json, "a<tool_call>{}", tools));
  // Flint and ds are refused even though a </tool_call> is present, so a caller cannot use this
  // parser for those formats.
  EXPECT_FALSE(parse_closed_tool_calls(ToolCallFormat::flint(), "<tool_call>f</tool_call>", tools));
  EXPECT_FALSE(parse_closed_tool_calls(ToolCallFormat::ds(), kDsReply + "</tool_call>", tools));
  EXPECT_TRUE(parse_closed_tool_calls(ToolCallFormat::xml(),
                                      "<tool_call><function=bare></function></tool_call><tool_call><func", tools));
}

// Here the whole text must be one JSON object, with spaces around it allowed, and the arguments
// sit under "args". An object with only "arguments" still makes a call, but with {} as its
// arguments. A missing or non-string name gives no call.
TEST(JsonObjectToolCall, Cases) {
  struct Case {
    std::string text;
    std::optional<ParsedToolCall> want;
  };
  // The arguments are written sorted and without spaces, so {"b": 1, "a": 2} becomes
  // {"a":2,"b":1}. The value of args need not be an object: an array is written as it stands, and
  // 1.0 keeps its decimal.
  const std::vector<Case> cases = {
      {R"({"name": "f", "args": {"b": 1, "a": 2}})", ParsedToolCall{"f", "{\"a\":2,\"b\":1}"}},
      {R"({"name": "f", "arguments": {"a": 1}})", ParsedToolCall{"f", "{}"}},
      {R"({"args": {}})", std::nullopt},
      {R"( {"name": "f", "args": [1.0, "x"]} )", ParsedToolCall{"f", "[1.0,\"x\"]"}},
      {R"({"name": 3})", std::nullopt},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
  };
  // Optionals compare equal when both are empty or both hold equal calls, so one check covers both
  // kinds of row.
  for (const Case& c : cases) EXPECT_EQ(json_object_tool_call(c.text), c.want) << c.text;
}

TEST(JsonSortedCompactText, SortsAndKeepsSixDigits) {
  // Keys are sorted at each depth, also inside the object in the array, but array elements keep
  // their order. The number is rounded to six digits, from 0.123456789 to 0.123457.
  EXPECT_EQ(json_sorted_compact_text(parse(R"({"b": [1, {"d": 1, "c": 2}], "a": 0.123456789})")),
            "{\"a\":0.123457,\"b\":[1,{\"c\":2,\"d\":1}]}");
  OrderedJson twice = OrderedJson::object();
  twice.set("k", 1);
  EXPECT_EQ(json_sorted_compact_text(twice), "{\"k\":1}");
  // A value that is not an object is written too, here as a quoted string.
  EXPECT_EQ(json_sorted_compact_text(OrderedJson("s")), "\"s\"");
}

}  // namespace
}  // namespace torvex
