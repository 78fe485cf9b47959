// The glm5-next commands: the terminal chat, generate on a raw prompt, the
// serve set-up (warm-up, then the family chat answerer), bench and check,
// with the pieces they share: the GPU defaults of a run, the stop ids and
// the greedy decode loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/run_env.hpp"
#include "engine/families.hpp"
#include "engine/family_engine.hpp"
#include "families/glm/glm.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

// TORVEX_DS_GPU "1", TORVEX_DS_GPU_FRACTION "0.9" and TORVEX_GLM_PREFETCH
// "2" while the result is held, each only where nothing else sets it; none
// with TORVEX_GLM_CPU set. The process environment is never written.
RunSwitchDefaults glm_set_gpu_defaults();

// The tokenizer's stop ids, then tokenizer.ggml.eot_token_id and
// tokenizer.ggml.eom_token_id when present, numeric and not yet listed.
std::vector<std::uint32_t> glm_stop_ids(const GgufFile& file, std::span<const std::uint32_t> tokenizer_stops);

// The prompt of a conversation of (role, text) pairs, without tools.
std::string glm_conversation_prompt(std::span<const std::pair<std::string, std::string>> turns);

struct GlmDecoded {
  std::vector<std::uint32_t> tokens;  // without the stop token
  std::string finish = "length";      // "stop" when a stop id ended it
  std::optional<Error> error;         // a decode step that failed
};
// Greedy decoding (ties to the highest id) from the logits of the last token
// fed: at most `limit` picks, each new piece of whole characters handed to
// `piece` until it answers false (finish "length"); the last allowed pick is
// never fed to the model.
GlmDecoded glm_decode_loop(GlmModel& model, const ModelTokenizer& tokenizer, std::span<const std::uint32_t> stops,
                           std::vector<float> logits, std::uint64_t limit,
                           const std::function<bool(std::string_view)>& piece);

// The next comma-separated piece of `rest` that reads (trimmed) as a u32
// decimal with an optional "+"; `rest` moves past it. None when no piece is
// left.
std::optional<std::uint32_t> split_next_piece(std::string_view& rest);

Result<void> glm_chat(cli::Chat& command, OpenedEngine& engine);
Result<void> glm_generate(cli::Generate& command, OpenedEngine& engine);
Result<FamilyModel> glm_serve(Engine& options, OpenedEngine& engine, const std::string& served_name);
Result<FamilyModel> glm_bench(cli::Bench& command, OpenedEngine& engine);
Result<void> glm_check(const cli::Check& command, const GgufFile& file);

}  // namespace torvex
