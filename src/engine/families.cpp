#include "engine/families.hpp"

namespace torvex {

const FamilyEntries* family_entries_of(std::span<const FamilyEntries> table, const ArchitectureRow& row) {
  if (row.engine != ArchEngine::Family) return nullptr;
  for (const FamilyEntries& entries : table)
    if (entries.family == row.family) return &entries;
  return nullptr;
}

bool family_runs(const FamilyEntries& entries, ArchUse use) {
  switch (use) {
    case ArchUse::Chat: return entries.chat != nullptr;
    case ArchUse::Generate: return entries.generate != nullptr;
    case ArchUse::Serve: return entries.serve != nullptr;
    case ArchUse::Bench: return entries.bench != nullptr;
    case ArchUse::Check: return entries.check != nullptr;
    case ArchUse::Score: return entries.score != nullptr;
    case ArchUse::Perplexity: return entries.perplexity != nullptr;
    default: return false;
  }
}

}  // namespace torvex
