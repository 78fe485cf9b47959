// The zuzuzur1 commands: the terminal chat, generate on a raw prompt, the
// serve set-up that warms the model up and returns the family chat answerer,
// the family bench, the check line, the model for score's teacher forcing,
// and the greedy decode loop chat and generate share. Each
// entry holds the family's GPU default (TORVEX_DS_GPU=1 unless set) for its
// run, as a run switch default; nothing writes the process environment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "engine/chat_terminal.hpp"
#include "engine/families.hpp"
#include "families/kolibri/kolibri.hpp"
#include "engine/family_engine.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

using KolibriDecoded = FamilyDecoded;

// Greedy decoding from the logits of the last token fed: at most `limit`
// picks (ties to the lower id), the text handed to `piece` as it grows on
// whole characters, until `piece` answers false; the last pick is never fed.
KolibriDecoded kolibri_decode_loop(KolibriModel& model, const ModelTokenizer& tokenizer, std::vector<float> logits,
                                   std::uint64_t limit, const std::function<bool(std::string_view)>& piece);

// The text of one terminal chat turn: the first holds the system prompt
// (when given), the user line and the reasoning effort ("high" with
// thinking, else "none"); a later one starts with "<|im_end|>\n" and holds
// the user line alone.
std::string kolibri_chat_turn(const std::optional<std::string>& system, std::string_view line, bool first,
                              bool think);

Result<void> kolibri_chat(cli::Chat& command, OpenedEngine& engine);
Result<void> kolibri_generate(cli::Generate& command, OpenedEngine& engine);
Result<FamilyModel> kolibri_serve(Engine& options, OpenedEngine& engine,
                                           const std::string& served_name);
Result<FamilyModel> kolibri_bench(cli::Bench& command, OpenedEngine& engine);
Result<void> kolibri_check(const cli::Check& command, const GgufFile& file);
// The sequence state score feeds: prefill and step refuse ids past the
// vocabulary and a sequence past the context (--ctx replaces the model's).
Result<FamilyForcing> kolibri_score(Engine& options, OpenedEngine& engine);

}  // namespace torvex
