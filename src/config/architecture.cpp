#include "config/architecture.hpp"

#include <initializer_list>

namespace torvex {
namespace {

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

constexpr ArchitectureRow kRows[] = {
    {"qwen3", ArchEngine::Main, {}, kMain, ArchDrafts::Any},
    {"qwen3moe", ArchEngine::Main, {}, kMain, ArchDrafts::Any},
    {"qwen3next", ArchEngine::Main, {}, kMain, ArchDrafts::Any},
    {"qwen35", ArchEngine::Main, {}, kMain, ArchDrafts::Any},
    {"qwen35moe", ArchEngine::Main, {}, kMain, ArchDrafts::Any},
    {"qwen4exp", ArchEngine::Main, {}, kMain, ArchDrafts::Any},
    {"flint", ArchEngine::Main, {}, kMain, ArchDrafts::Any},
    {"sensenova_loop", ArchEngine::Main, {}, kMain, ArchDrafts::Any},
    {"raon1", ArchEngine::Family, "raon1", kFamily, ArchDrafts::None},
    {"gemma4", ArchEngine::Family, "gemma4", kFamily | bits({Images}), ArchDrafts::None},
    {"zuzuzur1", ArchEngine::Family, "zuzuzur1", kFamily | bits({Score}), ArchDrafts::None},
    {"inkling2", ArchEngine::Family, "inkling2", kFamily | bits({Score, Perplexity, Images}), ArchDrafts::NoMtp},
    {"inkling2_loop", ArchEngine::Family, "inkling2", kFamily | bits({Score, Perplexity, Images}), ArchDrafts::NoMtp},
    {"glm5-next", ArchEngine::Family, "glm5_next", kFamily, ArchDrafts::None},
    {"zodudozu4", ArchEngine::Family, "zodudozu4", kFamily | bits({Score}), ArchDrafts::OwnMtpOnce},
    {"deepseek41", ArchEngine::Family, "deepseek41", kFamily, ArchDrafts::None},
    {"hy_v4_flash", ArchEngine::Family, "hy_v4_flash", kFamily, ArchDrafts::None},
    {"dflash", ArchEngine::Draft, {}, 0, ArchDrafts::None},
};

}  // namespace

std::span<const ArchitectureRow> architecture_rows() { return kRows; }

const ArchitectureRow* find_architecture(std::string_view name) {
  for (const ArchitectureRow& row : kRows)
    if (row.name == name) return &row;
  return nullptr;
}

bool arch_allows(const ArchitectureRow& row, ArchUse use) {
  return (row.uses & static_cast<std::uint16_t>(use)) != 0;
}

std::string main_architecture_list() {
  std::string out;
  for (const ArchitectureRow& row : kRows) {
    if (row.engine != ArchEngine::Main) continue;
    if (!out.empty()) out += ", ";
    out += row.name;
  }
  return out;
}

}  // namespace torvex
