// The zodudozu4 engine's command bodies in the family table: the terminal
// chat, generate on a raw prompt, the serve set-up (warm-up, then the family
// chat flow with the reasoning split and drafts verified by the prediction
// block), the model for score's teacher forcing, and the check line. Each
// entry holds the family's GPU default (TORVEX_DS_GPU=1 unless set) for its
// run; nothing writes the process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/families.hpp"
#include "engine/family_engine.hpp"
#include "gguf/reader.hpp"
#include "term/cli.hpp"

namespace torvex {

Result<void> gigachat4_chat(cli::Chat& command, OpenedEngine& engine);
Result<void> gigachat4_generate(cli::Generate& command, OpenedEngine& engine);
Result<FamilyModel> gigachat4_serve(Engine& options, OpenedEngine& engine, const std::string& served_name);
// The sequence state score feeds: ids past the vocabulary and a sequence
// past the context are refused.
Result<FamilyForcing> gigachat4_score(Engine& options, OpenedEngine& engine);
// The family bench: the shared measurement with the drafting decode.
Result<FamilyModel> gigachat4_bench(cli::Bench& command, OpenedEngine& engine);
// Loads the whole model (every tensor's presence and shape) and prints one
// summary line.
Result<void> gigachat4_check(const cli::Check& command, const GgufFile& file);

// The text of one terminal chat turn: the first is the whole rendering
// (system text when given, the user line, the assistant opening); a later
// one is "<|message_sep|>\n\n" and the user block onwards.
std::string gigachat4_chat_turn(const std::optional<std::string>& system, std::string_view line, bool first,
                                bool think);

}  // namespace torvex
