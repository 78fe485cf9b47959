// The raon1 commands: the terminal chat, generate on a raw prompt, the serve
// set-up (warm-up, then the family chat answerer with its history-draft
// verification under TORVEX_RAON_SPEC), the bench body and the check line.
// Each entry holds the family's GPU default (TORVEX_DS_GPU=1 unless set) for
// its run.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "engine/families.hpp"
#include "families/raon/raon.hpp"
#include "families/raon/speculative.hpp"
#include "engine/family_engine.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

// Token ids against the model's vocabulary (the forward reads the embedding
// row of every id).
Result<void> raon_check_ids(std::span<const std::uint32_t> ids, const RaonModel& model);

// The server answerer's draft step: history drafts (draft_suffix, at most
// min(room, 3), used when at least 2 were found) of the tokens after
// `token`, verified in the chunk pass that feeds `token`. None (nothing
// fed) when no draft was found.
std::optional<FamilyDraftRun> raon_history_draft_run(RaonModel& model, std::uint32_t token,
                                                    std::span<const std::uint32_t> stop_ids, std::uint64_t room);

// Whether the server's answerer drafts from the history: TORVEX_RAON_SPEC
// unset or anything but "0".
bool raon_spec_enabled();

Result<void> raon_chat(cli::Chat& command, OpenedEngine& engine);
Result<void> raon_generate(cli::Generate& command, OpenedEngine& engine);
Result<FamilyModel> raon_serve(Engine& options, OpenedEngine& engine, const std::string& served_name);
Result<FamilyModel> raon_bench(cli::Bench& command, OpenedEngine& engine);
Result<void> raon_check(const cli::Check& command, const GgufFile& file);

}  // namespace torvex
