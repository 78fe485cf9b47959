/*
 * Reads the tool calls in a model's reply back into names and argument texts. parse_tool_calls
 * chooses by format and finds the first opening tag; read_call_blocks then walks the tagged blocks
 * and hands each body to that format's reader, while parse_invoke_calls does its own walking. The
 * readers scan by shortening a view of the text and build the arguments as JSON text piece by
 * piece. These strict paths accept or refuse a reply as a whole, but parse_partial_tool_calls
 * keeps what it could read of a reply that is still growing. No state is kept between calls, so a
 * growing reply is read from its start each time.
 */
#include "chat/tool_calls.hpp"

#include <algorithm>
#include <initializer_list>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "chat/text_util.hpp"

namespace torvex {

using chat_detail::is_all_space;
using chat_detail::trim_end_space;

namespace {

constexpr std::string_view kCallOpen = "<tool_call>";
constexpr std::string_view kCallClose = "</tool_call>";
// This and kParamOpen stop at the equals sign because the name follows; take_tag_head reads it up
// to the closing bracket.
constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kFunctionClose = "</function>";
constexpr std::string_view kParamOpen = "<parameter=";
constexpr std::string_view kParamClose = "</parameter>";

// Position of the first non-white-space character at or after `pos`.
std::size_t skip_space(std::string_view text, std::size_t pos) {
  // `pos` may equal the text's size but not exceed it, or substr throws. When only white space is
  // left the result is text.size(), which read_call_blocks uses as its end test.
  const std::string_view rest = chat_detail::trim_start_space(text.substr(pos));
  return text.size() - rest.size();
}

// Position just after the last "</think>", 0 when there is none.
std::size_t after_last_think(std::string_view text) {
  // Searching from the back skips call tags that the model merely mentions while reasoning. The 8
  // is the length of the closing tag.
  const std::size_t at = text.rfind("</think>");
  return at == std::string_view::npos ? 0 : at + 8;
}

// The "function" object of the first tool entry named `name`.
const OrderedJson* tool_function(std::span<const OrderedJson> tools, std::string_view name) {
  // Entries of another shape are passed over rather than refused, and of two tools with the same
  // name the first one counts.
  for (const OrderedJson& entry : tools) {
    if (!entry.is_object()) continue;
    const OrderedJson& fn = json_get(entry, "function");
    if (!fn.is_object()) continue;
    const std::string* fn_name = json_get(fn, "name").as_string();
    if (fn_name != nullptr && *fn_name == name) return &fn;
  }
  return nullptr;
}

// The "properties" object of the tool named `name`, or nullptr.
const OrderedJson* tool_properties(std::span<const OrderedJson> tools, std::string_view name) {
  // A null result is no error for the callers: property_schema passes it on, and the values are
  // then read without a declared type.
  const OrderedJson* fn = tool_function(tools, name);
  if (fn == nullptr) return nullptr;
  const OrderedJson& params = json_get(*fn, "parameters");
  if (!params.is_object()) return nullptr;
  const OrderedJson& props = json_get(params, "properties");
  return props.is_object() ? &props : nullptr;
}

const OrderedJson* property_schema(const OrderedJson* properties, std::string_view key) {
  if (properties == nullptr) return nullptr;
  // The result is used without a null check, so `properties` must be a JSON object;
  // tool_properties returns nothing else but null.
  const auto* members = properties->as_object();
  for (const auto& [k, v] : *members) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool is_string_schema(const OrderedJson* schema) {
  if (schema == nullptr || !schema->is_object()) return false;
  // Only a plain "string" counts. A schema whose type is missing or is a list of types gives
  // false, and its values are then tried as JSON.
  const std::string* type = json_get(*schema, "type").as_string();
  return type != nullptr && *type == "string";
}

// Appends one "key": value pair of an argument object as json_write writes it.
// Opens the next member of a JSON object being written: `"key": `.
void append_key(std::string& out, bool& first, std::string_view key) {
  // `first` belongs to one object: the caller sets it to true at the opening brace and passes the
  // same variable for each member, so the separator comes before every member but the first.
  if (!first) out.append(", ");
  first = false;
  json_write_string(key, out);
  out.append(": ");
}

void append_pair(std::string& out, bool& first, std::string_view key, const OrderedJson& value) {
  append_key(out, first, key);
  json_write(value, out);
}

// The head of an opening tag at the start of `rest`: what stands between
// `open` and the first `end` after it (NAME of `<function=NAME>`); `rest`
// then starts after the tag. None when `rest` does not start with a whole
// such tag.
std::optional<std::string_view> take_tag_head(std::string_view& rest, std::string_view open,
                                              std::string_view end = ">") {
  // On failure `rest` is left as it was, so the caller can still test it for another tag. For
  // "<function=get>" the opening part is 10 bytes long and the end is found at 13, so the head is
  // the 3 bytes "get" and `rest` continues at 14.
  if (!rest.starts_with(open)) return std::nullopt;
  const std::size_t head_end = rest.find(end, open.size());
  if (head_end == std::string_view::npos) return std::nullopt;
  const std::string_view head = rest.substr(open.size(), head_end - open.size());
  rest.remove_prefix(head_end + end.size());
  return head;
}

using BlockReader = std::optional<ParsedToolCall> (*)(std::string_view block, std::span<const OrderedJson> tools);

// Gives the parser the BlockReader signature, so that read_call_blocks can take any format's
// reader as a function pointer.
std::optional<ParsedToolCall> read_xml_block(std::string_view block, std::span<const OrderedJson> tools) {
  return parse_xml_call_block(block, tools);
}
std::optional<ParsedToolCall> read_json_block(std::string_view block, std::span<const OrderedJson>) {
  return parse_json_call_block(block);
}

// Flint: "name<arg_key>k</arg_key><arg_value>v</arg_value>..." with values
// in their sorted compact JSON form, or as strings when they are no JSON.
std::optional<ParsedToolCall> read_flint_block(std::string_view block, std::span<const OrderedJson>) {
  constexpr std::string_view kKeyOpen = "<arg_key>";
  constexpr std::string_view kKeyClose = "</arg_key>";
  constexpr std::string_view kValueOpen = "<arg_value>";
  constexpr std::string_view kValueClose = "</arg_value>";
  // Without a key tag find gives npos, which min turns into the block's size: the whole block is
  // then the name and the arguments become "{}".
  const std::size_t name_end = std::min(block.find(kKeyOpen), block.size());
  const std::string_view name = trim_unicode_space(block.substr(0, name_end));
  if (name.empty()) return std::nullopt;
  std::string args = "{";
  std::string_view rest = block.substr(name_end);
  bool first = true;
  // White space is not skipped between tags, so they must adjoin. Anything else ends the loop, and
  // the check after it refuses the block unless only white space is left.
  while (rest.starts_with(kKeyOpen)) {
    const std::size_t key_end = rest.find(kKeyClose, kKeyOpen.size());
    if (key_end == std::string_view::npos) return std::nullopt;
    const std::string_view key = rest.substr(kKeyOpen.size(), key_end - kKeyOpen.size());
    rest = rest.substr(key_end + kKeyClose.size());
    if (!rest.starts_with(kValueOpen)) return std::nullopt;
    const std::size_t value_end = rest.find(kValueClose, kValueOpen.size());
    if (value_end == std::string_view::npos) return std::nullopt;
    const std::string_view value = rest.substr(kValueOpen.size(), value_end - kValueOpen.size());
    rest = rest.substr(value_end + kValueClose.size());
    if (!first) args.push_back(',');
    first = false;
    json_write_string(trim_unicode_space(key), args);
    args.push_back(':');
    // The schema is not consulted here: 5 becomes a number, "5" in quotes a string, and a bare
    // word such as Paris, which is no JSON, a string too. Unlike the key, a value kept as text is
    // not trimmed.
    if (auto parsed = json_read(value)) {
      json_write_compact(*parsed, args);
    } else {
      json_write_string(value, args);
    }
  }
  if (!is_all_space(rest)) return std::nullopt;
  args.push_back('}');
  return ParsedToolCall{std::string(name), std::move(args)};
}

// Reads consecutive "<tool_call>...</tool_call>" blocks from `start`, the
// position of the first opening tag, to the end of the text.
std::optional<ParsedReply> read_call_blocks(std::string_view text, std::size_t start,
                                            std::span<const OrderedJson> tools, BlockReader reader) {
  // All or nothing: one malformed block, or other text between or after the blocks, refuses the
  // whole reply. As `start` is at an opening tag, a successful result holds at least one call.
  ParsedReply reply;
  std::size_t pos = start;
  while (true) {
    pos = skip_space(text, pos);
    if (pos == text.size()) break;
    if (!text.substr(pos).starts_with(kCallOpen)) return std::nullopt;
    const std::size_t body = pos + kCallOpen.size();
    // The first closing tag ends the block, even when it stands inside an argument value.
    const std::size_t close = text.find(kCallClose, body);
    if (close == std::string_view::npos) return std::nullopt;
    auto call = reader(text.substr(body, close - body), tools);
    if (!call) return std::nullopt;
    reply.calls.push_back(std::move(*call));
    pos = close + kCallClose.size();
  }
  reply.content = std::string(trim_end_space(text.substr(0, start)));
  return reply;
}

// The call being written in an Xml block without its closing tag: the name
// and the parameters so far, the last one cut where its value still grows.
std::optional<ParsedToolCall> partial_xml_call(std::string_view block, std::span<const OrderedJson> tools) {
  std::string_view rest = block.substr(skip_space(block, 0));
  const std::optional<std::string_view> name = take_tag_head(rest, kFunctionOpen);
  // Stricter than parse_xml_call_block, which accepts unknown names: an unfinished call is handed
  // out only when its name is complete and belongs to a listed tool.
  if (!name || tool_function(tools, *name) == nullptr) return std::nullopt;
  const OrderedJson* properties = tool_properties(tools, *name);
  std::string args = "{";
  bool first = true;
  while (true) {
    rest = rest.substr(skip_space(rest, 0));
    const std::optional<std::string_view> key = take_tag_head(rest, kParamOpen);
    // Reached at the closing function tag, at a parameter tag whose head is still arriving, or at
    // the end of the text. The arguments so far are kept.
    if (!key) break;
    const OrderedJson* schema = property_schema(properties, *key);
    const std::size_t value_end = rest.find(kParamClose);
    if (value_end != std::string_view::npos) {
      append_pair(args, first, *key, xml_parameter_value(rest.substr(0, value_end), schema));
      rest = rest.substr(value_end + kParamClose.size());
      continue;
    }
    // Only a declared string can be handed out while it grows. Another value could still change
    // its form: 12 may become 123 or, with more text, a string. Such a parameter is left out until
    // its closing tag arrives.
    if (is_string_schema(schema)) {
      std::string_view value = rest;
      // Drops the same leading line feed as xml_parameter_value, so that the partial text agrees
      // with the finished value.
      if (value.starts_with('\n')) value.remove_prefix(1);
      // Holds back a tail that may turn out to be the closing tag. A value received as
      // "\nHel\n</par" loses its first line feed and then 6 bytes, leaving Hel.
      value.remove_suffix(closing_tag_overlap(value));
      // Never hand out half of a multi-byte character.
      value = value.substr(0, utf8_complete_prefix(value));
      append_key(args, first, *key);
      json_write_string(value, args);
      args.pop_back();  // the string is still open
    }
    break;
  }
  // The closing brace is left out on purpose, since more members may follow.
  return ParsedToolCall{std::string(*name), std::move(args)};
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace

OrderedJson xml_parameter_value(std::string_view text, const OrderedJson* property_schema) {
  // At most one line feed goes from each end, the ones the prompt's format puts around a value;
  // further ones belong to the value. A lone line feed is used up by the first test and leaves an
  // empty text.
  if (text.starts_with('\n')) text.remove_prefix(1);
  if (text.ends_with('\n')) text.remove_suffix(1);
  // This test must come before the JSON attempt: for a declared string the text 42 has to stay
  // "42" and not become a number.
  if (is_string_schema(property_schema)) return OrderedJson(text);
  if (auto parsed = json_parse_text(text)) return std::move(*parsed);
  // Models also write Python's constants, which are no JSON. Only the comparison uses the trimmed
  // text; when nothing matches, the value keeps its white space.
  const std::string_view t = trim_unicode_space(text);
  if (t == "True") return OrderedJson(true);
  if (t == "False") return OrderedJson(false);
  if (t == "None") return OrderedJson(nullptr);
  return OrderedJson(text);
}

// `tools` only affects how values are typed: an unlisted name is accepted and its parameters are
// read without a schema. A missing closing function tag refuses the block, which is why unfinished
// blocks go to partial_xml_call instead.
std::optional<ParsedToolCall> parse_xml_call_block(std::string_view block, std::span<const OrderedJson> tools) {
  std::string_view rest = block.substr(skip_space(block, 0));
  const std::optional<std::string_view> name = take_tag_head(rest, kFunctionOpen);
  if (!name) return std::nullopt;
  const OrderedJson* properties = tool_properties(tools, *name);
  std::string args = "{";
  bool first = true;
  while (true) {
    rest = rest.substr(skip_space(rest, 0));
    // Tested before the parameter tag because this is the loop's only successful end; it also
    // covers a call without parameters, which gives "{}".
    if (rest.starts_with(kFunctionClose)) {
      if (!is_all_space(rest.substr(kFunctionClose.size()))) return std::nullopt;
      break;
    }
    const std::optional<std::string_view> key = take_tag_head(rest, kParamOpen);
    if (!key) return std::nullopt;
    const std::size_t value_end = rest.find(kParamClose);
    if (value_end == std::string_view::npos) return std::nullopt;
    // Each value ends at the first closing parameter tag. A repeated key is written again, not
    // merged with the earlier one.
    append_pair(args, first, *key, xml_parameter_value(rest.substr(0, value_end), property_schema(properties, *key)));
    rest = rest.substr(value_end + kParamClose.size());
  }
  args.push_back('}');
  return ParsedToolCall{std::string(*name), std::move(args)};
}

std::optional<ParsedToolCall> parse_json_call_block(std::string_view block) {
  auto value = json_parse_text(trim_unicode_space(block));
  if (!value || !value->is_object()) return std::nullopt;
  const OrderedJson& arguments = json_get(*value, "arguments");
  std::string args;
  // Arguments may be an object or a string that itself holds an object's JSON text; {"a": 1} gives
  // the same result either way. Both are parsed and written anew, so the model's own spacing is
  // not kept. Anything else refuses the block.
  if (arguments.is_object()) {
    json_write(arguments, args);
  } else if (const std::string* s = arguments.as_string()) {
    auto inner = json_parse_text(*s);
    if (!inner || !inner->is_object()) return std::nullopt;
    json_write(*inner, args);
  } else {
    return std::nullopt;
  }
  const std::string* name = json_get(*value, "name").as_string();
  if (name == nullptr) return std::nullopt;
  return ParsedToolCall{*name, std::move(args)};
}

// The tag names are put together from the arguments: prefix "｜DSML｜ " and block "calls" give
// "<｜DSML｜ calls>". The prefix has to bring its own trailing space.
std::optional<ParsedReply> parse_invoke_calls(std::string_view text, std::string_view prefix,
                                              std::string_view block) {
  const std::string block_open = concat({"<", prefix, block, ">"});
  const std::string block_close = concat({"</", prefix, block, ">"});
  const std::string invoke_open = concat({"<", prefix, "invoke name=\""});
  const std::string invoke_close = concat({"</", prefix, "invoke>"});
  const std::string param_open = concat({"<", prefix, "parameter name=\""});
  const std::string param_close = concat({"</", prefix, "parameter>"});
  // With the quote as part of the end mark, a lone closing bracket inside a name does not end the
  // tag.
  constexpr std::string_view kHeadEnd = "\">";
  constexpr std::string_view kStringAttr = "\" string=\"";

  const std::size_t start = text.find(block_open, after_last_think(text));
  if (start == std::string_view::npos) return std::nullopt;
  ParsedReply reply;
  std::string_view rest = text.substr(start + block_open.size());
  while (true) {
    rest = rest.substr(skip_space(rest, 0));
    if (rest.starts_with(block_close)) {
      // Only white space may follow the block, and a block without any call is refused rather than
      // returned as an empty list.
      if (!is_all_space(rest.substr(block_close.size())) || reply.calls.empty()) return std::nullopt;
      break;
    }
    const std::optional<std::string_view> name = take_tag_head(rest, invoke_open, kHeadEnd);
    if (!name) return std::nullopt;
    ParsedToolCall call{std::string(*name), "{"};
    bool first = true;
    while (true) {
      rest = rest.substr(skip_space(rest, 0));
      if (rest.starts_with(invoke_close)) {
        rest = rest.substr(invoke_close.size());
        break;
      }
      const std::optional<std::string_view> head = take_tag_head(rest, param_open, kHeadEnd);
      if (!head) return std::nullopt;
      // For a head of `city" string="true` the attribute is found at 4, so the key is the first 4
      // bytes, city, and the flag starts at 4 + 10 = 14 and is true. A parameter without the
      // attribute refuses the reply.
      const std::size_t attr = head->find(kStringAttr);
      if (attr == std::string_view::npos) return std::nullopt;
      const std::string_view key = head->substr(0, attr);
      const std::string_view flag = head->substr(attr + kStringAttr.size());
      const std::size_t value_end = rest.find(param_close);
      if (value_end == std::string_view::npos) return std::nullopt;
      const std::string_view value_text = rest.substr(0, value_end);
      OrderedJson value;
      // A marked string is taken byte for byte, without the line feed trimming of
      // xml_parameter_value. With any other flag the text is tried as JSON and kept as a string
      // when that fails.
      if (flag == "true") {
        value = OrderedJson(value_text);
      } else if (auto parsed = json_parse_text(value_text)) {
        value = std::move(*parsed);
      } else {
        value = OrderedJson(value_text);
      }
      append_pair(call.arguments, first, key, value);
      rest = rest.substr(value_end + param_close.size());
    }
    call.arguments.push_back('}');
    reply.calls.push_back(std::move(call));
  }
  reply.content = std::string(trim_end_space(text.substr(0, start)));
  return reply;
}

std::optional<ParsedReply> parse_tool_calls(const ToolCallFormat& format, std::string_view text,
                                            std::span<const OrderedJson> tools) {
  // An empty result means either that no opening tag was found or that the calls were malformed;
  // callers can't tell which from it.
  switch (format.kind) {
    case ToolCallFormat::Kind::Ds: return parse_invoke_calls(text, "｜DSML｜ ", "calls");
    case ToolCallFormat::Kind::Flint: {
      const std::size_t start = text.find(kCallOpen, after_last_think(text));
      if (start == std::string_view::npos) return std::nullopt;
      return read_call_blocks(text, start, tools, read_flint_block);
    }
    case ToolCallFormat::Kind::Xml:
    case ToolCallFormat::Kind::Json: {
      // Here the search covers the whole text, reasoning included, whereas the cases above start
      // after the last closing think tag.
      const std::size_t start = text.find(kCallOpen);
      if (start == std::string_view::npos) return std::nullopt;
      return read_call_blocks(text, start, tools,
                              format.kind == ToolCallFormat::Kind::Xml ? read_xml_block : read_json_block);
    }
  }
  return std::nullopt;
}

std::optional<ParsedReply> parse_closed_tool_calls(const ToolCallFormat& format, std::string_view text,
                                                   std::span<const OrderedJson> tools) {
  if (format.kind == ToolCallFormat::Kind::Ds || format.kind == ToolCallFormat::Kind::Flint) return std::nullopt;
  // Cutting after the last closing tag drops a call that was begun but not finished, and any text
  // behind the last block. What remains must still pass the strict parser: a finished call
  // followed by half of a second one gives just the first.
  const std::size_t last = text.rfind(kCallClose);
  if (last == std::string_view::npos) return std::nullopt;
  return parse_tool_calls(format, text.substr(0, last + kCallClose.size()), tools);
}

std::vector<ParsedToolCall> parse_partial_tool_calls(const ToolCallFormat& format, std::string_view text,
                                                     std::span<const OrderedJson> tools) {
  std::vector<ParsedToolCall> calls;
  const bool xml = format.kind == ToolCallFormat::Kind::Xml;
  if (!xml && format.kind != ToolCallFormat::Kind::Json) return calls;
  std::size_t pos = text.find(kCallOpen);
  if (pos == std::string_view::npos) return calls;
  while (true) {
    pos = skip_space(text, pos);
    // This is also the normal end: after the last block the remaining text is empty or does not
    // start with an opening tag, and the calls collected so far are returned.
    if (!text.substr(pos).starts_with(kCallOpen)) return calls;
    const std::size_t body = pos + kCallOpen.size();
    const std::size_t close = text.find(kCallClose, body);
    if (close == std::string_view::npos) {
      // An unfinished JSON block yields nothing, as its reader needs the whole object. Without
      // tools partial_xml_call could match no name, so it is not tried.
      if (xml && !tools.empty()) {
        if (auto partial = partial_xml_call(text.substr(body), tools)) calls.push_back(std::move(*partial));
      }
      return calls;
    }
    const std::string_view block = text.substr(body, close - body);
    auto call = xml ? parse_xml_call_block(block, tools) : parse_json_call_block(block);
    // Unlike read_call_blocks, a bad block does not discard the calls before it; reading just
    // stops there.
    if (!call) return calls;
    calls.push_back(std::move(*call));
    pos = close + kCallClose.size();
  }
}

std::size_t closing_tag_overlap(std::string_view text) {
  constexpr std::string_view kTag = "\n</parameter>";
  // Counts the line feed before the tag as part of it. For "ab\n</par" the result is 6, for "ab"
  // it is 0. The whole tag counts as well, with 13.
  for (std::size_t k = std::min(kTag.size(), text.size()); k > 0; --k) {
    if (text.ends_with(kTag.substr(0, k))) return k;
  }
  return 0;
}

std::optional<ParsedToolCall> json_object_tool_call(std::string_view text) {
  auto value = json_read(trim_unicode_space(text));
  if (!value || !value->is_object()) return std::nullopt;
  const JsonValue* name = value->find("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  // The key is "args" here, not "arguments" as in parse_json_call_block. It may be absent: an
  // object with only a name gives "{}".
  const JsonValue* args = value->find("args");
  return ParsedToolCall{*name->as_string(), args == nullptr ? std::string("{}") : json_compact(*args)};
}

std::string json_sorted_compact_text(const OrderedJson& value) {
  // The order of the members changes by way of the round trip: the value is written out and read
  // back with json_read, whose result json_compact then writes. If the text can't be read back, it
  // is returned in its original order and spacing.
  const std::string written = json_write(value);
  auto sorted = json_read(written);
  if (!sorted) return written;
  return json_compact(*sorted);
}

}  // namespace torvex
