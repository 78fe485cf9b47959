// The answerer of a family engine (`ChatCompletionHandler`, `ChatOutcome`) is
// declared with the family entry points in `engine/families.hpp`; the server
// calls it with its request and socket.
#pragma once

#include "chat_api/chat_request.hpp"
#include "engine/families.hpp"
#include "http/socket.hpp"
