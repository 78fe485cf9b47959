// The switches of a family engine, read one way for every family: a record
// of the diagnostic and prefill switches under the family's prefix, and the
// readers of one presence or count switch.
//
//   const FamilySwitches sw = read_family_switches("TORVEX_DS");
//   const std::uint64_t chunk = chunk_count_overrides(sw, model.trace, 512);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace torvex {

// Whether the switch is set, with any value (the empty one too).
bool switch_present(std::string_view name);

// A count switch: valid text that is an unsigned decimal number with an
// optional leading "+", within 64 bits; anything else (empty, a sign "-",
// spaces, other characters, an overflow) counts as unset.
std::optional<std::uint64_t> count_switch(std::string_view name);

// The switches "{prefix}_DUMP", "{prefix}_TRACE", "{prefix}_PROF" and
// "{prefix}_CHUNK" (prefix "TORVEX_DS", "TORVEX_G4", ...) as they are now.
struct FamilySwitches {
  // The dump folder: the value when it is valid text (empty included);
  // none when unset or not valid text.
  std::optional<std::string> dump;
  bool trace = false;  // present
  bool prof = false;   // present
  std::optional<std::uint64_t> chunk;  // count_switch
};
FamilySwitches read_family_switches(std::string_view prefix);

// The prefill chunk where the CHUNK count has the last word: one token at a
// time under trace or a dump folder, else `fallback`; a CHUNK count replaces
// either (0 counts as 1).
std::uint64_t chunk_count_overrides(const FamilySwitches& switches, bool trace, std::uint64_t fallback);

}  // namespace torvex
