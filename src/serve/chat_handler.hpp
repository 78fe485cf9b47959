// The answerer of a family engine: a callable that answers one parsed chat
// request on the client's socket itself (streamed or whole, in the family's
// own chunk format) and reports what it did for the server's books.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "serve/chat_request.hpp"
#include "serve/socket.hpp"

namespace torvex {

struct ChatOutcome {
  std::string finish;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t cached_tokens = 0;
  std::uint64_t completion_tokens = 0;
  double prefill_seconds = 0;
};

// Called with the request (read only) and the socket; writes no stream head
// when the request's `head_sent` is set.
using ChatCompletionHandler = std::function<Result<ChatOutcome>(const ChatRequest&, const Socket&)>;

}  // namespace torvex
