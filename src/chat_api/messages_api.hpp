// The Messages API request body rewritten into the chat-completions body that
// means the same, so that one parser (chat_api/chat_request.hpp) builds every
// ChatRequest. Only the keys and content blocks the chat side knows are
// carried; values are copied unchanged and judged by the chat parser.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/json.hpp"

namespace torvex {

// The chat-completions body as compact JSON text, or "missing messages",
// "messages must be an array of messages",
// "message without role", "bad content" or the JSON reader's error.
Result<std::string> translate_messages_request(std::string_view body);

// The text of a Messages content value: a string as it is; of an array the
// "text" of every text block, joined by line feeds; empty for anything else.
std::string content_text(const OrderedJson& value);

// The address of an image block's "source" (a URL, or base64 data as a
// "data:" URL); empty when it has none. Shared by the Messages API
// translation and the chat body's "image" parts.
std::string image_address(const OrderedJson& block);

}  // namespace torvex
