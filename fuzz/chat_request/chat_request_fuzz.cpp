// Fuzz target of the chat request bodies: the first byte picks the shape
// (chat completions, or a Messages API body translated and then parsed).
// A translation must always be a body the JSON reader takes back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "chat_api/chat_request.hpp"
#include "chat_api/messages_api.hpp"
#include "json/json.hpp"

using namespace torvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    (void)parse_chat_request(body);
    return 0;
  }
  auto chat = translate_messages_request(body);
  if (!chat) return 0;
  if (!json_parse_text(*chat)) __builtin_trap();
  (void)parse_chat_request(*chat);
  return 0;
}
