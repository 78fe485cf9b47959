// The deepseek41 commands: the terminal chat, generate on a raw prompt, the
// serve set-up that warms the model up and gives it for the server's family
// flow, the bench set-up and the check line. Each entry holds the
// family's GPU default (TORVEX_DS_GPU=1 and TORVEX_DS_GPU_FRACTION=0.8,0.95
// unless set; TORVEX_DS_DEVICES every CUDA device when there are several)
// as run switch defaults for its run; nothing writes the process
// environment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/run_env.hpp"
#include "engine/chat_terminal.hpp"
#include "engine/families.hpp"
#include "families/deepseek/deepseek.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

// The family's switch defaults, held for a run.
RunSwitchDefaults deepseek_set_gpu_defaults();
// The same with the count of CUDA devices given: two or more make
// TORVEX_DS_DEVICES default to all of them ("0,1,..."), unless the user
// named the devices or a back end other than "cuda".
RunSwitchDefaults deepseek_gpu_defaults(std::size_t cuda_devices);

using DeepseekDecoded = FamilyDecoded;

// Greedy decoding from the logits of the last token fed: at most `limit`
// picks (ties to the lower id, as every engine of the project), the text
// handed to `piece` as it grows on whole characters, until `piece` answers
// false; the last pick of a reply that reached the limit is not fed.
Result<DeepseekDecoded> deepseek_decode_loop(DeepseekModel& model, const ModelTokenizer& tokenizer,
                                             std::vector<float> logits, std::uint64_t limit,
                                             const std::function<bool(std::string_view)>& piece);

// The text of one terminal chat turn: the first is the full Ds prompt
// (system prompt when given, the user line, the open assistant turn); a
// later one closes the previous reply and opens the next turn with
// "<think>" or "</think>".
std::string deepseek_chat_turn(const std::optional<std::string>& system, std::string_view line, bool first,
                               bool think);

// Token ids against the model's vocabulary: "token id {} is outside the
// vocabulary of {} tokens; the tokenizer does not fit the model".
Result<void> deepseek_check_vocab(std::span<const std::uint32_t> ids, const DeepseekModel& model);

// The serve context: --ctx, else TORVEX_DS_CTX (an unsigned decimal), else
// "{arch}.context_length", else no limit (the largest count).
std::uint64_t deepseek_context_limit(const GgufFile& file);

Result<void> deepseek_chat(cli::Chat& command, OpenedEngine& engine);
Result<void> deepseek_generate(cli::Generate& command, OpenedEngine& engine);
Result<FamilyModel> deepseek_serve(Engine& options, OpenedEngine& engine, const std::string& served_name);
Result<FamilyModel> deepseek_bench(cli::Bench& command, OpenedEngine& engine);
Result<void> deepseek_check(const cli::Check& command, const GgufFile& file);

}  // namespace torvex
