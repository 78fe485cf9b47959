// The gemma4 engine's runs: its switch defaults and stop ids, the prompt's
// prefill, the decode loops, the terminal chat, generate, the server's
// answerer and bench, and the command entries the family table holds.
//
//   RunSwitchDefaults defaults = gemma4_set_gpu_defaults();   // held for the run
//   std::vector<float> logits = TRY(gemma4_prefill(model, entries));
//   Gemma4Decode d = TRY(gemma4_decode_loop(tok, model, stops, nullptr, std::move(logits), 64, print));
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
#include "engine/families.hpp"
#include "engine/family_engine.hpp"
#include "family_chat/prompt_inputs.hpp"
#include "families/gemma4/gemma4.hpp"
#include "grammar/constraints.hpp"
#include "term/cli.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

struct OpenedEngine;

// The engine's GPU defaults (offload on, nine tenths of each device, no
// expert eviction) for as long as the result is held; none with
// TORVEX_G4_CPU present.
RunSwitchDefaults gemma4_set_gpu_defaults();

// The tokenizer's stop ids and "<turn|>" when the vocabulary has it.
std::vector<std::uint32_t> gemma4_stop_ids(const ModelTokenizer& tokenizer);

// The context of the chat, generate and serve runs: the explicit --ctx, else
// the trained one.
std::uint64_t gemma4_context_size(const Gemma4Model& model);

// The entries after the model's history through the model; the logits of
// the last. Every ready row must have the model's width ("projector produces
// {} features but the text model expects {}").
Result<std::vector<float>> gemma4_prefill(Gemma4Model& model, std::span<const Gemma4Input> entries);

struct Gemma4Decode {
  std::vector<std::uint32_t> tokens;  // without the stop id
  std::string finish;                 // "stop" or "length"
};
// Text pieces of the reply; answers false to stop.
using Gemma4TextSink = std::function<bool(std::string_view)>;
// Picks (greedy or constrained) up to `limit` tokens, handing each complete
// piece of text to `sink`; the last picked token is not run.
Result<Gemma4Decode> gemma4_decode_loop(const ModelTokenizer& tokenizer, Gemma4Model& model,
                                        std::span<const std::uint32_t> stop_ids, DecodeConstraints* constraints,
                                        std::vector<float> logits, std::uint64_t limit, const Gemma4TextSink& sink);

// The greedy continuation of generate with its switches (TORVEX_G4_FORCE,
// TORVEX_G4_TOP5, TORVEX_G4_PROF), printed as it goes. Errors: a forced id
// past the vocabulary, fewer than five logits with TOP5, NaN logits where
// the largest is chosen.
Result<void> gemma4_greedy_decode(const ModelTokenizer& tokenizer, Gemma4Model& model, std::vector<float> logits,
                                  std::uint64_t limit);

// The command entries of the family table.
Result<void> gemma4_chat(cli::Chat& command, OpenedEngine& engine);
Result<void> gemma4_generate(cli::Generate& command, OpenedEngine& engine);
Result<FamilyModel> gemma4_serve(Engine& options, OpenedEngine& engine,
                                         const std::string& served_name);
Result<FamilyModel> gemma4_bench(cli::Bench& command, OpenedEngine& engine);

}  // namespace torvex
