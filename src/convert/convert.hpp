// Conversion of draft checkpoints ("config.json" with "model.safetensors")
// into GGUF draft files for the generic model, and the opening of whatever
// --draft-model / --mtp-model names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace torvex {

struct GgufFile;

// A DFlash checkpoint to a GGUF file of architecture "dflash": "dflash."
// keys, "dflash." tensor names, matrices as Q4_0 (output name holding
// "q4_0", or TORVEX_DFLASH_Q4 set and not "0") or Q8_0, rows whose length is
// no multiple of 32 as BF16, norms as F32. `target_layers_default` is the
// target model's layer count when the configuration gives none. Prints the
// summary line. The configuration is checked before the weights are opened.
Result<void> convert_dflash_checkpoint(const std::string& safetensors, const std::string& config,
                                       const std::string& output, std::uint64_t target_layers_default);

// The target layers a DFlash draft of `n_layer` layers reads when the
// configuration names none: [L / 2] for one layer, else spread evenly from
// layer 1 to layer L - 3. A target of fewer than 4 layers cannot hold more
// than one drafter layer (error).
Result<std::vector<std::int32_t>> derive_dflash_target_layers(std::uint64_t n_layer, std::uint64_t target_layers);

// An EAGLE3 checkpoint to a GGUF file of architecture "eagle3": "eagle3."
// keys, the layer as "blk.0.", matrices as BF16, norms as F32, "d2t" as
// absolute I32 target ids. `target_layers_default` feeds the default extract
// layers [2, L / 2, L - 3]. Prints the summary line.
Result<void> convert_eagle3_checkpoint(const std::string& safetensors, const std::string& config,
                                       const std::string& output, std::uint64_t target_layers_default);

// Whether a "config.json" describes a DFlash draft ("dflash_config" member,
// or "DFlashDraftModel" among "architectures"); never fails.
bool is_dflash_checkpoint(const std::string& config_path);

// Opens the named draft: none for no path; a GGUF file as it is; a
// checkpoint folder or .safetensors file converted once into a GGUF file
// beside it (reused later; TORVEX_DFLASH_RECONVERT / TORVEX_EAGLE3_RECONVERT
// convert again, TORVEX_DFLASH_Q8 picks the Q8_0 file name); a .bin
// checkpoint opens "model.gguf" beside it.
Result<std::optional<GgufFile>> open_draft_model(const std::optional<std::string>& path);

}  // namespace torvex
