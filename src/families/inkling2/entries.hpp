// The inkling2 commands: the terminal chat, generate on a raw prompt, the
// serve set-up over the family chat flow, score and perplexity's sequence
// state, the family bench and the check line, and the request's reasoning
// effort as the prompt format's text. Each entry holds the family's switch
// defaults (TORVEX_DS_GPU "1", TORVEX_DS_GPU_FRACTION "0.6,0.9",
// TORVEX_DS_PLAIN_FIRST "1", each unless set) for its run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/run_env.hpp"
#include "engine/families.hpp"
#include "families/inkling2/inkling2.hpp"
#include "family_chat/prompt_inputs.hpp"
#include "engine/family_engine.hpp"

namespace torvex {

// The run's defaults of the family's GPU switches, held while the result is.
RunSwitchDefaults inkling2_set_gpu_defaults();

// The effort text of a request: "0.9" / "0" without one (thinking on /
// off), the named levels, or a decimal in [0, 0.99] in its shortest form.
// Errors: "Unknown reasoning_effort: {}", "reasoning_effort must be in [0.0, 0.99]".
Result<std::string> inkling2_reasoning_effort(const std::optional<std::string>& effort, std::optional<bool> think,
                                              bool think_default);

// The identity of an image reference in a served prompt: SipHash-1-3 (keys
// 0) over its text and one 0xff byte, as 8 little-endian bytes. The same
// text is the same image; it is no hash of the content.
ImageKey inkling2_image_key(std::string_view reference);

class ModelTokenizer;

// The model for a command, with its n-gram drafter when --spec-type names a
// cascade (and --spec-draft-n-max is not 0) and its DSpark drafter when
// --draft-model names one.
Result<Inkling2Model> inkling2_load_for_command(const Engine& options, const GgufFile& file,
                                                const ModelTokenizer& tokenizer, std::uint64_t ctx);

Result<void> inkling2_chat(cli::Chat& command, OpenedEngine& engine);
Result<void> inkling2_generate(cli::Generate& command, OpenedEngine& engine);
Result<FamilyModel> inkling2_serve(Engine& options, OpenedEngine& engine, const std::string& served_name);
Result<FamilyModel> inkling2_bench(cli::Bench& command, OpenedEngine& engine);
Result<void> inkling2_check(const cli::Check& command, const GgufFile& file);
Result<FamilyForcing> inkling2_score(Engine& options, OpenedEngine& engine);
Result<FamilyForcing> inkling2_perplexity(Engine& options, OpenedEngine& engine, std::uint64_t ctx_len);

}  // namespace torvex
