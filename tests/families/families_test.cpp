// The family engines' table against the architecture registry.
#include "families/families.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <fmt/format.h>

#include "config/architecture.hpp"
#include "engine/engine_defaults.hpp"
#include "engine/open_engine.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

// Every family row finds its record, and every record belongs to a family
// row: a family added to the registry without its record (or a record left
// behind by a removed family) fails here.
TEST(FamilyEntries, RowsAndEntriesPairUp) {
  std::set<std::string_view> row_families;
  for (const ArchitectureRow& row : architecture_rows()) {
    if (row.engine != ArchEngine::Family) {
      EXPECT_EQ(family_entries_of(family_entries(), row), nullptr) << row.name;
      continue;
    }
    row_families.insert(row.family);
    const FamilyEntries* entries = family_entries_of(family_entries(), row);
    ASSERT_NE(entries, nullptr) << row.name;
    EXPECT_EQ(entries->family, row.family);
  }
  std::set<std::string_view> entry_families;
  for (const FamilyEntries& entries : family_entries()) {
    EXPECT_TRUE(entry_families.insert(entries.family).second) << "two records for " << entries.family;
    EXPECT_TRUE(row_families.contains(entries.family)) << "no registry row runs " << entries.family;
  }
}

// A body a record holds is one its rows allow: a family that refuses a
// command in the registry must not carry a body for it.
TEST(FamilyEntries, BodiesOnlyForUsesTheRowsAllow) {
  for (const ArchitectureRow& row : architecture_rows()) {
    const FamilyEntries* entries = family_entries_of(family_entries(), row);
    if (!entries) continue;
    for (ArchUse use :
         {ArchUse::Chat, ArchUse::Generate, ArchUse::Serve, ArchUse::Bench, ArchUse::Score, ArchUse::Perplexity}) {
      if (!family_runs(*entries, use)) continue;
      EXPECT_TRUE(arch_allows(row, use)) << row.name << " " << static_cast<int>(use);
    }
  }
}

// And the other way: every command a family row allows has its body, so no
// family command is refused as missing from the build.
TEST(FamilyEntries, EveryUseTheRowsAllowHasABody) {
  for (const ArchitectureRow& row : architecture_rows()) {
    if (row.engine != ArchEngine::Family) continue;
    const FamilyEntries* entries = family_entries_of(family_entries(), row);
    ASSERT_NE(entries, nullptr) << row.name;
    for (ArchUse use :
         {ArchUse::Chat, ArchUse::Generate, ArchUse::Serve, ArchUse::Bench, ArchUse::Score, ArchUse::Perplexity}) {
      if (arch_allows(row, use)) {
        EXPECT_TRUE(family_runs(*entries, use)) << row.name << " " << static_cast<int>(use);
      }
    }
  }
}

}  // namespace
}  // namespace torvex
