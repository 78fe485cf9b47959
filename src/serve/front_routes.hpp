// The front's answers with content beyond the books: the model list for
// clients (/v1/models), the properties (/props), the MCP tool routes, and
// the chat page with its KaTeX files.
#pragma once

#include <memory>

#include "serve/front.hpp"
#include "serve/router.hpp"

namespace torvex {

// Answers `route` when it is one of the above; false lets the request go on.
bool answer_front_content(ServerContext& ctx, FrontRoute route, FrontCall& call);

// The /v1/models body at Unix time `now`, and the /props body: a customer
// key sees the served model's name but not its path on disk.
JsonValue client_models_json(ServerContext& ctx, const KeyIdentity& who, std::uint64_t now);
JsonValue props_json(ServerContext& ctx, const KeyIdentity& who);

}  // namespace torvex
