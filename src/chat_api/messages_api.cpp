/*
 * Rewrites a Messages API body as the JSON text of a chat-completions body, which
 * parse_chat_request then parses like any other. translate_messages_request checks little more
 * than the shape of the message list and copies most values as they are, leaving roles, ranges and
 * names to that later parse. One input message can become several output messages, because tool
 * results turn into messages of their own. image_address and content_text do the reading of image
 * sources and text blocks, and the chat parser shares image_address.
 */
#include "chat_api/messages_api.hpp"

#include <fmt/format.h>

#include "grammar/schema.hpp"

namespace torvex {
namespace {

OrderedJson text_part(std::string text) {
  OrderedJson p = OrderedJson::object();
  p.set("type", "text");
  p.set("text", std::move(text));
  return p;
}

OrderedJson message_of(std::string_view role, OrderedJson content) {
  OrderedJson m = OrderedJson::object();
  m.set("role", std::string(role));
  m.set("content", std::move(content));
  return m;
}

}  // namespace

std::string image_address(const OrderedJson& block) {
  const OrderedJson& source = json_get(block, "source");
  if (!source.is_object()) return {};
  // A "url" string wins whatever the source's type says. Otherwise only a base64 source gives an
  // address.
  if (const std::string* url = json_get(source, "url").as_string()) return *url;
  const std::string* type = json_get(source, "type").as_string();
  if (!type || *type != "base64") return {};
  const std::string* media = json_get(source, "media_type").as_string();
  const std::string* data = json_get(source, "data").as_string();
  // Missing data still gives a non-empty address, "data:image/png;base64," when the media type is
  // missing too. Callers therefore test for the ";base64," ending as well as for an empty string.
  return fmt::format("data:{};base64,{}", media ? *media : "image/png", data ? *data : "");
}

std::string content_text(const OrderedJson& value) {
  if (const std::string* s = value.as_string()) return *s;
  std::string out;
  if (const auto* list = value.as_array()) {
    bool first = true;
    for (const OrderedJson& block : *list) {
      const std::string* type = json_get(block, "type").as_string();
      const std::string* text = json_get(block, "text").as_string();
      // Blocks that are not text are passed over and take no newline. A value that is neither a
      // string nor an array ends as an empty text.
      if (!block.is_object() || !type || *type != "text" || !text) continue;
      if (!first) out += '\n';
      first = false;
      out += *text;
    }
  }
  return out;
}

Result<std::string> translate_messages_request(std::string_view body_text) {
  const OrderedJson body = TRY(json_parse_text(body_text));
  OrderedJson out_messages = OrderedJson::array();

  // The system text becomes the first message. Without any text no message is written, so an empty
  // system prompt leaves no trace.
  if (std::string system = content_text(json_get(body, "system")); !system.empty())
    out_messages.push_back(message_of("system", std::move(system)));

  const OrderedJson& given = json_get(body, "messages");
  const auto* messages = given.as_array();
  if (!body.is_object() || given.is_null()) return fail("missing messages");
  if (!messages) return fail("messages must be an array of messages");

  for (const OrderedJson& message : *messages) {
    const std::string* role = json_get(message, "role").as_string();
    if (!message.is_object() || message.size() == 0 || !role) return fail("message without role");
    const OrderedJson& content = json_get(message, "content");
    // Declared outside the branch because blocks points into it for the rest of the iteration.
    // Plain string content is wrapped as one text block, so the loop below handles a single shape.
    OrderedJson string_block;
    const OrderedJson::Array* blocks = content.as_array();
    if (const std::string* s = content.as_string()) {
      string_block = OrderedJson::array();
      string_block.push_back(text_part(*s));
      blocks = string_block.as_array();
    }
    if (!blocks) return fail("bad content");

    // These flags decide which block types count: tool results on user messages, thinking and tool
    // use on assistant ones. Elsewhere such blocks are dropped without an error. Other roles are
    // passed on as written, for parse_chat_message to judge.
    const bool assistant = *role == "assistant";
    const bool user = *role == "user";
    std::vector<std::string> texts;
    std::vector<OrderedJson> images;
    OrderedJson calls = OrderedJson::array();
    std::string reasoning;
    for (const OrderedJson& block : *blocks) {
      const std::string* type = json_get(block, "type").as_string();
      if (!block.is_object() || !type) continue;
      if (*type == "text") {
        const std::string* t = json_get(block, "text").as_string();
        texts.push_back(t ? *t : std::string());
      } else if (*type == "image") {
        std::string address = image_address(block);
        if (address.empty() || address.ends_with(";base64,")) continue;
        OrderedJson url = OrderedJson::object();
        url.set("url", std::move(address));
        OrderedJson part = OrderedJson::object();
        part.set("type", "image_url");
        part.set("image_url", std::move(url));
        images.push_back(std::move(part));
      } else if (*type == "tool_result" && user) {
        std::string text = content_text(json_get(block, "content"));
        if (json_get(block, "is_error").as_bool() == std::optional<bool>(true)) text = "Error: " + text;
        OrderedJson tool = OrderedJson::object();
        tool.set("role", "tool");
        tool.set("tool_call_id", json_clone(json_get(block, "tool_use_id")));
        tool.set("content", std::move(text));
        // Written at once, while the message's own text waits until after the loop. A user message
        // with text "hi" and results A and B thus becomes tool A, tool B, user "hi", and the
        // results directly follow the assistant turn that asked for them.
        out_messages.push_back(std::move(tool));
      } else if (*type == "thinking" && assistant) {
        // Several thinking blocks are run together with no separator, unlike the texts, which are
        // joined by newlines.
        if (const std::string* t = json_get(block, "thinking").as_string()) reasoning += *t;
      } else if (*type == "tool_use" && assistant) {
        OrderedJson fn = OrderedJson::object();
        fn.set("name", json_clone(json_get(block, "name")));
        // The input stays a JSON value and is not turned into a string; parse_message_tool_call
        // accepts both. A missing input becomes null here and fails there as a call without
        // arguments.
        fn.set("arguments", json_clone(json_get(block, "input")));
        OrderedJson call = OrderedJson::object();
        call.set("id", json_clone(json_get(block, "id")));
        call.set("type", "function");
        call.set("function", std::move(fn));
        calls.push_back(std::move(call));
      }
    }

    if (assistant) {
      std::string joined;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += '\n';
        joined += texts[i];
      }
      // An assistant message is written even when it has no text, with an empty string as content,
      // so a turn of tool calls alone keeps its place.
      OrderedJson m = message_of("assistant", std::move(joined));
      if (!reasoning.empty()) m.set("reasoning_content", std::move(reasoning));
      if (calls.size() > 0) m.set("tool_calls", std::move(calls));
      out_messages.push_back(std::move(m));
    } else if (!texts.empty() || !images.empty()) {
      // Texts go before images whatever order they were written in: an image followed by "What is
      // this?" reaches the prompt as "What is this?\n<image>". A message of tool results alone
      // does not get here and adds no empty user turn.
      OrderedJson parts = OrderedJson::array();
      for (std::string& t : texts) parts.push_back(text_part(std::move(t)));
      for (OrderedJson& p : images) parts.push_back(std::move(p));
      out_messages.push_back(message_of(*role, std::move(parts)));
    }
  }

  OrderedJson out = OrderedJson::object();
  out.set("messages", std::move(out_messages));
  if (const auto* tools = json_get(body, "tools").as_array()) {
    OrderedJson list = OrderedJson::array();
    for (const OrderedJson& tool : *tools) {
      const OrderedJson& schema = json_get(tool, "input_schema");
      // Tools without an input schema are left out rather than refused.
      if (!tool.is_object() || schema.is_null()) continue;
      OrderedJson fn = OrderedJson::object();
      fn.set("name", json_clone(json_get(tool, "name")));
      fn.set("description", json_clone(json_get(tool, "description")));
      fn.set("parameters", json_clone(schema));
      OrderedJson t = OrderedJson::object();
      t.set("type", "function");
      t.set("function", std::move(fn));
      list.push_back(std::move(t));
    }
    out.set("tools", std::move(list));
  }
  const OrderedJson& choice = json_get(body, "tool_choice");
  // Types not listed here, "auto" among them, write nothing, and the request then keeps its
  // default of using tools.
  if (const std::string* type = json_get(choice, "type").as_string(); choice.is_object() && type) {
    if (*type == "none") {
      out.set("tool_choice", "none");
    } else if (*type == "any") {
      out.set("tool_choice", "required");
    } else if (*type == "tool") {
      OrderedJson fn = OrderedJson::object();
      fn.set("name", json_clone(json_get(choice, "name")));
      OrderedJson c = OrderedJson::object();
      c.set("type", "function");
      c.set("function", std::move(fn));
      out.set("tool_choice", std::move(c));
    }
  }
  // Pairs of the name read and the name written; only "stop_sequences" changes. Values are copied
  // unchecked, so a bad one is reported later under its chat name. Members that are neither listed
  // here nor handled separately do not reach the output.
  for (const auto& [from, to] : {std::pair<std::string_view, std::string_view>{"max_tokens", "max_tokens"},
                                 {"temperature", "temperature"},
                                 {"top_p", "top_p"},
                                 {"min_p", "min_p"},
                                 {"top_k", "top_k"},
                                 {"stop_sequences", "stop"},
                                 {"stream", "stream"}}) {
    const OrderedJson& v = json_get(body, from);
    if (!v.is_null()) out.set(std::string(to), json_clone(v));
  }
  const OrderedJson& thinking = json_get(body, "thinking");
  if (const std::string* type = json_get(thinking, "type").as_string(); thinking.is_object() && type) {
    if (*type == "enabled" || *type == "disabled") {
      OrderedJson kwargs = OrderedJson::object();
      kwargs.set("enable_thinking", *type == "enabled");
      out.set("chat_template_kwargs", std::move(kwargs));
    }
    const OrderedJson& budget = json_get(thinking, "budget_tokens");
    // The budget is passed on only when thinking is enabled. It goes to the top-level member,
    // which parse_chat_request reads before the template arguments.
    if (*type == "enabled" && !budget.is_null()) out.set("thinking_budget", json_clone(budget));
  }
  return json_compact_text(out);
}

}  // namespace torvex
