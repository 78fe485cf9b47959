/*
 * Finds the record of function pointers for a registry row's family engine, tells which uses that
 * record can run, and refuses token ids or counts that a model or its context cannot hold.
 */
#include "engine/families.hpp"

#include <fmt/format.h>

namespace torvex {

const FamilyEntries* family_entries_of(std::span<const FamilyEntries> table, const ArchitectureRow& row) {
  if (row.engine != ArchEngine::Family) return nullptr;
  // The result points into the caller's table, which must outlive it; of two records with the same
  // family the first wins.
  for (const FamilyEntries& entries : table)
    if (entries.family == row.family) return &entries;
  return nullptr;
}

Result<void> check_prompt_fits(std::uint64_t prompt_tokens, std::uint64_t context) {
  if (prompt_tokens > context)
    return fail("the prompt is {} tokens, more than --ctx {}; raise --ctx", prompt_tokens, context);
  return {};
}

Result<void> check_family_vocab(std::span<const std::uint32_t> ids, std::uint64_t vocab) {
  for (std::uint32_t id : ids)
    if (id >= vocab)
      return fail("token id {} is outside the vocabulary of {} tokens; the tokenizer does not fit the model", id,
                  vocab);
  return {};
}

Result<void> check_sequence_room(std::uint64_t held, std::uint64_t more, std::uint64_t context) {
  // A sequence may fill the context exactly: 4000 held and 96 more pass at 4096, 97 more do not.
  if (held + more > context)
    return fail("the sequence would hold {} tokens, more than the context of {}; raise --ctx", held + more, context);
  return {};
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
    // A use without a case above counts as not run, whatever the record holds.
    default: return false;
  }
}

}  // namespace torvex
