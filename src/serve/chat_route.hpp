// The chat routes of the server: POST /v1/chat/completions (OpenAI shape),
// POST /v1/messages (Messages API) and POST /v1/messages/count_tokens. A
// request is parsed into a ChatRequest, its settings settled (thinking,
// sampling, token budget), and answered either by a family engine's own
// handler or by the main engine: the prompt rendered and prefilled on the
// request's Runner, then decoded with stream_reply while the token callback
// writes the answer; the books (log lines, busy count, history, usage) are
// kept for each answered request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "chat_api/chat_request.hpp"
#include "engine/images.hpp"
#include "engine/reply.hpp"
#include "serve/chat_wire.hpp"
#include "serve/router.hpp"

namespace torvex {

// Installs the bodies of the three chat routes in `ctx.routes`.
void install_chat_routes(ServerContext& ctx);

// What one main-engine reply works on; the route owns it for the request.
struct MainReply {
  const Socket* socket = nullptr;
  const ChatRequest* request = nullptr;
  std::size_t prefix_messages = 0;  // the conversation history the prefill may find cached
  ToolCallFormat format;
  std::vector<std::uint32_t> system_ids;  // the system part's ids (none when it is empty)
  const PromptInput* input = nullptr;  // the whole prompt's ids, images and markers
  Runner* runner = nullptr;
  const ModelTokenizer* tokenizer = nullptr;
  const Engine* options = nullptr;
  Sampler sampler;
  std::uint64_t limit = 0;
  bool think_open = false;
  bool thinking = true;
  bool preserve_thinking = true;
  std::uint64_t request_number = 0;
  std::string model_name;
  std::uint64_t prompt_tokens = 0;
  bool messages_api = false;
  SharedStats* stats = nullptr;
  StreamReplyContext* callback = nullptr;
  std::chrono::milliseconds keep_alive{15'000};  // between comments during a streamed prefill
  // Written by the reply.
  std::uint64_t cached_tokens = 0;
  std::chrono::steady_clock::time_point start;
  bool busy = false;
  bool prefilled = false;
  std::chrono::steady_clock::time_point decode_start;
};

// The head, the keep-alive during the prefill, the prefill, the opening
// event and the decode loop. Fails with "client closed the connection", a
// write error or the prefill's error.
Result<ReplyTokens> stream_main_engine_reply(MainReply& r);

}  // namespace torvex
