/*
 * Holds the architecture registry as one constexpr table and answers lookups by scanning it from
 * the top. A caller finds a row with find_architecture, then passes it to arch_allows or reads its
 * fields; the rows have static storage, so the returned pointers and spans stay valid for the
 * whole run. read_model_config keeps a second table with its own settings for the main engine's
 * names, so a new main architecture needs a row in both.
 */
#include "config/architecture.hpp"

#include <initializer_list>

namespace torvex {
namespace {

// Each use is its own power of two, so or-ing them loses nothing: Generate, Chat, Serve and Bench
// give 1 + 2 + 4 + 32 = 39.
constexpr std::uint16_t bits(std::initializer_list<ArchUse> uses) {
  std::uint16_t out = 0;
  for (ArchUse u : uses) out |= static_cast<std::uint16_t>(u);
  return out;
}

using enum ArchUse;
constexpr std::uint16_t kMain =
    bits({Generate, Chat, Serve, Score, Perplexity, Bench, Check, Images, DraftModels});
// What every family engine runs.
constexpr std::uint16_t kFamily = bits({Generate, Chat, Serve, Bench});

using enum ArchCheck;
using D = ArchDrafts;
constexpr ArchEngine M = ArchEngine::Main, F = ArchEngine::Family;
constexpr ArchitectureRow kRows[] = {
    // name, engine, family, uses, drafts, chunk, chunk cap, check
    {"qwen3", M, {}, kMain, D::Any, 4096, 0, Preflight},
    {"qwen3moe", M, {}, kMain, D::Any, 4096, 0, Preflight},
    {"qwen3next", M, {}, kMain, D::Any, 4096, 0, Preflight},
    {"qwen35", M, {}, kMain, D::Any, 4096, 0, Preflight},
    {"qwen35moe", M, {}, kMain, D::Any, 4096, 0, Preflight},
    {"qwen4exp", M, {}, kMain, D::Any, 4096, 0, Preflight},
    {"flint", M, {}, kMain, D::Any, 4096, 0, FlintLayers},
    {"sensenova_loop", M, {}, kMain, D::Any, 4096, 0, LoopLayers},
    {"raon1", F, "raon1", kFamily, D::DflashTerminal, 4096, 0, FamilyEngine},
    {"gemma4", F, "gemma4", kFamily | bits({Images}), D::None, 256, 0, Preflight},
    {"zuzuzur1", F, "zuzuzur1", kFamily | bits({Score}), D::None, 1024, 0, FamilyEngine},
    {"inkling2", F, "inkling2", kFamily | bits({Score, Perplexity, Images}), D::NoMtp, 256, 256, FamilyEngine},
    {"inkling2_loop", F, "inkling2", kFamily | bits({Score, Perplexity, Images}), D::NoMtp, 256, 256, FamilyEngine},
    {"glm5-next", F, "glm5_next", kFamily, D::None, 512, 0, FamilyEngine},
    {"zodudozu4", F, "zodudozu4", kFamily | bits({Score}), D::OwnMtpOnce, 1024, 0, FamilyEngine},
    {"deepseek41", F, "deepseek41", kFamily, D::None, 0, 0, FamilyEngine},
    {"hy_v4_flash", F, "hy_v4_flash", kFamily, D::None, 1024, 0, FamilyEngine},
    {"dflash", ArchEngine::Draft, {}, 0, D::None, 4096, 0, Preflight},
};

}  // namespace

std::span<const ArchitectureRow> architecture_rows() { return kRows; }

const ArchitectureRow* find_architecture(std::string_view name) {
  for (const ArchitectureRow& row : kRows)
    if (row.name == name) return &row;
  return nullptr;
}

bool arch_allows(const ArchitectureRow& row, ArchUse use) {
  // A row with uses 0, such as dflash, allows nothing.
  return (row.uses & static_cast<std::uint16_t>(use)) != 0;
}

std::string main_architecture_list() {
  std::string out;
  for (const ArchitectureRow& row : kRows) {
    // Table order is kept, and family and draft rows are left out, because read_model_config
    // quotes this list as what it supports.
    if (row.engine != ArchEngine::Main) continue;
    if (!out.empty()) out += ", ";
    out += row.name;
  }
  return out;
}

}  // namespace torvex
