// The zodudozu4 prompt format and the type notation of tool schemas.
#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/core.h>

#include "base/text.hpp"
#include "family_chat/family_chat.hpp"

namespace torvex {

using family_chat_detail::split_pieces;

namespace {

// A schema nested (or expanded through references) deeper than this is
// written as "any", so that no schema exhausts the stack.
constexpr std::size_t kMaxNotationDepth = 64;
// References may fan out without a cycle (each definition naming the next
// twice, say): past this many schemas or bytes written for one tool, every
// further schema is written as "any", so the notation stays linear in the
// request's size.
constexpr std::size_t kMaxNotationNodes = 20000;
// Nested text counts again at each enclosing schema, because every render adds its whole result.
// The limit is checked before a schema is rendered, so the total can end above it.
constexpr std::size_t kMaxNotationBytes = std::size_t{1} << 20;

// The set of keywords shown as comment lines above a property. Its order does not matter: the
// lines follow the order of the members in the schema.
constexpr std::array<std::string_view, 14> kConstraintKeys = {
    "format",    "maximum",   "minimum",     "pattern",       "maxItems",         "minItems",        "minLength",
    "maxLength", "multipleOf", "uniqueItems", "minProperties", "maxProperties", "exclusiveMinimum", "exclusiveMaximum"};

// Missing, null, false, zero, the empty string and empty containers count as false. NaN counts as
// true, since it does not compare equal to 0.0.
bool truthy(const OrderedJson* v) {
  if (v == nullptr) return false;
  switch (v->type()) {
    case JsonType::Null: return false;
    case JsonType::Bool: return *v->as_bool();
    case JsonType::Number: {
      const double d = v->as_number()->as_f64();
      return !(d == 0.0);
    }
    case JsonType::String: return !v->as_string()->empty();
    case JsonType::Array:
    case JsonType::Object: return v->size() != 0;
  }
  return false;
}

// Looks a member up the way the notation does: the first member of the key.
const OrderedJson* member(const OrderedJson& v, std::string_view key) {
  const OrderedJson::Object* o = v.as_object();
  if (o == nullptr) return nullptr;
  for (const auto& [k, value] : *o)
    if (k == key) return &value;
  return nullptr;
}


// These predicates accept nullptr, so the result of member() can go straight in without a separate
// check for a missing key.
bool is_object(const OrderedJson* v) { return v != nullptr && v->is_object(); }
bool is_array(const OrderedJson* v) { return v != nullptr && v->is_array(); }

bool is_string_text(const OrderedJson* v, std::string_view text) {
  return v != nullptr && v->is_string() && *v->as_string() == text;
}

// The lines of a description: split at line feeds, trimmed, blank ones dropped.
std::vector<std::string_view> description_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view piece : split_pieces(text, "\n")) {
    piece = trim_unicode_space(piece);
    if (!piece.empty()) lines.push_back(piece);
  }
  return lines;
}

// A JSON pointer walk from the root; nullptr on a miss.
const OrderedJson* resolve_pointer(const OrderedJson& root, std::string_view pointer) {
  // The caller has already removed the leading "#/". Each step must land on an object member or an
  // array element; a scalar with path left over is a miss.
  const OrderedJson* at = &root;
  for (std::string_view raw : split_pieces(pointer, "/")) {
    std::string token;
    std::string step1;
    std::size_t pos = 0;
    // The order matters: "~01" has no "~1" in it, so it passes the first loop unchanged and the
    // second turns it into "~1". The other way round it would end up as "/".
    while (true) {  // "~1" -> "/" first, then "~0" -> "~"
      const std::size_t hit = raw.find("~1", pos);
      if (hit == std::string_view::npos) break;
      step1.append(raw.substr(pos, hit - pos)).push_back('/');
      pos = hit + 2;
    }
    step1.append(raw.substr(pos));
    pos = 0;
    while (true) {
      const std::size_t hit = step1.find("~0", pos);
      if (hit == std::string::npos) break;
      token.append(step1.substr(pos, hit - pos)).push_back('~');
      pos = hit + 2;
    }
    token.append(step1.substr(pos));
    if (at->is_object()) {
      at = member(*at, token);
      if (at == nullptr) return nullptr;
    } else if (const OrderedJson::Array* a = at->as_array()) {
      // In an array the token has to parse as a decimal index below the size; anything else is a
      // miss, not an error.
      const std::optional<std::uint64_t> index = parse_plus_decimal(token);
      if (!index || *index >= a->size()) return nullptr;
      at = &(*a)[*index];
    } else {
      return nullptr;
    }
  }
  return at;
}

// The state of one rendering. The methods call each other recursively and meet again in render(),
// which keeps the budget, while render_node() picks the form. The counters and ref_stack are
// shared by the whole recursion. Both references must outlive the object, and root is what "$ref"
// pointers are resolved against.
struct Notation {
  const OrderedJson& root;
  std::vector<std::string>& ref_stack;
  std::size_t depth = 0;
  std::size_t nodes = 0;    // schemas rendered so far
  std::size_t emitted = 0;  // bytes of their notations together

  std::string render(const OrderedJson& schema, std::string_view indent);
  std::string render_node(const OrderedJson& schema, std::string_view indent);
  std::string object_notation(const OrderedJson& schema, std::string_view indent);
  std::string array_notation(const OrderedJson& schema, std::string_view indent);
  std::string tuple(const OrderedJson::Array& items, std::string_view indent);
  std::string alternative(const OrderedJson& name, const OrderedJson& parent, std::string_view indent);
};

// With quote_strings, ["a", 1] becomes "a" | 1 with the quotes kept; without it strings go through
// json_prompt_text like every other value. Numeric types pass false, untyped enums pass true.
std::string enum_text(const OrderedJson::Array& values, bool quote_strings) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(" | ");
    if (quote_strings && values[i].is_string())
      out.append("\"").append(*values[i].as_string()).append("\"");
    else
      out.append(json_prompt_text(values[i]));
  }
  return out;
}

// Used when no known type applies: a schema with an object under "not" becomes "unknown", any
// other becomes "any".
std::string fallback(const OrderedJson& schema) { return is_object(member(schema, "not")) ? "unknown" : "any"; }

// Each item is rendered by position, so items of string and integer type give "[string, integer]",
// and an empty list gives "[]".
std::string Notation::tuple(const OrderedJson::Array& items, std::string_view indent) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(render(items[i], indent));
  }
  return out + "]";
}

// "prefixItems" wins over "items" when it is an array. A single item schema is put in parentheses
// so that a union inside stays grouped: string items give "(string)[]". An array under "items" is
// read as a tuple as well.
std::string Notation::array_notation(const OrderedJson& schema, std::string_view indent) {
  const OrderedJson* prefix = member(schema, "prefixItems");
  if (is_array(prefix)) return tuple(*prefix->as_array(), indent);
  const OrderedJson* items = member(schema, "items");
  if (is_object(items)) {
    std::string out = "(";
    out.append(render(*items, indent)).append(")[]");
    return out;
  }
  if (is_array(items)) return tuple(*items->as_array(), indent);
  return "Array<any>";
}

// The indent given is that of the member lines, not of the braces. Members are gathered first,
// with additional properties as a last pseudo member, and then written one by one with their
// comments, type and default.
std::string Notation::object_notation(const OrderedJson& schema, std::string_view indent) {
  std::vector<std::pair<std::string, const OrderedJson*>> members;
  const OrderedJson* properties = member(schema, "properties");
  if (is_object(properties))
    for (const auto& [name, s] : *properties->as_object()) members.emplace_back(name, &s);
  // Static because the member list holds pointers: the stand-alone "any" schema has to live as
  // long as the list that points at it.
  static const OrderedJson kAny = [] {
    OrderedJson any = OrderedJson::object();
    any.set("type", "any");
    return any;
  }();
  // An object here is the schema of the extra values and true means any value. False, a missing
  // key and other kinds of value add no index signature.
  const OrderedJson* extra = member(schema, "additionalProperties");
  if (is_object(extra))
    members.emplace_back("[key: string]", extra);
  else if (extra != nullptr && extra->as_bool() == true)
    members.emplace_back("[key: string]", &kAny);
  std::vector<std::string_view> required;
  if (const OrderedJson* r = member(schema, "required"); is_array(r))
    for (const OrderedJson& name : *r->as_array())
      if (name.is_string()) required.push_back(*name.as_string());

  std::string out = "{\n";
  // Nested types get two more spaces. Their closing brace drops two again, so it lines up with the
  // member line that opened it.
  const std::string inner = std::string(indent) + "  ";
  for (const auto& [name, s] : members) {
    if (s->is_object()) {
      if (const OrderedJson* d = member(*s, "description"); d != nullptr && d->is_string())
        for (std::string_view line : description_lines(*d->as_string()))
          fmt::format_to(std::back_inserter(out), "{}// {}\n", indent, line);
      // Walks the property's own members, not the key table, so the comments keep the schema's
      // order. Null constraints are left out, and strings are quoted while other values are not.
      for (const auto& [key, value] : *s->as_object()) {
        if (value.is_null()) continue;
        if (std::find(kConstraintKeys.begin(), kConstraintKeys.end(), key) == kConstraintKeys.end()) continue;
        if (value.is_string())
          fmt::format_to(std::back_inserter(out), "{}// {}: \"{}\"\n", indent, key, *value.as_string());
        else
          fmt::format_to(std::back_inserter(out), "{}// {}: {}\n", indent, key, json_prompt_text(value));
      }
    }
    const std::string type = render(*s, inner);
    // The index signature has no "?" since it names no single property. Every other member is
    // optional unless "required" lists it.
    const bool is_required =
        name == "[key: string]" || std::find(required.begin(), required.end(), name) != required.end();
    fmt::format_to(std::back_inserter(out), "{}{}{}: {},", indent, name, is_required ? "" : "?", type);
    // "default" takes precedence, and "default_value" is read only when that key is missing. A
    // default that is present but null still counts as present and is written.
    const OrderedJson* def = member(*s, "default");
    if (def == nullptr) def = member(*s, "default_value");
    if (def != nullptr) {
      if (def->is_string())
        fmt::format_to(std::back_inserter(out), " // default: \"{}\"", *def->as_string());
      else
        fmt::format_to(std::back_inserter(out), " // default: {}", json_prompt_text(*def));
    }
    out.push_back('\n');
  }
  // The closing brace sits two columns left of the members, e.g. at column 2 for an indent of
  // four. An indent shorter than two gives column 0 instead of wrapping around below zero.
  out.append(indent.substr(0, indent.size() < 2 ? 0 : indent.size() - 2));
  out.push_back('}');
  return out;
}

// Renders one entry of a "type" list. It builds a small schema with that single type and copies
// over just the parent's keywords that belong to it, then renders it the normal way. So ["string",
// "null"] becomes "(string) | (null)", and with "properties" present only an object entry shows
// them. Every result carries its own parentheses.
std::string Notation::alternative(const OrderedJson& name, const OrderedJson& parent, std::string_view indent) {
  const auto wrap = [](std::string s) { return "(" + s + ")"; };
  const std::string* n = name.as_string();
  if (n == nullptr) return "(any)";
  OrderedJson one = OrderedJson::object();
  if (*n == "null") return "(null)";
  if (*n == "object" || *n == "dict") {
    one.set("type", "object");
    const OrderedJson* p = member(parent, "properties");
    // Cloned because the temporary schema owns its members while the parent is const and still
    // needed for the other entries. Missing or empty values become empty containers.
    one.set("properties", truthy(p) ? json_clone(*p) : OrderedJson::object());
    const OrderedJson* r = member(parent, "required");
    one.set("required", truthy(r) ? json_clone(*r) : OrderedJson::array());
    if (const OrderedJson* extra = member(parent, "additionalProperties"))
      one.set("additionalProperties", json_clone(*extra));
    return wrap(render(one, indent));
  }
  if (*n == "array") {
    one.set("type", "array");
    // Only one of the two is copied, with the same precedence as in array_notation(), which reads
    // the result.
    if (const OrderedJson* p = member(parent, "prefixItems"); is_array(p))
      one.set("prefixItems", json_clone(*p));
    else if (const OrderedJson* items = member(parent, "items"))
      one.set("items", json_clone(*items));
    return wrap(render(one, indent));
  }
  const OrderedJson* constant = member(parent, "const");
  if (*n == "string") {
    const OrderedJson* e = member(parent, "enum");
    // Without a const or a non-empty enum the answer is known here, so no temporary schema is
    // rendered and none of the node budget is used.
    if (constant == nullptr && !truthy(e)) {
      const OrderedJson* format = member(parent, "format");
      return is_string_text(format, "date") || is_string_text(format, "date-time") ? "(Date)" : "(string)";
    }
    one.set("type", "string");
    if (constant != nullptr)
      one.set("const", json_clone(*constant));
    else
      one.set("enum", json_clone(*e));
    return wrap(render(one, indent));
  }
  if (*n == "integer" || *n == "int" || *n == "number" || *n == "float") {
    one.set("type", *n);
    if (constant != nullptr) {
      one.set("const", json_clone(*constant));
    } else {
      const OrderedJson* e = member(parent, "enum");
      // "enum" is set even when the parent has none. That is harmless, since render_node() uses it
      // for numeric types only when it is a non-empty array.
      one.set("enum", e != nullptr ? json_clone(*e) : OrderedJson());
    }
    return wrap(render(one, indent));
  }
  if (*n == "boolean") {
    // Only a const narrows a boolean here; an "enum" on the parent has no effect on this entry.
    if (constant == nullptr) return "(boolean)";
    one.set("type", "boolean");
    one.set("const", json_clone(*constant));
    return wrap(render(one, indent));
  }
  return "(any)";
}

std::string Notation::render(const OrderedJson& schema, std::string_view indent) {
  // Every recursive step has to come through here, or the limits would not hold. The 20000th
  // schema is still rendered and the next gives "any". Once a limit is reached it stays reached,
  // so the remaining recursion ends quickly.
  if (++nodes > kMaxNotationNodes || emitted >= kMaxNotationBytes) return "any";
  std::string out = render_node(schema, indent);
  emitted += out.size();
  return out;
}

std::string Notation::render_node(const OrderedJson& schema, std::string_view indent) {
  if (!schema.is_object() || depth >= kMaxNotationDepth) return "any";
  // Restores the depth on each of the many returns below, so siblings start from the same depth.
  // Without it the count would grow with the number of schemas instead of the nesting.
  struct Deeper {
    std::size_t& d;
    explicit Deeper(std::size_t& depth) : d(depth) { ++d; }
    ~Deeper() { --d; }
  } deeper(depth);

  // References.
  if (const OrderedJson* ref = member(schema, "$ref"); ref != nullptr && ref->is_string()) {
    const std::string& r = *ref->as_string();
    // The stack holds the references being expanded right now, not all those seen. If
    // "#/$defs/node" has a member "next" that refers to "#/$defs/node", the outer one is expanded
    // and "next" becomes "any". Two siblings with the same reference are both expanded in full.
    if (std::find(ref_stack.begin(), ref_stack.end(), r) != ref_stack.end()) return "any";
    // Only pointers into the root document are followed. A bare "#" does not pass this test either
    // and gives "any".
    if (!r.starts_with("#/")) return "any";
    const OrderedJson* target = resolve_pointer(root, std::string_view(r).substr(2));
    if (!is_object(target)) return "any";
    ref_stack.push_back(r);
    // Only the target is rendered, so keywords next to "$ref" are ignored. The pop has to follow
    // the rendering, or later siblings with this reference would be taken for a cycle.
    std::string out = render(*target, indent);
    ref_stack.pop_back();
    return out;
  }
  // Unions and intersections.
  for (const std::string_view key : {"anyOf", "oneOf", "allOf"}) {
    // The first of the three keys that holds an array decides, and everything else in the schema,
    // "type" included, is then ignored. An anyOf of string and null gives "(string) | (null)";
    // allOf joins with "&" instead.
    const OrderedJson* list = member(schema, key);
    if (!is_array(list)) continue;
    std::string out;
    const std::string_view joiner = key == "allOf" ? " & " : " | ";
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out.append(joiner);
      out.append("(").append(render((*list->as_array())[i], indent)).append(")");
    }
    return out;
  }
  // The type name.
  std::optional<std::string> type;
  // A string names one type, with "dict" read as "object". An array returns at once as a union of
  // alternatives. Any other value leaves the type unset, as if the key were missing.
  if (const OrderedJson* t = member(schema, "type")) {
    if (const std::string* s = t->as_string()) {
      type = *s == "dict" ? std::string("object") : *s;
    } else if (const OrderedJson::Array* list = t->as_array()) {
      std::string out;
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (i > 0) out.append(" | ");
        out.append(alternative((*list)[i], schema, indent));
      }
      return out;
    }
  }
  const OrderedJson* constant = member(schema, "const");
  const OrderedJson* e = member(schema, "enum");
  const bool object_properties = is_object(member(schema, "properties"));
  // Without a type, const comes before enum. An object under "properties" outranks both, and the
  // schema is then written as an object further down.
  if (constant != nullptr && !type && !object_properties) return literal_notation(*constant);
  if (truthy(e) && !type && !object_properties && constant == nullptr)
    return is_array(e) ? enum_text(*e->as_array(), true) : "any";
  // Past this line the type is set. An untyped schema is still taken for an object when it has
  // "properties".
  if (!type) return object_properties ? object_notation(schema, indent) : fallback(schema);
  const std::string& t = *type;
  if (t == "integer" || t == "int" || t == "number" || t == "float") {
    if (constant != nullptr) return literal_notation(*constant);
    if (is_array(e) && e->size() != 0) return enum_text(*e->as_array(), false);
    return t == "integer" || t == "int" ? "integer" : "number";
  }
  if (t == "string") {
    if (constant != nullptr) return literal_notation(*constant);
    if (is_array(e) && e->size() != 0) {
      std::string out;
      // A flag rather than the index decides on the separator, because entries that are not
      // strings are skipped: ["a", 1, "b"] must give "a" | "b" with one bar.
      bool first = true;
      for (const OrderedJson& v : *e->as_array()) {
        if (!v.is_string()) continue;
        if (!first) out.append(" | ");
        first = false;
        out.append("\"").append(*v.as_string()).append("\"");
      }
      return out;
    }
    const OrderedJson* format = member(schema, "format");
    return is_string_text(format, "date") || is_string_text(format, "date-time") ? "Date" : "string";
  }
  if (t == "boolean") {
    // A const that is not a boolean is ignored here, unlike for numbers and strings, where any
    // const is written out as a literal.
    if (constant != nullptr && constant->is_bool()) return *constant->as_bool() ? "true" : "false";
    return "boolean";
  }
  if (t == "null") return "null";
  if (t == "array") return array_notation(schema, indent);
  if (t == "object") return object_notation(schema, indent);
  return fallback(schema);
}

}  // namespace

// Strings are put in quotes, and a constant that is an array or object has no literal form here
// and becomes "any".
std::string literal_notation(const OrderedJson& value) {
  switch (value.type()) {
    case JsonType::Null: return "null";
    case JsonType::Bool: return *value.as_bool() ? "true" : "false";
    case JsonType::Number: return json_prompt_text(value);
    case JsonType::String: return "\"" + *value.as_string() + "\"";
    default: return "any";
  }
}

std::string schema_type_notation(const OrderedJson& schema, std::string_view indent, const OrderedJson& root,
                                 std::vector<std::string>& ref_stack) {
  // The counters start at zero with each call, so the budget applies to one call. The reference
  // stack belongs to the caller, and references already on it are treated as being expanded.
  Notation notation{root, ref_stack};
  return notation.render(schema, indent);
}

namespace {

constexpr std::string_view kRoleSep = "<|role_sep|>\n";
constexpr std::string_view kMessageSep = "<|message_sep|>\n\n";

// Accepts both a bare function object and one wrapped under "function". The description becomes
// comment lines above the type line. A tool without properties gives "type ping = () => any;".
std::string tool_entry(const OrderedJson& tool) {
  const OrderedJson* wrapped = tool.is_object() ? member(tool, "function") : nullptr;
  // A wrapper key holding null counts as missing, and the tool itself is then read as the
  // function.
  const OrderedJson& f = wrapped != nullptr && !wrapped->is_null() ? *wrapped : tool;
  std::string entry;
  std::string name;
  std::string params;
  if (f.is_object()) {
    if (const OrderedJson* d = member(f, "description"); d != nullptr && d->is_string())
      for (std::string_view line : description_lines(*d->as_string())) entry.append("// ").append(line).append("\n");
    if (const OrderedJson* n = member(f, "name"); n != nullptr && n->is_string()) name = *n->as_string();
    if (const OrderedJson* p = member(f, "parameters"); p != nullptr && truthy(member(*p, "properties"))) {
      std::vector<std::string> refs;
      // The parameters schema is its own root, so "#/$defs/X" is looked up inside "parameters" and
      // not in the whole tool. The indent of two puts the closing brace at column 0.
      params = "_: " + schema_type_notation(*p, "  ", *p, refs);
    }
  }
  fmt::format_to(std::back_inserter(entry), "type {} = ({}) => any;\n", name, params);
  return entry;
}

// Writes calls in order, one argument per line. The string attribute tells how to read the value:
// text is written as it is with "true", everything else as JSON with "false", so the text 5 and
// the number 5 stay distinct.
std::string call_block(std::span<const ToolCall> calls) {
  std::string joined;
  for (std::size_t c = 0; c < calls.size(); ++c) {
    if (c > 0) joined.push_back('\n');
    fmt::format_to(std::back_inserter(joined), "<｜GCML｜invoke name=\"{}\">\n", calls[c].name);
    // Arguments that are not an object, or are empty, leave just the opening and closing invoke
    // lines.
    if (const OrderedJson::Object* args = calls[c].arguments.as_object(); args != nullptr && !args->empty()) {
      for (std::size_t a = 0; a < args->size(); ++a) {
        const auto& [key, value] = (*args)[a];
        if (a > 0) joined.push_back('\n');
        if (const std::string* s = value.as_string())
          fmt::format_to(std::back_inserter(joined),
                         "<｜GCML｜parameter name=\"{}\" string=\"true\">{}</｜GCML｜parameter>", key, *s);
        else
          fmt::format_to(std::back_inserter(joined),
                         "<｜GCML｜parameter name=\"{}\" string=\"false\">{}</｜GCML｜parameter>", key,
                         json_write(value));
      }
      joined.push_back('\n');
    }
    joined.append("</｜GCML｜invoke>");
  }
  return "<｜GCML｜tool_calls>\n" + joined + "\n</｜GCML｜tool_calls>";
}

}  // namespace

std::string gigachat4_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                                    bool thinking) {
  std::string out = "<s>";
  // Only a system message in first place is moved into the opening block, which is written even
  // when there is none. Later system messages go through the loop like any other role.
  std::size_t first = 0;
  std::string_view system_text;
  if (!messages.empty() && messages[0].role == "system") {
    system_text = messages[0].content;
    first = 1;
  }
  out.append("system").append(kRoleSep).append(system_text).append(kMessageSep);
  if (!tools.empty()) {
    std::string body = "namespace functions {";
    for (const OrderedJson& tool : tools) body.append("\n").append(tool_entry(tool));
    body.append("\n} // namespace functions");
    out.append("function descriptions").append(kRoleSep).append(body).append("\n\n").append(kMessageSep);
  }
  // The names from the latest assistant message that made calls. Tool messages are matched to them
  // by position. The entries are views into the messages, so the span must stay valid throughout.
  std::vector<std::string_view> call_names;
  for (std::size_t i = first; i < messages.size(); ++i) {
    const ChatMessage& m = messages[i];
    if (m.role == "tool") {
      // Counts the tool messages directly before this one. With tool messages at 3, 4 and 5, i = 5
      // gives q = 2, which is the third call's name. The first of a run opens the block and the
      // others are added to it.
      std::size_t q = 0;
      while (i - q > first && messages[i - q - 1].role == "tool") ++q;
      if (q == 0)
        out.append("function result").append(kRoleSep);
      else
        out.push_back('\n');
      // Results beyond the number of calls reuse the last name, and with no earlier call the name
      // is empty.
      const std::string_view name = q < call_names.size()  ? call_names[q]
                                    : !call_names.empty() ? call_names.back()
                                                          : std::string_view();
      fmt::format_to(std::back_inserter(out), "<function_response name=\"{}\">{}</function_response>", name,
                     m.content);
      // Closes the block only after the last result of a run, so that consecutive results share
      // one role header.
      if (i + 1 >= messages.size() || messages[i + 1].role != "tool") out.append(kMessageSep);
    } else if (m.role == "assistant") {
      std::string_view reasoning = m.reasoning_content ? std::string_view(*m.reasoning_content) : std::string_view();
      std::string_view content = m.content;
      // Reasoning written inside the content replaces reasoning_content. The last closing tag is
      // the cut, and the nearest opener before it starts the reasoning: "<think>a</think>\n\nb"
      // gives "a" and "b". The offsets 7 and 8 are the lengths of the two tags.
      if (const std::size_t close = content.rfind("</think>"); close != std::string_view::npos) {
        std::string_view head = content.substr(0, close);
        const std::size_t open = head.rfind("<think>");
        reasoning = open == std::string_view::npos ? head : head.substr(open + 7);
        content = content.substr(close + 8);
        // If only line feeds are left the search returns npos, which the minimum turns into the
        // full size, leaving the content empty.
        content.remove_prefix(std::min(content.find_first_not_of('\n'), content.size()));
      }
      // The text is dropped but the empty pair of tags is still written, and this comes after the
      // cut above so that inline reasoning does not remain in the content.
      if (!thinking) reasoning = {};
      std::string body = "<think>" + std::string(reasoning) + "</think>";
      if (!content.empty()) body.append("\n\n").append(content);
      if (!m.tool_calls.empty()) {
        body.append("\n\n").append(call_block(m.tool_calls));
        // The names are replaced only by a message that has calls; a plain assistant message in
        // between keeps the earlier ones.
        call_names.clear();
        for (const ToolCall& call : m.tool_calls) call_names.push_back(call.name);
      }
      out.append("assistant").append(kRoleSep).append(body).append(kMessageSep);
    } else {
      out.append(m.role).append(kRoleSep).append(m.content).append(kMessageSep);
    }
  }
  out.append("assistant").append(kRoleSep).append("<think>");
  // The opening tag is always written. With thinking off it is closed at once, in the same form as
  // the history above, so the answer comes next.
  if (!thinking) out.append("</think>\n\n");
  return out;
}

}  // namespace torvex
