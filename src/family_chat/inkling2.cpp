// The inkling2 prompt format: typed message parts.
#include <deque>

#include "family_chat/family_chat.hpp"

namespace torvex {

using family_chat_detail::split_pieces;
using family_chat_detail::tool_function;

namespace {

constexpr std::string_view kSystem = "<|message_system|>";
constexpr std::string_view kUser = "<|message_user|>";
constexpr std::string_view kModel = "<|message_model|>";
constexpr std::string_view kText = "<|content_text|>";
constexpr std::string_view kEndMessage = "<|end_message|>";

// Writes one complete part, end mark included, so parts can be appended one after another with no
// state between them.
void append_part(std::string& out, std::string_view header, std::string_view kind, std::string_view payload) {
  out.append(header).append(kind).append(payload).append(kEndMessage);
}

// The payload is the placeholder that inkling2_tokenize_with_images looks for and swaps for an
// image's rows. It fails unless there are as many placeholders as images, so one part must stand
// for one image.
void append_image_part(std::string& out, std::string_view header) {
  append_part(out, header, "<|content_image|>", "<|unused_200054|>");
}

}  // namespace

// Markers in the text decide where images go, and image_count is then ignored: "a<image>b" gives
// text "a", an image, text "b". Without markers the images come first and the text follows. Empty
// text is skipped beside images, but a message with neither still writes one empty text part.
void inkling2_message_parts(std::string& out, std::string_view header, std::string_view content,
                            std::size_t image_count) {
  if (content.find("<image>") != std::string_view::npos) {
    const std::vector<std::string_view> pieces = split_pieces(content, "<image>");
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) append_image_part(out, header);
      if (!pieces[k].empty()) append_part(out, header, kText, pieces[k]);
    }
    return;
  }
  for (std::size_t i = 0; i < image_count; ++i) append_image_part(out, header);
  if (image_count == 0 || !content.empty()) append_part(out, header, kText, content);
}

std::string inkling2_render_prompt(std::span<const ChatMessage> messages, std::span<const OrderedJson> tools,
                                   std::string_view effort) {
  std::string out;
  if (!tools.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < tools.size(); ++i) {
      const OrderedJson& f = tool_function(tools[i]);
      // A tool that is not an object, or lacks the key, gets a default value in that place, so the
      // declaration keeps all its keys. They are spelled out by hand below in alphabetical order.
      const auto member = [&](std::string_view key) {
        const OrderedJson* v = f.is_object() ? f.find(key) : nullptr;
        return json_sorted_compact_text(v != nullptr ? *v : OrderedJson());
      };
      if (i > 0) joined.push_back(',');
      joined.append("{\"description\":").append(member("description")).append(",\"name\":").append(member("name"))
          .append(",\"parameters\":").append(member("parameters")).append(",\"type\":\"function\"}");
    }
    out.append(kSystem).append("tool_declare<|content_xml|>[").append(joined).append("]").append(kEndMessage);
  }
  const std::string effort_line = std::string(kSystem) + std::string(kText) + "Thinking effort level: " +
                                  std::string(effort) + std::string(kEndMessage);
  bool effort_written = false;
  std::deque<std::string> pending_names;
  for (const ChatMessage& m : messages) {
    // The effort line goes in once, before the first message that is not a system one, and so
    // after any leading system messages. If no such message comes, it is added after the loop.
    if (m.role != "system" && !effort_written) {
      out.append(effort_line);
      effort_written = true;
    }
    if (m.role == "system") {
      append_part(out, kSystem, kText, m.content);
    } else if (m.role == "tool") {
      std::string name;
      // Tool messages are matched to calls by position: after calls f and g, the first result is
      // headed f and the second g. A result beyond the calls gets an empty name.
      if (!pending_names.empty()) {
        name = std::move(pending_names.front());
        pending_names.pop_front();
      }
      inkling2_message_parts(out, std::string("<|message_tool|>") + name, m.content, m.images.size());
    } else if (m.role == "assistant") {
      if (m.reasoning_content && !m.reasoning_content->empty()) {
        append_part(out, kModel, "<|content_thinking|>", *m.reasoning_content);
        if (!m.content.empty()) append_part(out, kModel, kText, m.content);
      } else if (!(m.content.empty() && !m.tool_calls.empty())) {
        append_part(out, kModel, kText, m.content);
      }
      // Names left from an earlier turn whose calls got no result are dropped, or they would be
      // given to the results of this turn's calls.
      pending_names.clear();
      for (const ToolCall& call : m.tool_calls) {
        out.append(kModel).append(call.name).append("<|content_invoke_tool_json|>{\"name\":")
            .append(json_sorted_compact_text(OrderedJson(call.name)))
            .append(",\"args\":").append(json_sorted_compact_text(call.arguments)).append("}").append(kEndMessage);
        pending_names.push_back(call.name);
      }
      out.append("<|content_model_end_sampling|>");
    } else {
      inkling2_message_parts(out, kUser, m.content, m.images.size());
    }
  }
  if (!effort_written) out.append(effort_line);
  return out;
}

}  // namespace torvex
