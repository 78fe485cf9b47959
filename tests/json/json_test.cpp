/*
 * Pins down the exact behaviour of two JSON value types: one keeps members in the order given, the
 * other sorts them. Most tests parse a literal, write it back and compare the text byte for byte,
 * so spacing, number format and error wording are all part of what is fixed. Two number styles run
 * through the tests: six significant digits in the prompt-style writer, and the shortest text that
 * reads back to the same double in the compact and indented writers. Both readers share one
 * grammar, and the error table is run through each of them.
 */
#include "json/json.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvex {
namespace {

// Folds a parse error into the returned string, so a failed parse appears as a readable mismatch
// in the table test instead of a dereferenced error.
std::string reparse(std::string_view text) {
  auto v = json_parse_text(text);
  if (!v) return "error: " + v.error().full();
  return json_write(*v);
}

TEST(OrderedJson, ReadsAndWritesInMemberOrder) {
  struct Case {
    std::string in, out;
  };
  // A repeated key keeps its first place but takes its last value. Integers stay exact across the
  // signed and unsigned 64-bit ranges; one step beyond, as with 18446744073709551616, they become
  // doubles and print with six digits. Numbers too small for a double shrink to zero and keep
  // their sign.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2,"a":3})", R"({"a": 3, "b": 2})"},
      {R"({"z":[1,2],"y":null,"x":{}})", R"({"z": [1, 2], "y": null, "x": {}})"},
      {" [ ] ", "[]"},
      {"{}", "{}"},
      {"\t\r\n true \n", "true"},
      {"false", "false"},
      {"-0", "-0"},
      {"0", "0"},
      {"-5", "-5"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.84467e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.22337e+18"},
      {"1.5e300", "1.5e+300"},
      {"1E2", "100"},
      {"2.5e-400", "0"},
      {"-1e-400", "-0"},
      {R"("a\tb\u0001\u00e9/\/\"\\\b\f\n\r")", "\"a\\tb\\u0001\xc3\xa9//\\\"\\\\\\b\\f\\n\\r\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {"\"\x7f\"", "\"\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(reparse(c.in), c.out) << c.in;
}

TEST(OrderedJson, LargeObjectsKeepFirstPositionOfRepeatedKeys) {
  std::string text = "{";
  // Twenty keys are followed by two repeats and one new key, so 21 members must remain. The
  // repeats hit a middle and the last position, 3 and 19.
  for (int k = 0; k < 20; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  text += R"("k3":"late","k19":"last","new":1})";
  auto v = json_parse_text(text);
  ASSERT_TRUE(v);
  const auto& obj = *v->as_object();
  ASSERT_EQ(obj.size(), 21u);
  EXPECT_EQ(obj[3].first, "k3");
  EXPECT_EQ(*obj[3].second.as_string(), "late");
  EXPECT_EQ(*obj[19].second.as_string(), "last");
  EXPECT_EQ(obj[20].first, "new");
}

TEST(OrderedJson, ErrorMessagesCarryPosition) {
  struct Case {
    std::string in, message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tx", "expected ident at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"{\n  \"a\": trux\n}", "expected ident at line 2 column 11"},
      {"[\n  tru\n]", "expected ident at line 3 column 0"},
  };
  for (const auto& c : cases) {
    auto v = json_parse_text(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().message(), c.message) << c.in;
    // The general reader shares the grammar and its messages.
    auto g = json_read(c.in);
    ASSERT_FALSE(g) << c.in;
    EXPECT_EQ(g.error().message(), c.message) << c.in;
  }
}

TEST(OrderedJson, NestingLimitIs127Levels) {
  // Builds n opening brackets followed by n closing ones, so the depth is exactly n.
  auto nested = [](int n) { return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']'); };
  EXPECT_TRUE(json_parse_text(nested(127)));
  auto deep = json_parse_text(nested(128));
  ASSERT_FALSE(deep);
  // The error falls on the 128th opening bracket, before any closing bracket is read.
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
  // Objects count as levels too, and a closed container gives its level back.
  std::string mixed;
  // Even levels open an object and odd levels an array, which gives 64 objects and 63 arrays. The
  // loop further down closes them from the innermost outwards; any other order would be a syntax
  // error and not a depth test.
  for (int k = 0; k < 127; ++k) mixed += k % 2 ? "[" : "{\"a\":";
  mixed += "1";
  for (int k = 126; k >= 0; --k) mixed += k % 2 ? "]" : "}";
  // The outer array plus 126 levels reaches the limit of 127 twice. If closing did not give levels
  // back, the second sibling would fail.
  std::string siblings = "[";
  siblings += nested(126);
  siblings += ',';
  siblings += nested(126);
  siblings += ']';
  EXPECT_TRUE(json_parse_text(siblings));
  EXPECT_TRUE(json_parse_text(mixed));
  // One more array around the 127 mixed levels makes 128. The general reader is used here, which
  // shows that it has the limit too.
  std::string deeper = "[";
  deeper += mixed;
  deeper += ']';
  EXPECT_FALSE(json_read(deeper));
}

TEST(OrderedJson, ParseBytesRejectsInvalidUtf8InStrings) {
  // The byte 0xFF cannot occur in UTF-8. It is the fifth byte, yet the error names column 6, the
  // closing quote, because the string is reported once it has been read to its end.
  const std::string bad = "[\"ab\xff\"]";
  // The span only borrows the string's bytes, so the string has to outlive the call.
  auto v = json_parse_bytes(std::span(reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "invalid unicode code point at line 1 column 6");
  const std::string good = "{\"k\":\"\xc3\xa9\"}";
  auto ok = json_parse_bytes(std::span(reinterpret_cast<const std::uint8_t*>(good.data()), good.size()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*json_get(*ok, "k").as_string(), "\xc3\xa9");
  // The text entry point checks too, and keys as well as values: 0xC3 opens a two-byte sequence
  // that the quote cuts short.
  EXPECT_FALSE(json_parse_text("{\"\xc3\":1}"));
}

TEST(OrderedJson, NumberText) {
  struct Case {
    double x;
    const char* text;
  };
  // Six significant digits with trailing zeros dropped, as printf's %g gives. The choice of
  // exponent form follows the rounding: 999999.5 rounds up to seven digits and becomes 1e+06,
  // while 123456 stays plain. Whole doubles lose their decimal point, so 1.0 reads back as an
  // integer.
  const std::vector<Case> cases = {
      {1.0, "1"},          {0.5, "0.5"},         {100.0, "100"},        {0.123456789, "0.123457"},
      {2.5e6, "2.5e+06"},  {0.0001, "0.0001"},   {0.00001, "1e-05"},    {3.14159265, "3.14159"},
      {1e20, "1e+20"},     {9.9999996, "10"},    {0.0, "0"},            {-0.0, "-0"},
      {-1.5, "-1.5"},      {123456.0, "123456"}, {1234567.0, "1.23457e+06"}, {1.5e300, "1.5e+300"},
      {1e-300, "1e-300"},  {999999.5, "1e+06"},  {-2.5e-7, "-2.5e-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_number_text(JsonNumber::from_f64(c.x)), c.text) << c.x;
  // Integers do not pass through a double, which could not hold all 20 digits.
  EXPECT_EQ(json_number_text(JsonNumber::from_u64(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(json_number_text(JsonNumber::from_i64(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
}

TEST(OrderedJson, GetPromptTextAndClone) {
  auto v = json_parse_text(R"({"s":"say \"hi\"","n":null,"b":true,"a":["x"],"o":{"k":1.25}})");
  ASSERT_TRUE(v);
  // A lookup that finds nothing yields a null value, not an error. The same holds for looking up a
  // key in an array, a string or a null, so lookups can be chained without checks between them.
  EXPECT_TRUE(json_get(*v, "missing").is_null());
  EXPECT_TRUE(json_get(json_get(*v, "a"), "x").is_null());
  EXPECT_TRUE(json_get(json_get(*v, "s"), "s").is_null());
  EXPECT_TRUE(json_get(OrderedJson(), "s").is_null());
  struct Case {
    const char* key;
    const char* prompt;
  };
  // Prompt text gives a string's own characters without quotes or escapes and spells null and
  // booleans as Python does. Arrays and objects are written as ordinary JSON, so strings inside
  // them keep their quotes.
  for (const Case& c : std::vector<Case>{{"s", "say \"hi\""},
                                         {"n", "None"},
                                         {"b", "True"},
                                         {"a", "[\"x\"]"},
                                         {"o", "{\"k\": 1.25}"}})
    EXPECT_EQ(json_prompt_text(json_get(*v, c.key)), c.prompt) << c.key;
  EXPECT_EQ(json_prompt_text(OrderedJson(false)), "False");
  EXPECT_EQ(json_prompt_text(OrderedJson(-3)), "-3");

  OrderedJson copy = json_clone(*v);
  EXPECT_EQ(json_write(copy), json_write(*v));
  // Changing the copy must leave the source alone; the last check reads the source again to prove
  // that they share no storage.
  copy.set("s", "changed");
  json_get(copy, "a");
  EXPECT_EQ(*json_get(*v, "s").as_string(), "say \"hi\"");
}

TEST(OrderedJson, BuiltValuesKeepInsertionOrder) {
  OrderedJson o = OrderedJson::object();
  o.set("zeta", 1);
  o.set("alpha", OrderedJson::array());
  o.set("zeta", 2);  // replaced in place
  // Starts as null and becomes an array with the first push_back.
  OrderedJson list;
  list.push_back(1.5);
  list.push_back("s\n");
  list.push_back(nullptr);
  // The list is moved in and must not be used afterwards.
  o.set("list", std::move(list));
  EXPECT_EQ(json_write(o), R"({"zeta": 2, "alpha": [], "list": [1.5, "s\n", null]})");
  EXPECT_EQ(o.size(), 3u);
}

TEST(JsonValue, SortsMembersAndWritesCompact) {
  auto v = json_read(R"({"b":1,"a":{"d":[true,null],"c":"x"},"b":-2,"A":0.1})");
  ASSERT_TRUE(v);
  // Members are sorted by byte value, so "A" comes before "a". The repeated "b" keeps its last
  // value, -2.
  EXPECT_EQ(json_compact(*v), R"({"A":0.1,"a":{"c":"x","d":[true,null]},"b":-2})");
  EXPECT_EQ(*v->find("b")->as_i64(), -2);
  // Here a missing member is a null pointer, unlike json_get above, so the result has to be tested
  // before it is dereferenced.
  EXPECT_EQ(v->find("zz"), nullptr);

  JsonValue built;
  // set returns the stored member, so the chained call adds prompt_ms inside timings and not
  // beside it. The outer value starts as null and turns into an object at the first set.
  built.set("timings", JsonValue::object()).set("prompt_ms", 12.0);
  built.set("id", "c1");
  // The UTF-8 bytes of this key start with 0xC3, above all ASCII, so it sorts last.
  built.set("\xc3\xa9", 1u);
  // JSON has no infinity, so the writer puts null.
  built.set("Z", std::numeric_limits<double>::infinity());
  EXPECT_EQ(json_compact(built), "{\"Z\":null,\"id\":\"c1\",\"timings\":{\"prompt_ms\":12.0},\"\xc3\xa9\":1}");
  EXPECT_EQ(json_indented(built),
            "{\n  \"Z\": null,\n  \"id\": \"c1\",\n  \"timings\": {\n    \"prompt_ms\": 12.0\n  },\n"
            "  \"\xc3\xa9\": 1\n}");
  // An empty container stays on one line with no break inside.
  EXPECT_EQ(json_indented(JsonValue::object()), "{}");
}

// The indented layout with the members in the order they were set (files
// whose member order is part of their format): number texts of the compact
// writer, not the prompt writer's six digits.
TEST(OrderedJson, IndentedKeepsTheGivenOrder) {
  OrderedJson o = OrderedJson::object();
  o.set("zeta", 100.0);
  o.set("alpha", OrderedJson::array());
  OrderedJson inner = OrderedJson::object();
  inner.set("y", 0.123456789);
  // NaN is written as null, like infinity, so it does not survive being read back.
  inner.set("x", std::numeric_limits<double>::quiet_NaN());
  OrderedJson list = OrderedJson::array();
  list.push_back(-3);
  list.push_back(std::move(inner));
  list.push_back(OrderedJson::object());
  list.push_back("a\"b");
  o.set("list", std::move(list));
  o.set("b", true);
  EXPECT_EQ(json_indented(o),
            "{\n  \"zeta\": 100.0,\n  \"alpha\": [],\n  \"list\": [\n    -3,\n    {\n      \"y\": 0.123456789,\n"
            "      \"x\": null\n    },\n    {},\n    \"a\\\"b\"\n  ],\n  \"b\": true\n}");
  EXPECT_EQ(json_indented(OrderedJson::array()), "[]");
  // Read back, the members come in the same order.
  auto back = json_parse_text(json_indented(o));
  ASSERT_TRUE(back);
  // Read back and written by the prompt-style writer, the same values look different: 100.0
  // becomes 100 and 0.123456789 is cut to 0.123457. Only order and structure are expected to match
  // the indented text.
  EXPECT_EQ(json_write(*back), R"({"zeta": 100, "alpha": [], "list": [-3, {"y": 0.123457, "x": null}, {}, "a\"b"], "b": true})");
}

TEST(JsonValue, ShortestFloatText) {
  struct Case {
    double x;
    const char* text;
  };
  // Plain notation runs from 0.00001 up to just below 1e16, and exponents outside it have neither
  // plus sign nor padding. A whole number in plain form keeps ".0", which marks it as a float for
  // the reader. The last two rows are the smallest and largest positive finite doubles.
  const std::vector<Case> cases = {
      {100.0, "100.0"},  {0.1, "0.1"},         {1e20, "1e20"},       {1.5e300, "1.5e300"},
      {1e-7, "1e-7"},    {1.5e-7, "1.5e-7"},   {0.0001, "0.0001"},   {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {-0.0, "-0.0"},    {0.0, "0.0"},         {123.456, "123.456"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},    {1.2345e16, "1.2345e16"}, {0.123456, "0.123456"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_shortest_float_text(c.x), c.text) << c.x;
  // Reading back the written text gives the same double.
  for (double x : {0.1 + 0.2, 1.0 / 3.0, 2.0 / 3.0e-10, 6.02214076e23}) {
    auto v = json_read(json_shortest_float_text(x));
    ASSERT_TRUE(v);
    // Exact equality is intended. 0.1 + 0.2, for example, needs 17 digits, and a writer that
    // stopped at 15 would read back as 0.3, a different double.
    EXPECT_EQ(*v->as_f64(), x);
  }
}

}  // namespace
}  // namespace torvex
