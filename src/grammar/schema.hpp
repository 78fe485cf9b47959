// JSON mode and JSON schemas as grammars.
//
// A schema becomes grammar text: "root ::= <expression>", one line
// "s<i> ::= <text>" per generated rule, then json_schema_base_grammar, which
// defines value, object, array, string, number, integer, boolean, null and
// ws. Objects accept their listed properties in schema order only, so the
// schema is read with its members in their written order. Errors are plain
// messages that begin "response_format: ".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "grammar/grammar.hpp"
#include "json/json.hpp"

namespace torvex {

inline constexpr std::uint64_t kSchemaMaxDepth = 64;
inline constexpr std::uint64_t kSchemaMaxGrammarChars = 65536;

// Any JSON object, with at most one space or one line feed and 20 blanks
// between tokens.
extern const std::string_view json_mode_grammar;
// The rules a schema grammar refers to.
extern const std::string_view json_schema_base_grammar;

// The state of one schema conversion.
struct SchemaContext {
  explicit SchemaContext(const OrderedJson& root_schema) : root(&root_schema) {}

  std::vector<std::string> rules;  // rule i is "s<i>"
  // The rule made for each $ref target, by node identity.
  std::unordered_map<const OrderedJson*, std::uint64_t> refs;
  const OrderedJson* root;
  std::uint64_t total = 0;  // bytes of every expression returned and rule added
  std::uint64_t depth = 0;
  // Member look-up of large objects (built on first use, last member wins).
  std::unordered_map<const OrderedJson*, std::unordered_map<std::string_view, const OrderedJson*>> member_index;
};

// The grammar expression of a schema node; may add rules to the context.
Result<std::string> schema_to_grammar(SchemaContext& ctx, const OrderedJson& node);
// Adds a rule and returns its name "s<i>".
Result<std::string> add_schema_rule(SchemaContext& ctx, std::string text);
// A grammar expression matching exactly the value's compact JSON text.
std::string json_literal_rule(const OrderedJson& value);
// Compact JSON text (no spaces), members in their stored order.
std::string json_compact_text(const OrderedJson& value);

// The whole grammar text of a schema (object or boolean).
Result<std::string> schema_grammar_text(const OrderedJson& schema);

// The grammar a request's "response_format" asks for: nullptr for null and
// type "text", JSON mode for "json_object" without a schema, otherwise the
// grammar of the schema. Fails with "response_format.type must be text,
// json_object or json_schema" or a "response_format: " message.
Result<std::shared_ptr<const Grammar>> response_format_grammar(const OrderedJson& response_format);

// The grammar of a request that may carry grammar text or a response format
// (not both); nullptr when it has neither.
Result<std::shared_ptr<const Grammar>> request_grammar(const std::string* grammar_text,
                                                       const OrderedJson* response_format);

}  // namespace torvex
