// Preset files: `name = value` lines of a subcommand's flags, merged into the
// argument list under the flags the command line gives itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "term/args.hpp"

namespace torvex {

// One setting of a preset file: the name as written, its items, its line.
struct PresetEntry {
  std::string name;
  std::vector<std::string> items;
  std::size_t line = 0;
};

// Reads the lines of a preset file. Errors: "line {}: `name = value`, not {}",
// "line {}: bad name {}", "line {}: bad value {}" (offending text quoted).
Result<std::vector<PresetEntry>> parse_preset_text(std::string_view text);

// The merged preset: its path and the flag names it applied ("_" as "-").
struct AppliedPreset {
  std::string path;
  std::vector<std::string> names;
};

struct PresetMerge {
  std::vector<std::string> args;       // the argument list to parse
  std::optional<AppliedPreset> applied;  // none when no --preset was given
};

// Finds --preset in the raw arguments (argument 0 first), reads the file and
// inserts its flags right after the subcommand name, skipping those the
// command line gives. `tree` is the command tree without the preset option.
Result<PresetMerge> merge_preset(const args::CommandDef& tree, const std::vector<std::string>& raw);

// Process-wide record of the merged preset, set once at start-up.
void set_applied_preset(AppliedPreset preset);
const AppliedPreset* applied_preset();

// Source of a setting for the settings line: "flag" or "preset" when the
// option was given (by long name), else "calibration" or "default".
const char* setting_source(std::string_view long_name, bool given, bool calibrated);

// The context length given explicitly with --ctx (command line or preset),
// 0 when not given. Written at start-up and by `serve` when it loads a model.
std::uint64_t explicit_ctx();
void set_explicit_ctx(std::uint64_t ctx);

}  // namespace torvex
