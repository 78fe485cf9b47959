// The hy_v4_flash commands: chat, generate, the serve set-up, bench, check,
// and the greedy decode loop chat and generate share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/chat_terminal.hpp"
#include "engine/families.hpp"
#include "engine/family_engine.hpp"
#include "families/hy4/hy4.hpp"
#include "term/cli.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

using Hy4Decoded = FamilyDecoded;

// Greedy picks from the logits of the last token fed (ties to the lower id):
// at most `limit`, ending at a stop id (never stored or fed); the text goes
// to `piece` as it grows by whole characters, and a false answer ends the
// loop; the last pick is not fed back. A pick the embedding table lacks ends
// the reply.
Hy4Decoded hy4_decode_loop(Hy4Model& model, const ModelTokenizer& tokenizer, std::vector<float> logits,
                           std::uint64_t limit, const std::function<bool(std::string_view)>& piece);

// The text of one terminal chat turn: the first is the whole rendering (the
// system text when given, the user line); a later one is the turn-end marker
// and the rendering of the user line after its first marker.
std::string hy4_chat_turn(const std::optional<std::string>& system, std::string_view line, bool first, bool think);

Result<void> hy4_chat(cli::Chat& command, OpenedEngine& engine);
Result<void> hy4_generate(cli::Generate& command, OpenedEngine& engine);
Result<FamilyModel> hy4_serve(Engine& options, OpenedEngine& engine, const std::string& served_name);
Result<FamilyModel> hy4_bench(cli::Bench& command, OpenedEngine& engine);
// "check": loads the model and reports its size.
Result<void> hy4_check(const cli::Check& command, const GgufFile& file);

}  // namespace torvex
