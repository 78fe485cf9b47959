// JSON schema to grammar text, and the response-format choice between no
// grammar, JSON mode and a schema.
#include <unordered_set>

#include "grammar/schema.hpp"

namespace torvex {

// The root is an object, so a bare array or scalar is refused at the top level though both may
// appear inside. A number is a single digit or up to 16 digits that do not start with 0, so 0 and
// 10 pass and 01 does not. Tokens end in ws themselves, which is why the rules that join them add
// none.
const std::string_view json_mode_grammar = R"GBNF(
root   ::= object
value  ::= object | array | string | number | ("true" | "false" | "null") ws

object ::=
  "{" ws (
            string ":" ws value
    ("," ws string ":" ws value)*
  )? "}" ws

array  ::=
  "[" ws (
            value
    ("," ws value)*
  )? "]" ws

string ::=
  "\"" (
    [^"\\\x7F\x00-\x1F] |
    "\\" (["\\/bfnrt] | "u" [0-9a-fA-F]{4}) # escapes
  )* "\"" ws

number ::= ("-"? ([0-9] | [1-9] [0-9]{0,15})) ("." [0-9]+)? ([eE] [-+]? [0-9] [0-9]{0,15})? ws

# Optional space: by convention, applied in this grammar after literal chars when allowed
ws ::= | " " | "\n" [ \t]{0,20}
)GBNF";

// It has no root rule, because schema_grammar_text writes one in front of it. Generated rules are
// called s0, s1 and so on, so a rule added here must not take a name of that shape.
// schema_type_rule returns type names unchanged, so string, number, integer, boolean and null must
// stay defined here under exactly those names.
const std::string_view json_schema_base_grammar = R"GBNF(
value  ::= object | array | string | number | ("true" | "false" | "null") ws
object ::= "{" ws ( string ":" ws value ("," ws string ":" ws value)* )? "}" ws
array  ::= "[" ws ( value ("," ws value)* )? "]" ws
string ::= "\"" ( [^"\\\x7F\x00-\x1F] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F]{4}) )* "\"" ws
number ::= ("-"? ([0-9] | [1-9] [0-9]{0,15})) ("." [0-9]+)? ([eE] [-+]? [0-9] [0-9]{0,15})? ws
integer ::= ("-"? ([0-9] | [1-9] [0-9]{0,15})) ws
boolean ::= ("true" | "false") ws
null ::= "null" ws
ws ::= | " " | "\n" [ \t]{0,20}
)GBNF";

namespace {

// The last member with the key, or nullptr (also for non-objects).
const OrderedJson* find_last(const OrderedJson& node, std::string_view key) {
  const auto* obj = node.as_object();
  if (!obj) return nullptr;
  // Searching from the back lets the last of several equal keys win, which must agree with the
  // index that member builds for large objects.
  for (auto it = obj->rbegin(); it != obj->rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

// find_last through the context's index for objects with many members, so
// that look-ups stay cheap however large a schema object is.
const OrderedJson* member(SchemaContext& ctx, const OrderedJson& node, std::string_view key) {
  const auto* obj = node.as_object();
  if (!obj) return nullptr;
  if (obj->size() <= 16) return find_last(node, key);
  // The index is keyed by the node's address and holds views of its keys, so the schema must
  // neither move nor change while the context lives. Filling it in stored order makes a later
  // duplicate overwrite an earlier one, the same answer find_last gives.
  auto [it, added] = ctx.member_index.try_emplace(&node);
  if (added)
    for (const auto& m : *obj) it->second[m.first] = &m.second;
  auto found = it->second.find(key);
  return found == it->second.end() ? nullptr : found->second;
}

// Treats an explicit null like a missing keyword. const is looked up without this test, because
// null is a value that const can ask for.
bool present_not_null(const OrderedJson* v) { return v && !v->is_null(); }

// Must give the same spelling as the left-hand sides that schema_grammar_text writes, or
// references would name undefined rules.
std::string rule_name(std::uint64_t i) { return fmt::format("s{}", i); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// "(" + the parts joined by " | " + ")".
std::string alternatives(const std::vector<std::string>& parts) {
  // The parentheses keep the alternation from spreading over its neighbours when the expression is
  // placed inside a longer sequence.
  std::string out = "(";
  out += join(parts, " | ");
  out += ')';
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, char to) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Near the end substr yields fewer characters and so cannot match. The text to find must not
    // be empty, since an empty match would never move i forward.
    if (s.substr(i, from.size()) == from) {
      out += to;
      i += from.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

void write_scalar(const OrderedJson& v, std::string& out) {
  switch (v.type()) {
    case JsonType::Null: out += "null"; break;
    case JsonType::Bool: out += *v.as_bool() ? "true" : "false"; break;
    case JsonType::Number: {
      const JsonNumber& n = *v.as_number();
      switch (n.kind) {
        case JsonNumber::Kind::Unsigned: out += fmt::format("{}", n.u); break;
        case JsonNumber::Kind::Negative: out += fmt::format("{}", n.i); break;
        case JsonNumber::Kind::Float: out += json_shortest_float_text(n.f); break;
      }
      break;
    }
    case JsonType::String: json_write_string(*v.as_string(), out); break;
    case JsonType::Array:
    // Containers write nothing here; json_compact_text opens, walks and closes them itself and
    // passes only scalars.
    case JsonType::Object: break;
  }
}

// Declared ahead because the conversion is mutually recursive: objects and arrays convert their
// children through schema_to_grammar, which leads back to these functions.
Result<std::string> schema_type_rule(SchemaContext& ctx, const OrderedJson& node, const std::string& name);
Result<std::string> schema_array_rule(SchemaContext& ctx, const OrderedJson& node);
Result<std::string> schema_object_rule(SchemaContext& ctx, const OrderedJson& node);

// Walks the pointer after "#/" one segment at a time from the root schema, then turns the node it
// reaches into a rule shared by all references to it. A form such as "#name" matches neither
// branch, leaves target null and is reported as not in the schema.
Result<std::string> schema_ref(SchemaContext& ctx, const std::string& ref) {
  if (ref.empty() || ref[0] != '#') return fail("response_format: only local $refs work, not {}", ref);
  const OrderedJson* target = nullptr;
  if (ref == "#") {
    target = ctx.root;
  } else if (ref.starts_with("#/")) {
    target = ctx.root;
    std::string_view rest = std::string_view(ref).substr(2);
    for (;;) {
      const std::size_t slash = rest.find('/');
      // The order of the two replacements matters. The segment "~01" stands for the key "~1":
      // replacing "~1" first finds nothing, and "~0" then becomes "~". The other way round, the
      // new "~1" would be turned into a slash.
      const std::string seg = replace_all(replace_all(rest.substr(0, slash), "~1", '/'), "~0", '~');
      if (target->is_object()) {
        target = member(ctx, *target, seg);
      } else if (const auto* arr = target->as_array()) {
        std::uint64_t index = 0;
        bool ok = !seg.empty();
        for (char c : seg) {
          if (c < '0' || c > '9') {
            ok = false;
            // Growth stops once index exceeds the array size, so a long run of digits cannot
            // overflow. With 3 elements, "125" goes 1, 12 and then stays at 12, which is still out
            // of range. An empty segment or a character that is not a digit selects nothing.
            break;
          }
          // Past the end already: more digits only make it larger.
          if (index <= arr->size()) index = index * 10 + static_cast<std::uint64_t>(c - '0');
        }
        target = ok && index < arr->size() ? &(*arr)[index] : nullptr;
      } else {
        target = nullptr;
      }
      // A null node counts as missing, wherever on the path it occurs.
      if (!target || target->is_null()) {
        target = nullptr;
        break;
      }
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
  if (!target) return fail("response_format: $ref {} is not in the schema", ref);
  if (auto it = ctx.refs.find(target); it != ctx.refs.end()) return rule_name(it->second);
  // The slot is reserved and registered before the target is converted. A schema that refers to
  // itself then finds its entry in refs and gets the name back instead of recursing without end.
  // For a tree node whose children refer to "#", the inner reference returns the name while the
  // rule is still empty.
  const std::uint64_t index = ctx.rules.size();
  ctx.rules.emplace_back();
  ctx.refs.emplace(target, index);
  std::string expr = TRY(schema_to_grammar(ctx, *target));
  // Stored by index, not through a reference kept from above, because converting the target may
  // add rules and reallocate the vector. The length was already added to total by
  // schema_to_grammar, so it is not counted again.
  ctx.rules[index] = std::move(expr);
  return rule_name(index);
}

// The first keyword that applies decides, in the order $ref, const, enum, anyOf, oneOf, allOf,
// type, and its siblings are then not looked at. What is returned is a name, a sequence or a
// parenthesised alternation, never a bare alternation, so callers can put it into a longer
// sequence as it stands. A new branch must keep to that.
Result<std::string> schema_expression(SchemaContext& ctx, const OrderedJson& node) {
  if (const auto b = node.as_bool(); b && !*b) return fail("response_format: a false schema takes no value");
  // Reached by a true schema, which accepts every value, and by any other node that is not an
  // object.
  if (!node.is_object()) return std::string("value");

  if (const auto* ref = member(ctx, node, "$ref"); ref && ref->is_string()) return schema_ref(ctx, *ref->as_string());
  if (const auto* c = member(ctx, node, "const")) return json_literal_rule(*c);
  if (const auto* e = member(ctx, node, "enum"); present_not_null(e)) {
    const auto* arr = e->as_array();
    if (!arr || arr->empty()) return fail("response_format: enum must be a non-empty array");
    std::vector<std::string> parts;
    for (const auto& v : *arr) parts.push_back(json_literal_rule(v));
    return alternatives(parts);
  }
  // Both keywords turn into the same plain alternation. If a schema has both, anyOf is used.
  for (const char* key : {"anyOf", "oneOf"}) {
    const auto* list = member(ctx, node, key);
    if (!present_not_null(list)) continue;
    const auto* arr = list->as_array();
    if (!arr || arr->empty()) return fail("response_format: {} must be a non-empty array", key);
    std::vector<std::string> parts;
    for (const auto& v : *arr) parts.push_back(TRY(schema_to_grammar(ctx, v)));
    return alternatives(parts);
  }
  if (const auto* all = member(ctx, node, "allOf"); all && all->is_array()) {
    // A single member can stand for the whole list, so it is converted in its place. A grammar
    // expression has no direct way to demand several schemas at once.
    if (all->as_array()->size() != 1) return fail("response_format: allOf works only with one schema");
    return schema_to_grammar(ctx, all->as_array()->front());
  }
  const auto* type = member(ctx, node, "type");
  if (type && type->is_array()) {
    for (const auto& t : *type->as_array())
      if (!t.is_string()) return fail("response_format: a type must be a string");
    std::vector<std::string> parts;
    // Every listed type is converted against the same node, so ["string", "null"] becomes (string
    // | null), while "object" in the list still uses this node's properties.
    for (const auto& t : *type->as_array()) parts.push_back(TRY(schema_type_rule(ctx, node, *t.as_string())));
    if (parts.size() == 1) return parts.front();
    return alternatives(parts);
  }
  if (type && type->is_string()) return schema_type_rule(ctx, node, *type->as_string());
  if (type && !type->is_null()) return fail("response_format: type must be a string or an array");
  // With no type, or a null one, the keywords present imply it: properties means an object and is
  // tested before items, which means an array. With neither, any value is accepted.
  if (present_not_null(member(ctx, node, "properties"))) return schema_object_rule(ctx, node);
  if (present_not_null(member(ctx, node, "items"))) return schema_array_rule(ctx, node);
  return std::string("value");
}

Result<std::string> schema_type_rule(SchemaContext& ctx, const OrderedJson& node, const std::string& name) {
  // These names are rules of json_schema_base_grammar, so the name itself is already the
  // expression.
  if (name == "string" || name == "number" || name == "integer" || name == "boolean" || name == "null") return name;
  if (name == "array") return schema_array_rule(ctx, node);
  if (name == "object") return schema_object_rule(ctx, node);
  return fail("response_format: unknown type {}", name);
}

Result<std::string> schema_array_rule(SchemaContext& ctx, const OrderedJson& node) {
  std::string item = "value";
  if (const auto* items = member(ctx, node, "items"); present_not_null(items)) item = TRY(schema_to_grammar(ctx, *items));
  // The item expression is written twice, for the first element and for the repeated ones. Because
  // the result is a rule name, an enclosing array repeats only that short name, and nested arrays
  // do not double in size at each level. Items of type integer give "[" ws (integer ("," ws
  // integer)*)? "]" ws.
  return add_schema_rule(ctx, "\"[\" ws (" + item + " (\",\" ws " + item + ")*)? \"]\" ws");
}

Result<std::string> schema_object_rule(SchemaContext& ctx, const OrderedJson& node) {
  const auto* props_value = member(ctx, node, "properties");
  const auto* props = props_value ? props_value->as_object() : nullptr;
  // Without listed properties there is nothing to constrain, so the general object rule serves,
  // even if required names some keys.
  if (!props || props->empty()) return std::string("object");

  // The views point into the schema's own strings. Names that are not among the properties have no
  // effect, because the set is only asked about listed keys.
  std::unordered_set<std::string_view> required_names;
  if (const auto* req = member(ctx, node, "required"); req && req->is_array())
    for (const auto& r : *req->as_array())
      if (const auto* s = r.as_string()) required_names.insert(*s);

  const std::size_t n = props->size();
  std::vector<std::string> pairs;
  std::vector<bool> required;
  pairs.reserve(n);
  for (const auto& [key, schema] : *props) {
    std::string expr = TRY(schema_to_grammar(ctx, schema));
    pairs.push_back(json_literal_rule(OrderedJson(key)) + " \":\" ws " + expr);
    required.push_back(required_names.contains(key));
  }

  std::vector<std::string> tails(n);  // tails[j]: the rule name T(j), j >= 1
  // T(j) matches the properties from j to the last, each with its comma in front and optional
  // unless required. Building from the back means T(j + 1) already has a name when T(j) mentions
  // it. With one property the loop does not run, and tails[0] stays empty because the first pair
  // takes no comma.
  for (std::size_t j = n - 1; j >= 1; --j) {
    const std::string suffix = j == n - 1 ? std::string() : " " + tails[j + 1];
    std::string text = required[j] ? "\",\" ws " + pairs[j] + suffix : "(\",\" ws " + pairs[j] + ")?" + suffix;
    tails[j] = TRY(add_schema_rule(ctx, std::move(text)));
  }

  std::vector<std::string> alts;
  bool any_required = false;
  // Each alternative fixes which property comes first, so no comma precedes it. The loop ends at
  // the first required property, since that one cannot be skipped. For a, b (required) and c, the
  // choices are a followed by T(1), or b followed by T(2); starting at c would lose b.
  for (std::size_t j = 0; j < n; ++j) {
    alts.push_back(pairs[j] + " " + (j + 1 < n ? tails[j + 1] : std::string()));
    if (required[j]) {
      any_required = true;
      break;
    }
  }
  // If no property is required, a trailing empty alternative is added so that {} is accepted too.
  std::string text = "\"{\" ws (" + join(alts, " | ") + (any_required ? "" : " | ") + ") \"}\" ws";
  return add_schema_rule(ctx, std::move(text));
}

}  // namespace

std::string json_compact_text(const OrderedJson& value) {
  // Iterative, so that the nesting of a value costs no native stack.
  struct Item {
    const OrderedJson* v;
    std::size_t next;
  };
  std::string out;
  std::vector<Item> work{{&value, 0}};
  while (!work.empty()) {
    const OrderedJson& v = *work.back().v;
    const std::size_t next = work.back().next;
    if (const auto* arr = v.as_array()) {
      // The counter doubles as the state: 0 writes the opening bracket, a value below the size
      // visits that child, and the size closes. An empty array passes through the first and last
      // steps in one turn and gives [].
      if (next == 0) out += '[';
      if (next < arr->size()) {
        if (next > 0) out += ',';
        // The counter must be advanced before the push, because afterwards work.back() is the
        // child.
        ++work.back().next;
        work.push_back(Item{&(*arr)[next], 0});
      } else {
        out += ']';
        work.pop_back();
      }
    } else if (const auto* obj = v.as_object()) {
      if (next == 0) out += '{';
      if (next < obj->size()) {
        if (next > 0) out += ',';
        json_write_string((*obj)[next].first, out);
        out += ':';
        ++work.back().next;
        work.push_back(Item{&(*obj)[next].second, 0});
      } else {
        out += '}';
        work.pop_back();
      }
    } else {
      write_scalar(v, out);
      work.pop_back();
    }
  }
  return out;
}

std::string json_literal_rule(const OrderedJson& value) {
  const std::string text = json_compact_text(value);
  std::string out = "\"";
  out.reserve(text.size() + 8);
  for (char c : text) {
    // The text is escaped a second time, now for the grammar's own quoting. The string a"b has the
    // JSON text "a\"b", which becomes the literal "\"a\\\"b\"" here. The ws that follows allows
    // the same spacing as after other tokens.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\" ws";
  return out;
}

Result<std::string> add_schema_rule(SchemaContext& ctx, std::string text) {
  // Checked before anything is stored, so a refused rule leaves the context as it was.
  if (ctx.total + text.size() > kSchemaMaxGrammarChars)
    return fail("response_format: the schema's grammar is longer than {} characters", kSchemaMaxGrammarChars);
  ctx.total += text.size();
  ctx.rules.push_back(std::move(text));
  return rule_name(ctx.rules.size() - 1);
}

Result<std::string> schema_to_grammar(SchemaContext& ctx, const OrderedJson& node) {
  // The depth also grows through $ref, so it bounds the native recursion of the whole conversion
  // and not just the nesting of the schema text.
  if (ctx.depth >= kSchemaMaxDepth) return fail("response_format: the schema nests deeper than {}", kSchemaMaxDepth);
  ++ctx.depth;
  // The result is kept instead of being passed on with TRY, so that depth is lowered again on
  // failure as well.
  auto expr = schema_expression(ctx, node);
  --ctx.depth;
  if (!expr) return expr;
  // Even a short name such as s12 adds its 3 bytes. As no expression is empty, this also limits
  // how many nodes a schema with many repeated references can make the converter visit.
  ctx.total += expr->size();
  if (ctx.total > kSchemaMaxGrammarChars)
    return fail("response_format: the schema's grammar is longer than {} characters", kSchemaMaxGrammarChars);
  return expr;
}

Result<std::string> schema_grammar_text(const OrderedJson& schema) {
  SchemaContext ctx(schema);
  // The root is converted first because that fills ctx.rules; only then are the slots reserved for
  // $ref targets complete and ready to be written out. {"type":"string"} adds no rule and gives
  // just "root ::= string" before the base rules.
  const std::string root = TRY(schema_to_grammar(ctx, schema));
  std::string text = "root ::= " + root + "\n";
  for (std::size_t i = 0; i < ctx.rules.size(); ++i) text += fmt::format("s{} ::= {}\n", i, ctx.rules[i]);
  text += json_schema_base_grammar;
  return text;
}

namespace {

Result<std::shared_ptr<const Grammar>> compiled(std::string_view text) {
  Grammar g = TRY(compile_grammar(text));
  return std::make_shared<const Grammar>(std::move(g));
}

Result<std::shared_ptr<const Grammar>> schema_grammar(const OrderedJson* schema) {
  // A null pointer means that the request carried no schema, and it gets the same message.
  // Booleans pass: true accepts any value and false is refused later by schema_expression.
  if (!schema || !(schema->is_object() || schema->is_bool()))
    return fail("response_format: the schema must be an object");
  const std::string text = TRY(schema_grammar_text(*schema));
  return compiled(text);
}

}  // namespace

Result<std::shared_ptr<const Grammar>> response_format_grammar(const OrderedJson& rf) {
  // An empty pointer is a success that means output is not constrained, as opposed to a failed
  // Result.
  if (rf.is_null()) return std::shared_ptr<const Grammar>();
  const auto* type = find_last(rf, "type");
  const std::string* name = type ? type->as_string() : nullptr;
  if (name && *name == "text") return std::shared_ptr<const Grammar>();
  if (name && *name == "json_object") {
    const auto* schema = find_last(rf, "schema");
    if (present_not_null(schema)) return schema_grammar(schema);
    return compiled(json_mode_grammar);
  }
  if (name && *name == "json_schema") {
    const OrderedJson* schema = nullptr;
    // The nested json_schema.schema is preferred, and a schema beside type is the fallback when
    // the nested one is missing or null. If neither exists, schema_grammar reports it.
    if (const auto* js = find_last(rf, "json_schema")) schema = find_last(*js, "schema");
    if (!present_not_null(schema)) schema = find_last(rf, "schema");
    return schema_grammar(schema);
  }
  return fail("response_format.type must be text, json_object or json_schema");
}

Result<std::shared_ptr<const Grammar>> request_grammar(const std::string* grammar_text,
                                                       const OrderedJson* response_format) {
  // A null response_format counts as absent, so it may accompany grammar text without a conflict.
  const bool has_format = response_format && !response_format->is_null();
  if (grammar_text && has_format) return fail("grammar and response_format do not go together");
  if (grammar_text) return compiled(*grammar_text);
  if (has_format) return response_format_grammar(*response_format);
  return std::shared_ptr<const Grammar>();
}

}  // namespace torvex
