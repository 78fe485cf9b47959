// The answerer of a family engine (`ChatCompletionHandler`, `ChatOutcome`) is
// declared with the family entry points in `engine/families.hpp`; the server
// calls it with its request and socket.
#pragma once

#include "engine/families.hpp"
#include "serve/chat_request.hpp"
#include "serve/socket.hpp"
