/*
 * Turns a chat-completions body into a ChatRequest, or into the error of the first check that
 * fails. The body is parsed once into an ordered tree, and parse_chat_request walks it in a fixed
 * order, handing messages, tools and logit bias to their own parsers and plain numbers to
 * read_integer_field and read_number_field. TRY passes an error straight up, so the order of the
 * statements is also the order in which a client sees errors. "response_format" is the exception
 * to the single parse: it is read again from the raw text so that a repeated member is noticed.
 */
#include "chat_api/chat_request.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "chat_api/messages_api.hpp"
#include "grammar/schema.hpp"

namespace torvex {
namespace {

bool absent(const OrderedJson& v) { return v.is_null(); }

const JsonNumber* number_of(const OrderedJson& v) { return v.as_number(); }

// A non-negative JSON integer.
std::optional<std::uint64_t> unsigned_integer(const OrderedJson& v) {
  const JsonNumber* n = number_of(v);
  if (!n || n->kind != JsonNumber::Kind::Unsigned) return std::nullopt;
  return n->u;
}

// The member of an object member when that member is an object; null else.
const OrderedJson& kwarg(const OrderedJson& body, std::string_view outer, std::string_view key) {
  // The result is a reference, so the fallback is a static null that outlives the call. The
  // "reasoning_effort" lookup below even keeps its address.
  const OrderedJson& o = json_get(body, outer);
  static const OrderedJson null_value;
  if (!o.is_object()) return null_value;
  return json_get(o, key);
}

// The range tests run on the 64-bit value. read_number_field turns NaN away before calling them,
// and the range text passed beside each one must be kept in step with it by hand.
bool temperature_range(double x) { return x >= 0; }
bool top_p_range(double x) { return 0 < x && x <= 1; }
bool unit_range(double x) { return 0 <= x && x <= 1; }
bool penalty_range(double x) { return std::abs(x) <= 2; }
bool repeat_range(double x) { return 0 < x && x <= 5; }
bool dry_multiplier_range(double x) { return 0 <= x && x <= 5; }
bool dry_base_range(double x) { return 1 < x && x <= 4; }

bool image_source_ok(std::string_view url) {
  return url.starts_with("data:") || url.starts_with("http://") || url.starts_with("https://");
}

// The address of an "image_url" part; empty when it has none.
std::string image_url_of(const OrderedJson& part) {
  // Two shapes are accepted: "image_url": "..." and "image_url": {"url": "..."}.
  const OrderedJson& iu = json_get(part, "image_url");
  if (const std::string* s = iu.as_string()) return *s;
  if (const std::string* s = json_get(iu, "url").as_string()) return *s;
  return {};
}

}  // namespace

Result<std::optional<std::uint64_t>> read_integer_field(const OrderedJson& object, std::string_view key,
                                                        std::uint64_t minimum) {
  const OrderedJson& v = json_get(object, key);
  // Absent and null both give an empty optional, which callers can tell from a written 0. That
  // matters for members whose minimum is 0, such as "top_k" and "seed".
  if (absent(v)) return std::optional<std::uint64_t>();
  const std::optional<std::uint64_t> u = unsigned_integer(v);
  if (!u || *u < minimum) return fail("{} must be an integer >= {}", key, minimum);
  return u;
}

Result<std::optional<float>> read_number_field(const OrderedJson& object, std::string_view key,
                                               bool (*in_range)(double), std::string_view range_text) {
  const OrderedJson& v = json_get(object, key);
  if (absent(v)) return std::optional<float>();
  const JsonNumber* n = number_of(v);
  if (!n) return fail("{} must be {}", key, range_text);
  const double x = n->as_f64();
  // The range is tested before rounding to 32 bits. A "top_p" of 1.00000001 is refused here,
  // although as a float it would round to exactly 1.
  if (std::isnan(x) || !in_range(x)) return fail("{} must be {}", key, range_text);
  return std::optional<float>(static_cast<float>(x));
}

std::string plain_decimal_text(double x) {
  // Minus zero compares equal to zero, so it also leaves here and never gets a sign.
  if (x == 0) return "0";
  // The shortest digits that read back, from the scientific form, written
  // out without an exponent.
  char buf[64];
  // Without a precision argument, std::to_chars writes the fewest digits that read back as the
  // same double. For 0.25 that is "2.5e-01", for 12.5 it is "1.25e+01".
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (r.ec != std::errc()) return fmt::format("{}", x);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // The exponent text carries its sign and perhaps a leading zero, as in "+21" or "-01"; std::stoi
  // accepts both.
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // The value is 0.<digits> x 10^(exponent + 1).
  const long point = exponent + 1;
  // The point falls before the first digit. 0.25 has digits "25" and exponent -1, so point is 0
  // and no zeros are added: "0.25". 0.0025 has point -2 and becomes "0." + "00" + "25".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // The digits end at or before the point, so zeros fill the gap. 1e21 has the single digit "1"
    // and point 22, which gives a 1 with 21 zeros and no decimal point.
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and point 2, giving "12" + "." +
    // "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// ---- Messages ---------------------------------------------------------------------

Result<ToolCall> parse_message_tool_call(const OrderedJson& entry) {
  const OrderedJson& function = json_get(entry, "function");
  const std::string* name = json_get(function, "name").as_string();
  // The lookups above run before the type checks, so they count on json_get giving null for a
  // value that is not an object. The same pattern recurs in the other parsers here.
  if (!entry.is_object() || !function.is_object() || !name) return fail("tool call without function name");
  ToolCall call;
  call.name = *name;
  const OrderedJson& args = json_get(function, "arguments");
  // Arguments may come as JSON text inside a string or as a plain JSON value. Both end up as a
  // parsed value in the call, so later code sees one form. The Messages API translation uses the
  // second form.
  if (const std::string* text = args.as_string()) {
    auto parsed = json_parse_text(*text);
    if (!parsed) return fail(std::move(parsed.error()).context("tool call arguments are not valid JSON"));
    call.arguments = std::move(*parsed);
  } else if (args.is_null()) {
    return fail("tool call without arguments");
  } else {
    call.arguments = json_clone(args);
  }
  return call;
}

// Builds one message with its content flattened to a single string. "developer" is folded into
// "system", so later code meets four roles only.
Result<ChatMessage> parse_chat_message(const OrderedJson& message) {
  const std::string* role = json_get(message, "role").as_string();
  if (!message.is_object() || !role) return fail("message without role");
  ChatMessage m;
  if (*role == "system" || *role == "user" || *role == "assistant" || *role == "tool")
    m.role = *role;
  else if (*role == "developer")
    m.role = "system";
  else
    return fail("unknown role {}", quoted(*role));

  const OrderedJson& content = json_get(message, "content");
  if (content.is_null()) {
    // An assistant turn may consist of tool calls alone, so only that role may leave its content
    // out.
    if (m.role != "assistant") return fail("{} message without content", m.role);
  } else if (const std::string* s = content.as_string()) {
    m.content = *s;
  } else if (const auto* parts = content.as_array()) {
    bool first = true;
    // Joins pieces with a newline. The flag, not an empty m.content, decides about the separator,
    // so an empty first text still counts as a piece. Text "a", an image and text "b" become
    // "a\n<image>\nb".
    const auto add_piece = [&](std::string_view piece) {
      if (!first) m.content += '\n';
      first = false;
      m.content += piece;
    };
    for (const OrderedJson& part : *parts) {
      const std::string* type = json_get(part, "type").as_string();
      // Parts that are not objects or have no string type are skipped without an error, as are
      // parts of an unknown type further down.
      if (!part.is_object() || !type) continue;
      if (*type == "text") {
        const std::string* text = json_get(part, "text").as_string();
        add_piece(text ? std::string_view(*text) : std::string_view());
      } else if (*type == "image_url" || *type == "image") {
        std::string url = *type == "image_url" ? image_url_of(part) : image_address(part);
        // An address ending in ";base64," has no data behind it. Skipping it before add_piece
        // keeps markers and m.images in step: each marker added here has its image at the same
        // position in the list.
        if (url.empty() || (*type == "image" && url.ends_with(";base64,"))) continue;
        add_piece("<image>");
        m.images.push_back(std::move(url));
      }
    }
    for (const std::string& url : m.images)
      if (!image_source_ok(url)) return fail("image source {} is not a data: or http(s) URL", quoted(url));
  } else {
    return fail("bad content");
  }

  const OrderedJson& calls = json_get(message, "tool_calls");
  if (!calls.is_null()) {
    const auto* list = calls.as_array();
    // The role is checked even for an empty array, so "tool_calls": [] on a user message is an
    // error.
    if (!list || m.role != "assistant") return fail("tool_calls must be an array on an assistant message");
    for (const OrderedJson& entry : *list) m.tool_calls.push_back(TRY(parse_message_tool_call(entry)));
  }
  if (const std::string* r = json_get(message, "reasoning_content").as_string()) m.reasoning_content = *r;
  return m;
}

// Rebuilds the tool from the members it knows, in a fixed order, and drops the rest. A missing
// description or parameters is stored as null, so the normal form has the same members for each
// tool. "type" may be left out, but a wrong one fails.
Result<OrderedJson> parse_tool_spec(const OrderedJson& element) {
  if (element.is_object()) {
    const OrderedJson& type = json_get(element, "type");
    if (!type.is_null() && (!type.as_string() || *type.as_string() != "function"))
      return fail("tool type must be \"function\"");
  }
  const OrderedJson& function = json_get(element, "function");
  const std::string* name = json_get(function, "name").as_string();
  if (!name) return fail("tool without function name");
  OrderedJson fn = OrderedJson::object();
  fn.set("name", *name);
  fn.set("description", json_clone(json_get(function, "description")));
  fn.set("parameters", json_clone(json_get(function, "parameters")));
  OrderedJson tool = OrderedJson::object();
  tool.set("type", "function");
  tool.set("function", std::move(fn));
  return tool;
}

// ---- Logit bias and response format --------------------------------------------------

Result<std::variant<std::uint32_t, std::string>> parse_logit_bias_key(const OrderedJson& value) {
  using Key = std::variant<std::uint32_t, std::string>;
  // A numeric key must fit 32 bits. A larger number is not a string either, so it falls through to
  // the error at the end.
  if (const std::optional<std::uint64_t> u = unsigned_integer(value); u && *u <= UINT32_MAX)
    return Key(static_cast<std::uint32_t>(*u));
  // A string of decimal digits is a token id, and other strings are kept as text. "42", "+42" and
  // "042" give id 42, while "-1", "+" and "4294967296" stay texts, with their sign.
  if (const std::string* s = value.as_string()) {
    std::string_view digits = *s;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    bool ok = !digits.empty();
    std::uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Testing after each digit keeps v within 32 bits before the next multiplication, so the
      // 64-bit sum cannot overflow however long the string is.
      if (v > UINT32_MAX) {
        ok = false;
        break;
      }
    }
    if (ok) return Key(static_cast<std::uint32_t>(v));
    return Key(*s);
  }
  return fail("logit_bias: a key must be a token id or a text");
}

namespace {

Result<float> parse_bias_value(const OrderedJson& value) {
  // false and any number equal to -100 both become minus infinity. At the other end, 100 stays a
  // finite 100. true is neither false nor a number and ends in the error below, as does NaN, which
  // fails the comparison.
  if (value.as_bool() == std::optional<bool>(false)) return -std::numeric_limits<float>::infinity();
  if (const JsonNumber* n = value.as_number()) {
    const double x = n->as_f64();
    if (std::abs(x) <= 100) return x <= -100 ? -std::numeric_limits<float>::infinity() : static_cast<float>(x);
  }
  return fail("logit_bias: a bias must be a number in [-100, 100] or false");
}

}  // namespace

Result<BiasEntry> parse_logit_bias_pair(const OrderedJson& entry) {
  const auto* pair = entry.as_array();
  if (!pair || pair->size() != 2) return fail("logit_bias: an entry must be [token, bias]");
  BiasEntry e;
  e.key = TRY(parse_logit_bias_key((*pair)[0]));
  e.bias = TRY(parse_bias_value((*pair)[1]));
  return e;
}

Result<BiasEntry> parse_logit_bias_member(std::string_view key, const OrderedJson& value) {
  BiasEntry e;
  // Object keys are always strings, so this goes through the digit rule of parse_logit_bias_key:
  // {"42": 1} biases token 42, not the text "42".
  e.key = TRY(parse_logit_bias_key(OrderedJson(key)));
  e.bias = TRY(parse_bias_value(value));
  return e;
}

Result<std::vector<BiasEntry>> parse_logit_bias(const OrderedJson& value) {
  std::vector<BiasEntry> out;
  if (value.is_null()) return out;
  if (const auto* list = value.as_array()) {
    for (const OrderedJson& entry : *list) out.push_back(TRY(parse_logit_bias_pair(entry)));
    return out;
  }
  if (const auto* members = value.as_object()) {
    // Sorting pointers leaves the parsed body untouched and copies no values. The order is by
    // text, so "10" comes before "9". It fixes both the order of the entries and which bad entry
    // is reported first. The array form above keeps the written order instead.
    std::vector<const OrderedJson::Member*> sorted;
    for (const auto& m : *members) sorted.push_back(&m);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* m : sorted) out.push_back(TRY(parse_logit_bias_member(m->first, m->second)));
    return out;
  }
  return fail("logit_bias must be an object or an array");
}

Result<OrderedJson> read_response_format(std::string_view body) {
  OrderedJson v = TRY(json_parse_text_unique(body, "response_format"));
  // The member is cloned because v, which owns it, ends with this function.
  return json_clone(json_get(v, "response_format"));
}

// ---- The request -----------------------------------------------------------------------

Result<ChatRequest> parse_chat_request(std::string_view body_text) {
  // One reading serves all three: members keep their written order, and a
  // repeated member keeps its last value.
  const OrderedJson body = TRY(json_parse_text(body_text));
  ChatRequest r;

  const OrderedJson& messages = json_get(body, "messages");
  const auto* list = messages.as_array();
  if (!body.is_object() || messages.is_null()) return fail("missing messages");
  if (!list) return fail("messages must be an array of messages");
  for (const OrderedJson& m : *list) r.messages.push_back(TRY(parse_chat_message(m)));
  if (r.messages.empty()) return fail("no messages");

  const OrderedJson& tools = json_get(body, "tools");
  if (const auto* tl = tools.as_array()) {
    for (const OrderedJson& t : *tl) r.tools.push_back(TRY(parse_tool_spec(t)));
  } else if (!tools.is_null()) {
    return fail("tools must be an array");
  }

  const OrderedJson& choice = json_get(body, "tool_choice");
  // Accepted values are reduced to one flag: "auto", "required" and a function object all set it
  // to true.
  if (!choice.is_null()) {
    const std::string* s = choice.as_string();
    const std::string* type = json_get(choice, "type").as_string();
    if (s && (*s == "auto" || *s == "required")) r.use_tools = true;
    else if (s && *s == "none") r.use_tools = false;
    else if (choice.is_object() && type && *type == "function") r.use_tools = true;
    else return fail("tool_choice must be \"auto\", \"required\", \"none\" or a function");
  }

  // Both limits are read before one is chosen, so a bad "max_tokens" fails even when
  // "max_completion_tokens" is given and would win.
  const auto completion = TRY(read_integer_field(body, "max_completion_tokens", 1));
  const auto max_tokens = TRY(read_integer_field(body, "max_tokens", 1));
  r.max_tokens = completion ? completion : max_tokens;

  if (const auto n = TRY(read_integer_field(body, "n", 1)); n && *n != 1) return fail("only n = 1 is supported");

  const OrderedJson& stop = json_get(body, "stop");
  std::vector<std::string> stops;
  if (const std::string* s = stop.as_string()) {
    stops.push_back(*s);
  } else if (const auto* sl = stop.as_array()) {
    for (const OrderedJson& e : *sl) {
      const std::string* s = e.as_string();
      if (!s) return fail("stop must be a string or an array of strings");
      stops.push_back(*s);
    }
  } else if (!stop.is_null()) {
    return fail("stop must be a string or an array of strings");
  }
  // Empty strings go before the limits are tested: 17 entries of which one is empty pass as 16.
  // The length limit counts bytes, not characters.
  std::erase_if(stops, [](const std::string& s) { return s.empty(); });
  if (stops.size() > kMaxStopStrings ||
      std::any_of(stops.begin(), stops.end(), [](const std::string& s) { return s.size() > kMaxStopBytes; }))
    return fail("stop takes at most {} strings of at most {} bytes", kMaxStopStrings, kMaxStopBytes);
  r.stop = std::move(stops);

  std::shared_ptr<const Grammar> from_text;
  const OrderedJson& grammar = json_get(body, "grammar");
  if (!grammar.is_null()) {
    const std::string* g = grammar.as_string();
    if (!g) return fail("grammar must be a string");
    // A grammar of nothing but white space counts as none, so it also does not clash with
    // "response_format" below.
    if (!trim_unicode_space(*g).empty()) from_text = std::make_shared<const Grammar>(TRY(compile_grammar(*g)));
  }
  std::shared_ptr<const Grammar> from_format;
  // as_object cannot be null here, since a body that is not an object was refused at "messages".
  const auto* members = body.as_object();
  // This looks for the member itself, not for a value other than null. The tree keeps only the
  // last of two equal members, so the raw text must be read again whenever the name occurs, even
  // if the kept value is null.
  if (std::any_of(members->begin(), members->end(), [](const auto& m) { return m.first == "response_format"; })) {
    const OrderedJson format = TRY(read_response_format(body_text));
    from_format = TRY(response_format_grammar(format));
  }
  // Both have been compiled by now, so a fault in either one is reported ahead of the conflict.
  if (from_text && from_format) return fail("grammar and response_format do not go together");
  r.grammar = from_text ? std::move(from_text) : std::move(from_format);

  if (const auto b = kwarg(body, "chat_template_kwargs", "enable_thinking").as_bool()) r.enable_thinking = *b;
  r.include_usage = kwarg(body, "stream_options", "include_usage").as_bool().value_or(false);

  const OrderedJson* effort = &json_get(body, "reasoning_effort");
  // The top-level member wins; the template argument is looked at only when it is absent or null.
  if (effort->is_null()) effort = &kwarg(body, "chat_template_kwargs", "reasoning_effort");
  if (const std::string* s = effort->as_string()) {
    r.reasoning_effort = std::string(trim_unicode_space(*s));
  } else if (const JsonNumber* n = effort->as_number()) {
    // Numbers become text so that 2 and "2" lead to the same effort.
    r.reasoning_effort = plain_decimal_text(n->as_f64());
  } else if (!effort->is_null()) {
    return fail("reasoning_effort must be a string or a number");
  }
  // This tests whether the client left the setting open, not whether it is false. An explicit true
  // therefore stands, even with a grammar or an effort of "none".
  if (!r.enable_thinking) {
    if (r.grammar) r.enable_thinking = false;
    else if (r.reasoning_effort && *r.reasoning_effort == "none") r.enable_thinking = false;
  }

  r.thinking_budget = TRY(read_integer_field(body, "thinking_budget", 0));
  // A top-level budget of 0 is a value and is kept; only an absent one lets the template argument
  // in. The fallback is checked by hand so that its error can name the full path.
  if (!r.thinking_budget) {
    const OrderedJson& kb = kwarg(body, "chat_template_kwargs", "thinking_budget");
    if (!kb.is_null()) {
      const auto u = unsigned_integer(kb);
      if (!u) return fail("chat_template_kwargs.thinking_budget must be an integer >= 0");
      r.thinking_budget = u;
    }
  }

  r.stream = json_get(body, "stream").as_bool().value_or(false);
  if (const auto b = kwarg(body, "chat_template_kwargs", "preserve_thinking").as_bool()) r.preserve_thinking = *b;

  r.temperature = TRY(read_number_field(body, "temperature", temperature_range, "a number >= 0"));
  r.top_k = TRY(read_integer_field(body, "top_k", 0));
  r.top_p = TRY(read_number_field(body, "top_p", top_p_range, "a number in (0, 1]"));
  r.min_p = TRY(read_number_field(body, "min_p", unit_range, "a number in [0, 1]"));
  r.presence_penalty = TRY(read_number_field(body, "presence_penalty", penalty_range, "a number in [-2, 2]"));
  r.frequency_penalty = TRY(read_number_field(body, "frequency_penalty", penalty_range, "a number in [-2, 2]"));
  r.repeat_penalty = TRY(read_number_field(body, "repeat_penalty", repeat_range, "a number in (0, 5]"));
  const OrderedJson& last_n = json_get(body, "penalty_last_n");
  if (!last_n.is_null()) {
    const JsonNumber* n = last_n.as_number();
    // Negative values are allowed here, which read_integer_field would refuse. The value is taken
    // as 64 bits first and then held to the 32-bit range, so the cast below loses nothing.
    const std::optional<std::int64_t> i = n && n->is_integer() ? n->as_i64() : std::nullopt;
    if (!i || *i < INT32_MIN || *i > INT32_MAX) return fail("penalty_last_n must be an integer");
    r.penalty_last_n = static_cast<std::int32_t>(*i);
  }
  r.dry_multiplier = TRY(read_number_field(body, "dry_multiplier", dry_multiplier_range, "a number in [0, 5]"));
  r.dry_base = TRY(read_number_field(body, "dry_base", dry_base_range, "a number in (1, 4]"));
  r.dry_allowed_length = TRY(read_integer_field(body, "dry_allowed_length", 1));
  r.seed = TRY(read_integer_field(body, "seed", 0));

  r.logit_bias = TRY(parse_logit_bias(json_get(body, "logit_bias")));
  r.head_sent = false;
  return r;
}

}  // namespace torvex
