// A small table-driven command-line parser. A command is plain data: its
// options (each declared once with id, names, kind, value type, default and
// help text), its option groups and its subcommands. The same declaration
// drives parsing, defaults, help output and the preset merge.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace torvex::args {

// How an option takes values on the command line.
enum class Kind : std::uint8_t {
  Switch,         // no value; present sets true
  OptionalBool,   // zero or one value, "true" or "false"; alone means true
  OptionalCount,  // zero or one unsigned integer; alone means 1
  Single,         // one value per occurrence; the last occurrence wins
  List,           // repeatable; values kept in order (optionally split at ",")
};

// The type of one value.
enum class Type : std::uint8_t {
  None,         // switches
  Bool,         // "true" or "false"
  U64,          // decimal digits with an optional leading "+"
  U64AtLeast1,  // the same, 0 refused
  U16,          // 0 to 65535
  I32,          // signed 32-bit
  F32,          // bounded 32-bit float (see F32Range)
  Choice,       // one name of a fixed list, matched exactly
  Text,         // any UTF-8 text
  Path,         // any bytes, unchanged
  OutputPath,   // a path other than "-"
};

// Bounds of a float option: min < v <= max, or v == min when the lower
// bound is inclusive. max = the largest finite float means no upper bound.
struct F32Range {
  float min = 0;
  float max = 0;
  bool min_exclusive = false;
};

struct OptionDef {
  std::string id;
  std::string long_name;  // empty: no long name
  char short_name = 0;    // 0: no short name
  std::string value_name;
  Kind kind = Kind::Single;
  Type type = Type::Text;
  F32Range range{};
  std::vector<std::string> choices;
  std::optional<std::string> default_text;  // read as if given; shown in help
  bool required = false;
  bool split_commas = false;
  bool allow_negative = false;  // a following "-5" is this option's value
  // A text option's rule: why a value is refused (naming what is accepted),
  // none for a value it takes. Not shown in help.
  std::optional<std::string> (*rule)(std::string_view value) = nullptr;
  std::string help;
};

struct GroupDef {
  std::string id;
  std::vector<std::string> members;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::string version;  // non-empty only on the top-level command
  std::vector<std::string> hidden_aliases;
  std::vector<GroupDef> groups;
  std::vector<OptionDef> options;
  std::vector<CommandDef> subcommands;

  const OptionDef* find_long(std::string_view long_name) const;
  const OptionDef* find_short(char c) const;
  const OptionDef* find_id(std::string_view id) const;
  // By name or hidden alias.
  const CommandDef* find_subcommand(std::string_view name) const;
};

// The shown form of an option: "--temp <TEMP>", "-n <N>", "--think [<THINK_DEFAULT>]", "--gpu".
std::string option_display(const OptionDef& opt);

using Value = std::variant<bool, std::uint64_t, std::int64_t, float, std::string>;

// Where the values of an option came from.
enum class Source : std::uint8_t { CommandLine, Default };

struct ArgValues {
  std::vector<Value> values;
  Source source = Source::CommandLine;
};

// The parse result of one command. Readers are typed: asking for an id the
// command does not define, or under another type than its declaration, is a
// programming error and aborts.
struct Matches {
  const CommandDef* command = nullptr;
  std::map<std::string, ArgValues, std::less<>> args;  // by option id; absent when not given and no default
  std::string subcommand_name;                         // canonical name; empty when none
  std::unique_ptr<Matches> subcommand;

  bool contains(std::string_view id) const;
  // Source of a present option (Default when absent).
  Source source(std::string_view id) const;

  bool flag(std::string_view id) const;
  std::uint64_t count(std::string_view id) const;
  std::optional<std::uint64_t> opt_count(std::string_view id) const;
  std::vector<std::uint64_t> count_list(std::string_view id) const;
  std::optional<std::vector<std::uint64_t>> opt_count_list(std::string_view id) const;
  std::uint16_t u16(std::string_view id) const;
  std::int32_t i32(std::string_view id) const;
  float f32(std::string_view id) const;
  // Text, choice, path and output-path values.
  std::string text(std::string_view id) const;
  std::optional<std::string> opt_text(std::string_view id) const;
  std::vector<std::string> text_list(std::string_view id) const;
};

// Why parsing stopped without matches: a help or version request (text for
// standard output, status 0) or a usage error (text for standard error, status 2).
struct ParseExit {
  enum class What : std::uint8_t { Help, Version, UsageError } what;
  std::string text;
  int status() const { return what == What::UsageError ? 2 : 0; }
};

// Parses args (args[0] is the program name, not read) against root. The
// matches point into root, which must outlive them.
std::expected<Matches, ParseExit> parse(const CommandDef& root, std::span<const std::string> args);

// Help page of `cmd`; `path` is the chain of names from the top command down
// to cmd (used in the usage line).
std::string render_help(const CommandDef& cmd, std::span<const std::string> path);

// One value parsed under an option's type: the typed value or the message of
// the refusal (without the option; see parse for the full error).
std::expected<Value, std::string> parse_value(const OptionDef& opt, std::string_view raw);

}  // namespace torvex::args
