/*
 * Checks how JSON schemas and response_format values become grammar text, and what the compiled
 * grammars accept. Schema text goes through parse and schema_grammar_text; from there the tests
 * compare the generated rules as strings, or compile the text and run documents through accepts.
 * The helpers record a failure without ending the test and hand back an empty value, so a table
 * loop reaches its later rows. Rule texts and error messages are compared in full, which makes
 * rule numbers, blanks and the order of alternatives part of what is fixed here.
 */
#include <gtest/gtest.h>

#include "grammar/schema.hpp"
#include "grammar_support.hpp"

namespace torvex {
namespace {

using grammar_test::accepts;
using grammar_test::compile_shared;

// A text that does not parse is recorded as a non-fatal failure and yields a default-constructed
// OrderedJson, so the caller goes on with an empty value. Member order survives parsing, and the
// property tests further down depend on that.
OrderedJson parse(std::string_view text) {
  auto v = json_parse_text(text);
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().full());
  return v ? std::move(*v) : OrderedJson();
}

// On failure the result is an empty string. rules_of then adds a second failure about the missing
// base grammar, so one bad schema can show up twice in the output.
std::string grammar_of(std::string_view schema) {
  auto text = schema_grammar_text(parse(schema));
  EXPECT_TRUE(text) << schema << ": " << (text ? "" : text.error().full());
  return text ? *text : std::string();
}

// The generated part of a schema grammar (without the base grammar).
std::string rules_of(std::string_view schema) {
  std::string text = grammar_of(schema);
  const std::string_view base = json_schema_base_grammar;
  // The size test has to come first. For an empty text, text.size() - base.size() would wrap round
  // to a huge unsigned position, and std::string::compare throws when its position lies past the
  // end.
  if (text.size() < base.size() || text.compare(text.size() - base.size(), base.size(), base) != 0) {
    ADD_FAILURE() << "no base grammar after " << text;
    return text;
  }
  // The base text begins with a line feed of its own, which is cut off together with it. What
  // remains ends in the single line feed of the last generated rule, as the expected texts in
  // GeneratedRules do.
  return text.substr(0, text.size() - base.size());
}

std::shared_ptr<const Grammar> schema_grammar(std::string_view schema) {
  return compile_shared(grammar_of(schema));
}

TEST(SchemaGrammar, BuiltInTexts) {
  // The two sizes count bytes, so adding or removing even one blank in either text fails here.
  // Update them together with a deliberate change of the grammar.
  EXPECT_EQ(json_mode_grammar.size(), 603u);
  EXPECT_EQ(json_schema_base_grammar.size(), 531u);
  EXPECT_EQ(json_mode_grammar.front(), '\n');
  EXPECT_EQ(json_schema_base_grammar.front(), '\n');
  EXPECT_EQ(json_mode_grammar.back(), '\n');
  EXPECT_TRUE(compile_grammar(json_mode_grammar));
  // The base grammar has no root on its own.
  auto base = compile_grammar(json_schema_base_grammar);
  // ASSERT ends the test here if the text compiles after all, because the next line reads the
  // error, which a successful result does not have.
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().message(), "grammar: no root rule");
}

TEST(SchemaGrammar, JsonModeDocuments) {
  auto g = compile_shared(json_mode_grammar);
  ASSERT_TRUE(g);
  // Several documents sit exactly on a limit: one space after the brace, twenty blanks after a
  // line feed, sixteen digits in a number and sixteen in an exponent. The fourth also ends in a
  // blank, so white space after the closing brace is part of the grammar.
  const std::vector<std::string> accepted = {
      "{}",
      "{ }",
      "{\"a\": 1}",
      "{\"a\":[1, -2.5e+3, 0, \"x\\u00e9\\n\", true, null, {}], \"b\": {\"c\": false}} ",
      "{\"é\": \"中文 😀\"}",
      "{\n\t\"a\":\n    1}",
      "{\"a\":\n" + std::string(20, ' ') + "1}",
      "{\"n\": 1234567890123456}",
      "{\"n\": 1e1234567890123456}",
  };
  // Many of these go one step beyond an accepted document: two spaces instead of one, 21 blanks
  // instead of 20, 17 digits instead of 16. The array and the bare string are valid JSON but fail
  // because the root has to be an object, and the last one fails on text left over after a
  // complete object.
  const std::vector<std::string> rejected = {
      "",
      "[1]",
      "\"x\"",
      "{\"a\":1,}",
      "{  \"a\": 1}",                                   // two spaces
      "{\"a\":\n" + std::string(21, ' ') + "1}",        // 21 blanks after a line feed
      "{\"a\": 01}",
      "{\"n\": 12345678901234567}",                     // 17 digits
      "{\"a\": \"x\ty\"}",                              // raw control character
      "{\"a\": \"\x7f\"}",                              // raw DEL
      "{\"a\": \"\\x\"}",                               // unknown escape
      "{\"a\": \"\\u12G4\"}",
      "{\"a\": tru}",
      "{a: 1}",
      "{\"a\": 1}}",
  };
  for (const auto& d : accepted) EXPECT_TRUE(accepts(g, d)) << d;
  for (const auto& d : rejected) EXPECT_FALSE(accepts(g, d)) << d;
}

// Compares the generated rules character by character, then compiles the same schema's whole text.
// The comparison alone would miss a reference to a rule that exists neither in the generated part
// nor in the base grammar.
TEST(SchemaGrammar, GeneratedRules) {
  struct Case {
    std::string schema;
    std::string rules;
  };
  // A rule is numbered after the rules it refers to, so the object gets the highest number. With b
  // and c required and a optional, s0 is the tail for c, s1 is b followed by s0, and s2 is the
  // object: it starts with a then s1, or with b then s0. It cannot start with c, because b would
  // be left out. Two $refs to one target share a rule, as (s0 | s0) shows. In a reference ~1
  // stands for a slash and ~0 for a tilde, replaced after the path is split.
  const std::vector<Case> cases = {
      {"true", "root ::= value\n"},
      {"{}", "root ::= value\n"},
      {"{\"description\":\"anything\",\"additionalProperties\":false}", "root ::= value\n"},
      {"{\"type\":\"object\"}", "root ::= object\n"},
      {"{\"type\":\"object\",\"properties\":{}}", "root ::= object\n"},
      {"{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"string\"},\"b\":{\"type\":\"integer\"}},"
       "\"required\":[\"a\"]}",
       "root ::= s1\n"
       "s0 ::= (\",\" ws \"\\\"b\\\"\" ws \":\" ws integer)?\n"
       "s1 ::= \"{\" ws (\"\\\"a\\\"\" ws \":\" ws string s0) \"}\" ws\n"},
      {"{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"string\"},\"b\":{\"type\":\"integer\"}}}",
       "root ::= s1\n"
       "s0 ::= (\",\" ws \"\\\"b\\\"\" ws \":\" ws integer)?\n"
       "s1 ::= \"{\" ws (\"\\\"a\\\"\" ws \":\" ws string s0 | \"\\\"b\\\"\" ws \":\" ws integer  | ) \"}\" ws\n"},
      {"{\"properties\":{\"a\":{},\"b\":{},\"c\":{}},\"required\":[\"b\",\"c\"]}",
       "root ::= s2\n"
       "s0 ::= \",\" ws \"\\\"c\\\"\" ws \":\" ws value\n"
       "s1 ::= \",\" ws \"\\\"b\\\"\" ws \":\" ws value s0\n"
       "s2 ::= \"{\" ws (\"\\\"a\\\"\" ws \":\" ws value s1 | \"\\\"b\\\"\" ws \":\" ws value s0) \"}\" ws\n"},
      {"{\"type\":[\"string\",\"null\"]}", "root ::= (string | null)\n"},
      {"{\"type\":[\"number\"]}", "root ::= number\n"},
      {"{\"type\":[]}", "root ::= ()\n"},
      {"{\"type\":\"boolean\"}", "root ::= boolean\n"},
      {"{\"enum\":[\"a\",1,null]}", "root ::= (\"\\\"a\\\"\" ws | \"1\" ws | \"null\" ws)\n"},
      {"{\"const\":{\"a\":[1,2.5,\"q\\\"\\\\\"],\"b\":100.0}}",
       "root ::= \"{\\\"a\\\":[1,2.5,\\\"q\\\\\\\"\\\\\\\\\\\"],\\\"b\\\":100.0}\" ws\n"},
      {"{\"const\":null,\"type\":\"string\"}", "root ::= \"null\" ws\n"},
      {"{\"type\":\"array\"}", "root ::= s0\ns0 ::= \"[\" ws (value (\",\" ws value)*)? \"]\" ws\n"},
      {"{\"items\":{\"type\":\"integer\"}}", "root ::= s0\ns0 ::= \"[\" ws (integer (\",\" ws integer)*)? \"]\" ws\n"},
      {"{\"anyOf\":[{\"type\":\"integer\"},{\"type\":\"null\"}],\"oneOf\":[{\"type\":\"string\"}]}",
       "root ::= (integer | null)\n"},
      {"{\"anyOf\":null,\"oneOf\":[{\"type\":\"string\"},true]}", "root ::= (string | value)\n"},
      {"{\"allOf\":[{\"type\":\"string\"}]}", "root ::= string\n"},
      {"{\"allOf\":{\"x\":1},\"type\":\"null\"}", "root ::= null\n"},
      {"{\"$ref\":5,\"type\":\"null\"}", "root ::= null\n"},
      {"{\"$ref\":\"#/$defs/a~1b\",\"$defs\":{\"a/b\":{\"type\":\"integer\"},\"a\":{\"b\":{}}}}",
       "root ::= s0\ns0 ::= integer\n"},
      {"{\"$ref\":\"#/$defs/t~0x\",\"$defs\":{\"t~x\":{\"type\":\"null\"}}}", "root ::= s0\ns0 ::= null\n"},
      {"{\"$ref\":\"#/list/1\",\"list\":[{\"type\":\"string\"},{\"type\":\"boolean\"}]}",
       "root ::= s0\ns0 ::= boolean\n"},
      {"{\"anyOf\":[{\"$ref\":\"#/$defs/x\"},{\"$ref\":\"#/$defs/x\"}],\"$defs\":{\"x\":{\"type\":\"number\"}}}",
       "root ::= (s0 | s0)\ns0 ::= number\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules_of(c.schema), c.rules) << c.schema;
    EXPECT_TRUE(compile_grammar(grammar_of(c.schema))) << c.schema;
  }
}

// A literal is quoted twice: first as compact JSON, then as a grammar string in which each quote
// and backslash gets another backslash. The JSON text "tab\tquote\"" therefore appears with \\t
// and \\\" inside the rule. Blanks of the input disappear, members keep their order, and é passes
// through unescaped.
TEST(SchemaGrammar, LiteralRules) {
  struct Case {
    std::string json;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"\"hi\"", "\"\\\"hi\\\"\" ws"},
      {"5", "\"5\" ws"},
      {"-7", "\"-7\" ws"},
      {"{\"a\":1}", "\"{\\\"a\\\":1}\" ws"},
      {"{\"b\": 1, \"a\": [true, null]}", "\"{\\\"b\\\":1,\\\"a\\\":[true,null]}\" ws"},
      {"0.1", "\"0.1\" ws"},
      {"1e300", "\"1e300\" ws"},
      {"\"tab\\tquote\\\"\"", "\"\\\"tab\\\\tquote\\\\\\\"\\\"\" ws"},
      {"\"é\"", "\"\\\"é\\\"\" ws"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_literal_rule(parse(c.json)), c.rule) << c.json;
}

// Follows each schema from its text to accepted and rejected documents, so it checks what the
// rules mean where GeneratedRules checks how they are written.
TEST(SchemaGrammar, DocumentsThroughTheMatcher) {
  struct Case {
    std::string schema;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
  };
  // Properties have to appear in the order the schema lists them, and once some are listed an
  // unlisted one is rejected; a plain object type takes any members. A const matches its compact
  // form, so {"k": [1]} with a blank fails against {"k":[1]}.
  const std::vector<Case> cases = {
      {"{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"string\"},\"b\":{\"type\":\"integer\"}},"
       "\"required\":[\"a\"]}",
       {"{\"a\":\"x\"}", "{\"a\":\"x\", \"b\":1}", "{ \"a\": \"é\",\n  \"b\": -3 }"},
       {"{\"b\":1}", "{\"b\":1,\"a\":\"x\"}", "{}", "{\"a\":\"x\",\"c\":1}", "{\"a\":1}", "{\"a\":\"x\",\"b\":1.5}"}},
      {"{\"properties\":{\"a\":{\"type\":\"string\"},\"b\":{\"type\":\"integer\"}}}",
       {"{}", "{\"a\":\"x\"}", "{\"b\":2}", "{\"a\":\"x\",\"b\":2}"},
       {"{\"b\":2,\"a\":\"x\"}", "{,\"b\":2}"}},
      // Members keep their written order, which the grammar follows.
      {"{\"properties\":{\"z\":{\"type\":\"null\"},\"a\":{\"type\":\"null\"}},\"required\":[\"z\",\"a\"]}",
       {"{\"z\":null,\"a\":null}"},
       {"{\"a\":null,\"z\":null}", "{\"z\":null}"}},
      // A required property after optional ones.
      {"{\"properties\":{\"a\":{\"const\":1},\"b\":{\"const\":2},\"c\":{\"const\":3}},\"required\":[\"c\"]}",
       {"{\"c\":3}", "{\"a\":1,\"c\":3}", "{\"b\":2,\"c\":3}", "{\"a\":1,\"b\":2,\"c\":3}"},
       {"{}", "{\"a\":1}", "{\"a\":1,\"b\":2}", "{\"c\":4}"}},
      {"{\"type\":\"array\",\"items\":{\"enum\":[\"red\",\"green\",7]}}",
       {"[]", "[\"red\"]", "[\"green\", 7, \"red\"]"},
       {"[\"blue\"]", "[7,]", "[\"red\" \"green\"]", "{}"}},
      {"{\"type\":[\"string\",\"null\"]}", {"\"x\"", "null"}, {"1", "\"x\" null"}},
      {"{\"anyOf\":[{\"type\":\"integer\"},{\"type\":\"array\",\"items\":{\"type\":\"boolean\"}}]}",
       {"12", "[true, false]", "[]"},
       {"1.5", "[1]", "\"1\""}},
      {"{\"oneOf\":[{\"const\":\"a\"},{\"const\":{\"k\":[1]}}]}", {"\"a\"", "{\"k\":[1]}"}, {"\"b\"", "{\"k\": [1]}"}},
      {"{\"allOf\":[{\"type\":\"boolean\"}]}", {"true", "false"}, {"null"}},
      // A recursive definition through $ref.
      {"{\"$ref\":\"#/$defs/node\",\"$defs\":{\"node\":{\"type\":\"object\",\"properties\":{"
       "\"v\":{\"type\":\"integer\"},\"next\":{\"anyOf\":[{\"$ref\":\"#/$defs/node\"},{\"type\":\"null\"}]}},"
       "\"required\":[\"v\",\"next\"]}}}",
       {"{\"v\":1,\"next\":null}", "{\"v\":1,\"next\":{\"v\":2,\"next\":{\"v\":3,\"next\":null}}}"},
       {"{\"v\":1}", "{\"v\":1,\"next\":{\"v\":2}}", "null"}},
      // "#" is the whole schema.
      {"{\"type\":\"array\",\"items\":{\"$ref\":\"#\"}}", {"[]", "[[], [[]]]"}, {"[1]"}},
      {"{\"type\":\"object\"}", {"{}", "{\"x\": [1, {\"y\": null}]}"}, {"[]"}},
      {"true", {"1", "\"s\"", "[1,{}]", "null"}, {"", "nul"}},
      {"{\"type\":\"number\"}", {"0", "-1.25", "3e-7", "1E+2"}, {"01", "1.", ".5", "+1"}},
  };
  for (const Case& c : cases) {
    auto g = schema_grammar(c.schema);
    // A schema that does not compile ends the whole table, since the loops below need a grammar to
    // run the documents through.
    ASSERT_TRUE(g) << c.schema;
    for (const auto& d : c.accepted) EXPECT_TRUE(accepts(g, d)) << c.schema << " on " << d;
    for (const auto& d : c.rejected) EXPECT_FALSE(accepts(g, d)) << c.schema << " on " << d;
  }
}

// The count includes the innermost {}. nested_items(1) is {} and nested_items(3) is
// {"items":{"items":{}}}, so the argument equals the number of schemas inside one another.
std::string nested_items(int levels) {
  std::string s;
  for (int i = 0; i < levels - 1; ++i) s += "{\"items\":";
  s += "{}";
  for (int i = 0; i < levels - 1; ++i) s += "}";
  return s;
}

TEST(SchemaGrammar, Failures) {
  std::string long_enum = "{\"enum\":[";
  // Each entry becomes 90 letters plus quotes, escapes, ws and a separator, 102 characters in the
  // rule. 700 entries give about 71400 characters, above the limit of 65536; the letters alone
  // would come to 63000 and stay below it.
  for (int i = 0; i < 700; ++i) long_enum += (i ? ",\"" : "\"") + std::string(90, 'x') + "\"";
  long_enum += "]}";
  struct Case {
    std::string schema;
    std::string message;
  };
  // Some rows fix the order of checks. In ["strin",1] the complaint is about the number, so the
  // entries are checked for being strings before a name is looked up. A reference to a null
  // member, past the end of an array, with a non-numeric or overflowing index, or into a string
  // gives the same "not in the schema" message. A false schema inside a property or an anyOf fails
  // the whole schema.
  const std::vector<Case> cases = {
      {"false", "response_format: a false schema takes no value"},
      {"{\"properties\":{\"a\":false}}", "response_format: a false schema takes no value"},
      {"{\"$ref\":\"other.json#/x\"}", "response_format: only local $refs work, not other.json#/x"},
      {"{\"$ref\":\"\"}", "response_format: only local $refs work, not "},
      {"{\"$ref\":\"#x\"}", "response_format: $ref #x is not in the schema"},
      {"{\"$ref\":\"#/$defs/missing\",\"$defs\":{}}", "response_format: $ref #/$defs/missing is not in the schema"},
      {"{\"$ref\":\"#/n\",\"n\":null}", "response_format: $ref #/n is not in the schema"},
      {"{\"$ref\":\"#/l/2\",\"l\":[1,2]}", "response_format: $ref #/l/2 is not in the schema"},
      {"{\"$ref\":\"#/l/x\",\"l\":[1,2]}", "response_format: $ref #/l/x is not in the schema"},
      {"{\"$ref\":\"#/l/99999999999999999999999\",\"l\":[1]}",
       "response_format: $ref #/l/99999999999999999999999 is not in the schema"},
      {"{\"$ref\":\"#/s/x\",\"s\":\"text\"}", "response_format: $ref #/s/x is not in the schema"},
      {"{\"enum\":[]}", "response_format: enum must be a non-empty array"},
      {"{\"enum\":\"a\"}", "response_format: enum must be a non-empty array"},
      {"{\"anyOf\":[]}", "response_format: anyOf must be a non-empty array"},
      {"{\"oneOf\":{}}", "response_format: oneOf must be a non-empty array"},
      {"{\"anyOf\":[{\"type\":\"string\"},false]}", "response_format: a false schema takes no value"},
      {"{\"allOf\":[]}", "response_format: allOf works only with one schema"},
      {"{\"allOf\":[{},{}]}", "response_format: allOf works only with one schema"},
      {"{\"type\":5}", "response_format: type must be a string or an array"},
      {"{\"type\":[\"string\",1]}", "response_format: a type must be a string"},
      {"{\"type\":[\"strin\",1]}", "response_format: a type must be a string"},
      {"{\"type\":\"strin\"}", "response_format: unknown type strin"},
      {"{\"type\":[\"null\",\"date\"]}", "response_format: unknown type date"},
      {nested_items(65), "response_format: the schema nests deeper than 64"},
      {long_enum, "response_format: the schema's grammar is longer than 65536 characters"},
  };
  for (const Case& c : cases) {
    auto text = schema_grammar_text(parse(c.schema));
    // The printed schema is cut to 80 characters, because the long enum would otherwise put more
    // than 60000 into the output.
    ASSERT_FALSE(text) << c.schema.substr(0, 80);
    EXPECT_EQ(text.error().message(), c.message) << c.schema.substr(0, 80);
  }
  // 64 levels pass while the table above refuses 65, which fixes the nesting limit from both
  // sides.
  EXPECT_TRUE(schema_grammar_text(parse(nested_items(64))));
}

// Works on a SchemaContext directly, because reaching the length limit exactly through schema text
// would be awkward.
TEST(SchemaGrammar, ContextLimitsAndRuleNames) {
  const OrderedJson root = parse("{}");
  SchemaContext ctx(root);
  // Starting at 65530, the six characters of abcdef bring the total to exactly 65536, which is
  // still allowed, and one more character is refused. The rule's name s0 does not count towards
  // the total.
  ctx.total = 65530;
  auto name = add_schema_rule(ctx, "abcdef");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "s0");
  auto over = add_schema_rule(ctx, "x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "response_format: the schema's grammar is longer than 65536 characters");
  // The refused rule leaves no trace: still one rule, and the total is not raised beyond the
  // limit.
  EXPECT_EQ(ctx.rules.size(), 1u);
  EXPECT_EQ(ctx.total, 65536u);
  // The depth goes back down after a failure.
  SchemaContext fresh(root);
  EXPECT_FALSE(schema_to_grammar(fresh, parse("{\"enum\":[]}")));
  EXPECT_EQ(fresh.depth, 0u);
}

TEST(SchemaGrammar, ManyMembersStayCheap) {
  // A schema object with thousands of members and many references into it.
  std::string defs;
  // The definitions d0 to d2999 each allow their own number, but just the multiples of ten are
  // referenced, which gives 300 alternatives. No time is measured; a lookup that walks the members
  // for each reference would show up as a slow test.
  std::string refs;
  for (int i = 0; i < 3000; ++i) {
    // Doubled braces are fmt's escape for a literal brace, so i = 10 appends ,"d10":{"const":10}.
    defs += fmt::format("{}\"d{}\":{{\"const\":{}}}", i ? "," : "", i, i);
    if (i % 10 == 0) refs += fmt::format("{}{{\"$ref\":\"#/$defs/d{}\"}}", refs.empty() ? "" : ",", i);
  }
  const std::string schema = "{\"$defs\":{" + defs + "},\"anyOf\":[" + refs + "]}";
  auto g = schema_grammar(schema);
  ASSERT_TRUE(g);
  // 2990 is the last referenced definition. 2991 is defined too, but nothing refers to it, so
  // being defined is not enough to be accepted.
  EXPECT_TRUE(accepts(g, "2990"));
  EXPECT_FALSE(accepts(g, "2991"));
}

TEST(ResponseFormat, ChoosesTheGrammar) {
  // The result has two layers: the outer one says whether the request was valid, the inner pointer
  // whether there is a grammar to apply. This helper wants success with a null pointer, which
  // means unrestricted text.
  auto none = [](std::string_view rf) {
    auto g = response_format_grammar(parse(rf));
    EXPECT_TRUE(g) << rf << ": " << (g ? "" : g.error().full());
    EXPECT_TRUE(g && !*g) << rf;
  };
  none("null");
  none("{\"type\":\"text\"}");
  none("{\"type\":\"text\",\"schema\":{\"type\":\"integer\"}}");

  // Folds a failed request and a valid one without a grammar into the same null pointer, so the
  // ASSERT_TRUE after each call catches both.
  auto grammar = [](std::string_view rf) {
    auto g = response_format_grammar(parse(rf));
    EXPECT_TRUE(g) << rf << ": " << (g ? "" : g.error().full());
    return g && *g ? *g : nullptr;
  };
  {
    auto g = grammar("{\"type\":\"json_object\"}");
    ASSERT_TRUE(g);
    EXPECT_TRUE(accepts(g, "{\"a\": 1}"));
    EXPECT_FALSE(accepts(g, "1"));
  }
  {
    auto g = grammar("{\"type\":\"json_object\",\"schema\":null}");
    ASSERT_TRUE(g);
    EXPECT_FALSE(accepts(g, "1"));
  }
  {
    // A schema given with json_object replaces the JSON mode grammar. That is why a bare 1 passes
    // here, while the null schema above still demands an object.
    auto g = grammar("{\"type\":\"json_object\",\"schema\":{\"type\":\"integer\"}}");
    ASSERT_TRUE(g);
    EXPECT_TRUE(accepts(g, "1"));
  }
  {
    // With both places filled, the schema inside json_schema wins over the outer one: true is
    // accepted and the outer integer schema plays no part.
    auto g = grammar("{\"type\":\"json_schema\",\"json_schema\":{\"name\":\"n\",\"schema\":{\"type\":\"boolean\"}},"
                     "\"schema\":{\"type\":\"integer\"}}");
    ASSERT_TRUE(g);
    EXPECT_TRUE(accepts(g, "true"));
    EXPECT_FALSE(accepts(g, "1"));
  }
  // The outer schema is used when the inner one is null, when json_schema is absent, and when
  // json_schema is not an object.
  for (const char* rf : {"{\"type\":\"json_schema\",\"json_schema\":{\"schema\":null},\"schema\":{\"type\":\"integer\"}}",
                         "{\"type\":\"json_schema\",\"schema\":{\"type\":\"integer\"}}",
                         "{\"type\":\"json_schema\",\"json_schema\":7,\"schema\":{\"type\":\"integer\"}}"}) {
    auto g = grammar(rf);
    ASSERT_TRUE(g) << rf;
    EXPECT_TRUE(accepts(g, "1")) << rf;
  }
  {
    auto g = grammar("{\"type\":\"json_schema\",\"schema\":true}");
    ASSERT_TRUE(g);
    EXPECT_TRUE(accepts(g, "[1]"));
  }

  struct Bad {
    std::string rf;
    std::string message;
  };
  // A boolean counts as a schema: false gets the message of a schema that takes no value, whereas
  // 5 and "x" are told that an object is needed. Errors of the schema translation come through
  // with their text unchanged.
  const std::vector<Bad> bad = {
      {"{}", "response_format.type must be text, json_object or json_schema"},
      {"{\"type\":\"xml\"}", "response_format.type must be text, json_object or json_schema"},
      {"{\"type\":null}", "response_format.type must be text, json_object or json_schema"},
      {"\"json_object\"", "response_format.type must be text, json_object or json_schema"},
      {"[]", "response_format.type must be text, json_object or json_schema"},
      {"{\"type\":\"json_schema\"}", "response_format: the schema must be an object"},
      {"{\"type\":\"json_schema\",\"json_schema\":{\"schema\":5}}", "response_format: the schema must be an object"},
      {"{\"type\":\"json_object\",\"schema\":\"x\"}", "response_format: the schema must be an object"},
      {"{\"type\":\"json_schema\",\"schema\":false}", "response_format: a false schema takes no value"},
      {"{\"type\":\"json_schema\",\"schema\":{\"type\":\"date\"}}", "response_format: unknown type date"},
  };
  for (const Bad& b : bad) {
    auto g = response_format_grammar(parse(b.rf));
    ASSERT_FALSE(g) << b.rf;
    EXPECT_EQ(g.error().message(), b.message) << b.rf;
  }
}

// Both arguments are pointers and null means not given. A response_format holding JSON null counts
// as not given as well, so it can accompany a grammar text without a conflict.
TEST(ResponseFormat, GrammarTextOrResponseFormat) {
  const std::string text = "root ::= \"yes\"";
  const OrderedJson rf = parse("{\"type\":\"json_object\"}");
  const OrderedJson null_rf;
  {
    auto g = request_grammar(&text, &rf);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "grammar and response_format do not go together");
  }
  {
    auto g = request_grammar(&text, &null_rf);
    ASSERT_TRUE(g && *g);
    EXPECT_TRUE(accepts(*g, "yes"));
  }
  {
    auto g = request_grammar(nullptr, &rf);
    ASSERT_TRUE(g && *g);
    EXPECT_TRUE(accepts(*g, "{}"));
  }
  {
    auto g = request_grammar(nullptr, nullptr);
    // With neither argument the call succeeds and holds no grammar, so callers have to check the
    // inner pointer before using it.
    ASSERT_TRUE(g);
    EXPECT_FALSE(*g);
  }
  {
    const std::string broken = "root ::= (";
    auto g = request_grammar(&broken, nullptr);
    ASSERT_FALSE(g);
    // The text is ten characters long, so the missing parenthesis is reported at its end.
    EXPECT_EQ(g.error().message(), "grammar: ')' expected at character 10");
  }
}

}  // namespace
}  // namespace torvex
