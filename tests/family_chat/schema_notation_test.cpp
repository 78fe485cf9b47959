// The type notation of tool schemas.
#include <gtest/gtest.h>

#include "family_chat/family_chat.hpp"
#include "family_tests.hpp"

namespace torvex {
namespace {

using family_test::json;

// Renders one schema and checks the reference list on the way. The parsed schema is passed twice
// so that a pointer such as #/$defs/node is looked up in the same document that is being written
// out.
std::string notation(std::string_view schema, std::string_view indent = "  ") {
  const OrderedJson s = json(schema);
  std::vector<std::string> refs;
  std::string out = schema_type_notation(s, indent, s, refs);
  // The list starts empty and has to be empty again afterwards: a reference left behind would make
  // a later, harmless use of the same definition look like a cycle.
  EXPECT_TRUE(refs.empty());
  return out;
}

TEST(SchemaNotation, Cases) {
  struct Case {
    std::string schema;
    std::string expected;
  };
  // Properties missing from required get a question mark. An enum is written anew for each listed
  // type: with integer and string, the values 1 and "a" give 1 | a under integer and just "a" in
  // quotes under string, where the number is left out. A definition that refers to itself is
  // expanded once and then becomes any. In a pointer, ~1 stands for a slash, and +0 is taken as an
  // index while -0 is not. A default of null still wins over default_value.
  const std::vector<Case> cases = {
      // The worked example.
      {R"({"type": "object", "properties": {"city": {"type": "string", "description": "City name"},
          "days": {"type": "integer", "minimum": 1, "default": 3},
          "units": {"type": "string", "enum": ["metric", "imperial"]},
          "filters": {"type": "object", "properties": {"tags": {"type": "array", "items": {"type": "string"}}}}},
          "required": ["city"]})",
       "{\n  // City name\n  city: string,\n  // minimum: 1\n  days?: integer, // default: 3\n  units?: \"metric\" | "
       "\"imperial\",\n  filters?: {\n    tags?: (string)[],\n  },\n}"},
      {R"({"type": ["string", "null"]})", "(string) | (null)"},
      {R"({"anyOf": [{"type": "integer"}, {"type": "string", "format": "date"}]})", "(integer) | (Date)"},
      {R"({"allOf": [{"type": "integer"}, {"type": "boolean"}]})", "(integer) & (boolean)"},
      {R"({"oneOf": "x", "allOf": [{"type": "null"}]})", "(null)"},
      {R"({"type": "array", "prefixItems": [{"type": "number"}, {"type": "boolean"}]})", "[number, boolean]"},
      {R"({"type": "array", "items": [{"type": "int"}]})", "[integer]"},
      {R"({"type": "array"})", "Array<any>"},
      {R"({"enum": ["a", 1, null, true]})", "\"a\" | 1 | None | True"},
      {R"({"enum": "x"})", "any"},
      {R"({"const": "x"})", "\"x\""},
      {R"({"const": null})", "null"},
      {R"({"const": [1]})", "any"},
      {R"({"type": "boolean", "const": false})", "false"},
      {R"({"type": "boolean", "const": 1})", "boolean"},
      {R"({"type": "integer", "enum": [1, "two"]})", "1 | two"},
      {R"({"type": "number", "const": 2.5})", "2.5"},
      {R"({"type": "object", "additionalProperties": {"type": "integer"}})", "{\n  [key: string]: integer,\n}"},
      {R"({"type": "object", "additionalProperties": true})", "{\n  [key: string]: any,\n}"},
      {R"({"type": "object", "properties": {"[key: string]": {"type": "null"}}})", "{\n  [key: string]: null,\n}"},
      {R"({"$defs": {"node": {"type": "object", "properties": {"next": {"$ref": "#/$defs/node"}}}},
          "$ref": "#/$defs/node"})",
       "{\n  next?: any,\n}"},
      {R"({"$defs": {"x": "text"}, "$ref": "#/$defs/x"})", "any"},
      {R"({"$ref": "#/$defs/missing"})", "any"},
      {R"({"$ref": "other.json#/x"})", "any"},
      {R"({"list": [{"type": "string"}], "$ref": "#/list/+0"})", "string"},
      {R"({"list": [{"type": "string"}], "$ref": "#/list/-0"})", "any"},
      {R"({"list": [{"type": "string"}], "$ref": "#/list/1"})", "any"},
      {R"({"a/b": {"type": "null"}, "$ref": "#/a~1b"})", "null"},
      {R"({"$ref": 5, "type": "string"})", "string"},
      {"{}", "any"},
      {R"({"not": {}})", "unknown"},
      {R"({"type": "object"})", "{\n}"},
      {R"({"anyOf": []})", ""},
      {R"({"type": []})", ""},
      {R"({"type": "object", "properties": {"x": {"type": "string", "enum": [1]}}})", "{\n  x?: ,\n}"},
      {R"({"type": "object", "properties": {"d": {"type": "string", "description": "one\n \n  two \r\n"}}})",
       "{\n  // one\n  // two\n  d?: string,\n}"},
      {R"({"type": "object", "properties": {"p": {"type": "string", "pattern": "^[a-z]+$", "maxLength": null,
          "uniqueItems": true}}})",
       "{\n  // pattern: \"^[a-z]+$\"\n  // uniqueItems: True\n  p?: string,\n}"},
      {R"({"type": "object", "properties": {"a": {"default": null, "default_value": 1}, "b": {"default_value": "s"}}})",
       "{\n  a?: any, // default: None\n  b?: any, // default: \"s\"\n}"},
      {R"({"type": "object", "properties": {"q\"\n": {"const": "a\"b"}}})", "{\n  q\"\n?: \"a\"b\",\n}"},
      {R"({"type": "dict", "properties": {"a": {"type": "float"}, "b": {"type": "int"}, "c": {"type": "bool"}}})",
       "{\n  a?: number,\n  b?: integer,\n  c?: any,\n}"},
      {R"({"type": [1, "object"], "properties": {"k": {"type": "string"}}, "required": ["k"]})",
       "(any) | ({\n  k: string,\n})"},
      {R"({"type": ["integer", "string"], "enum": [1, "a"]})", "(1 | a) | (\"a\")"},
      {R"({"type": ["array", "boolean"], "items": {"type": "null"}})", "((null)[]) | (boolean)"},
      {R"({"type": "string", "format": "date-time"})", "Date"},
      {R"({"properties": {"a": {"type": "null"}}})", "{\n  a?: null,\n}"},
  };
  // The schema text itself labels a failure, as these cases have no names.
  for (const Case& c : cases) EXPECT_EQ(notation(c.schema), c.expected) << c.schema;
  // The closing brace stands two columns left of the indent: four spaces leave two before it.
  EXPECT_EQ(notation(R"({"type": "object"})", "    "), "{\n  }");
  // With a single space the subtraction stops at zero, so the brace starts its line.
  EXPECT_EQ(notation(R"({"type": "object"})", " "), "{\n}");
}

TEST(SchemaNotation, DeepSchemasStayBounded) {
  // References to distinct definitions nest without a cycle; the notation
  // stops at its depth bound instead of recursing on.
  std::string defs;
  for (int i = 0; i < 2000; ++i) {
    if (i > 0) defs += ", ";
    // Doubled braces are fmt's escape for literal ones. For i = 0 this adds an array d0 whose
    // items refer to d1.
    defs += fmt::format(R"("d{}": {{"type": "array", "items": {{"$ref": "#/$defs/d{}"}}}})", i, i + 1);
  }
  const std::string schema = R"({"$defs": {)" + defs + R"(}, "$ref": "#/$defs/d0"})";
  const std::string out = notation(schema);
  // An array is written as its item type in parentheses followed by [], so each level opens one
  // more parenthesis at the front, and three of them show that at least three levels were
  // expanded.
  EXPECT_TRUE(out.starts_with("(((")) << out.substr(0, 40);
  EXPECT_NE(out.find("any"), std::string::npos);
}

TEST(SchemaNotation, FanOutOfReferencesStaysBounded) {
  // Each definition names the next twice: without a cycle, within the depth
  // bound, and 2^30 schemas if every reference were expanded. The notation
  // stops at its budget.
  std::string defs;
  // Writes d0 to d29, where each refers to the next; the last pair of references names d30, which
  // is added after the loop.
  for (int i = 0; i < 30; ++i) {
    if (i > 0) defs += ", ";
    // The numbered fields let d{1} appear twice from one argument. fmt does not allow numbered and
    // plain fields in the same string, so {0} needs its number too.
    defs += fmt::format(R"("d{0}": {{"anyOf": [{{"$ref": "#/$defs/d{1}"}}, {{"$ref": "#/$defs/d{1}"}}]}})", i, i + 1);
  }
  // Ends the chain in a real type, so that a fully expanded branch reads string and not any.
  defs += R"(, "d30": {"type": "string"})";
  const std::string schema = R"({"$defs": {)" + defs + R"(}, "$ref": "#/$defs/d0"})";
  const std::string out = notation(schema);
  // The shift gives 4,194,304 bytes as the upper limit for the whole text.
  EXPECT_LE(out.size(), std::size_t{4} << 20);
  // The first branches are written out to the leaves; the top level's
  // second branch comes after the budget.
  const std::string head = std::string(30, '(').append("string) | (string))");
  // d29 alone reads (string) | (string), and each of the 29 definitions above it puts one more
  // parenthesis in front, which makes 30.
  EXPECT_TRUE(out.starts_with(head)) << out.substr(0, 60);
  // The second branch of d0 is written last, so any in that place shows that it was not expanded.
  EXPECT_TRUE(out.ends_with(") | (any)")) << out.substr(out.size() - 60);
}

}  // namespace
}  // namespace torvex
