// The architecture registry: one row per `general.architecture` value this
// program knows, saying which engine runs it, what the commands may do with
// it, how `check` looks at it and what calibration tunes. Every decision by
// architecture reads the row; nothing else lists architecture names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace torvex {

// Which engine runs a model of the architecture.
enum class ArchEngine : std::uint8_t {
  Main,    // the generic model (`model`, later `gpu_model`)
  Family,  // a family engine of its own folder
  Draft,   // only a draft model of another one
};

// What the commands may do with a model of the architecture (bits).
enum class ArchUse : std::uint16_t {
  Generate = 1u << 0,
  Chat = 1u << 1,
  Serve = 1u << 2,
  Score = 1u << 3,
  Perplexity = 1u << 4,
  Bench = 1u << 5,
  Check = 1u << 6,
  Images = 1u << 7,       // image inputs (through a projector file)
  DraftModels = 1u << 8,  // a draft model as the main model's helper
};

// How the engine treats the drafting options.
enum class ArchDrafts : std::uint8_t {
  Any,         // MTP heads, draft models and n-gram drafts
  NoMtp,       // everything but MTP drafts
  OwnMtpOnce,  // only the file's own MTP block, one token a step
  DflashTerminal,  // a DFlash draft model in chat and generate; serve drafts from the conversation
  None,        // decodes without drafts
};

// What `check` does with a model of the architecture.
enum class ArchCheck : std::uint8_t {
  Preflight,     // the shared-memory preflight of the weight types on the back end
  FlintLayers,   // the layer summary of a flint file
  LoopLayers,    // the virtual and physical layer summary of a sensenova_loop file
  FamilyEngine,  // the family engine's own check
};

struct ArchitectureRow {
  std::string_view name;    // the `general.architecture` value
  ArchEngine engine = ArchEngine::Main;
  std::string_view family;  // the family engine (its folder) when engine is Family
  std::uint16_t uses = 0;   // ArchUse bits
  ArchDrafts drafts = ArchDrafts::None;
  // The prefill chunk the engine uses when nothing sets one; 0 when the
  // engine reads no chunk (calibration then offers no chunk knob).
  std::uint32_t chunk = 4096;
  // Calibration tries no chunk above this (0: no cap).
  std::uint32_t chunk_cap = 0;
  ArchCheck check = ArchCheck::Preflight;
};

// The prefill chunk of an architecture the registry does not know.
inline constexpr std::uint32_t kDefaultChunk = 4096;

// Every known architecture, the main engine's first in the order messages
// list them.
std::span<const ArchitectureRow> architecture_rows();
// The row of an architecture name; none for a name this program does not know.
const ArchitectureRow* find_architecture(std::string_view name);
bool arch_allows(const ArchitectureRow& row, ArchUse use);
// "qwen3, qwen3moe, ...": the main engine's architectures.
std::string main_architecture_list();

}  // namespace torvex
