/*
 * Merges a preset file into the raw argument list before the normal option parser sees it.
 * parse_preset_text splits the file into entries, reading each value through read_value and
 * read_item; merge_preset then checks the entries against the command tree and writes them out as
 * ordinary long flags. The names it applied can be stored with set_applied_preset, and
 * setting_source later uses them to tell preset values from typed ones. That record and the
 * explicit context length are process-wide state.
 */
#include "term/preset.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace torvex {
namespace {

// Cursor over one value text, aware of Unicode white space.
struct Cursor {
  std::string_view s;
  size_t pos = 0;

  bool at_end() const { return pos >= s.size(); }
  // Must not be called at the end of the text: there is no bounds check, so callers test at_end
  // first.
  char peek() const { return s[pos]; }
  // Length of the white-space character at pos, 0 when none.
  size_t space_len() const {
    size_t p = pos;
    auto cp = utf8_decode(s, p);
    return (cp && is_unicode_space(*cp)) ? p - pos : 0;
  }
  void skip_space() {
    while (!at_end()) {
      size_t n = space_len();
      if (!n) break;
      pos += n;
    }
  }
  // Only white space and an optional comment left.
  bool rest_is_blank_or_comment() {
    // Moves the cursor past the white space even when the answer is false.
    skip_space();
    return at_end() || peek() == '#';
  }
};

// Reads one item (quoted or bare); none on a missing closing quote.
std::optional<std::string> read_item(Cursor& c) {
  // The cursor must not be at the end. A bare item stops before a comma, "]", "#" or white space
  // and leaves that character for the caller, so `5#note` yields "5".
  std::string item;
  char q = c.peek();
  if (q == '"' || q == '\'') {
    ++c.pos;
    while (true) {
      if (c.at_end()) return std::nullopt;
      char ch = c.s[c.pos++];
      if (ch == q) return item;
      // Backslash escapes exist in double quotes only, and they just make the next character
      // literal: `\"` gives a quote and `\n` gives the letter n. In single quotes a backslash is
      // plain text.
      if (q == '"' && ch == '\\') {
        if (c.at_end()) return std::nullopt;
        // The next character (possibly several bytes) is literal.
        size_t p = c.pos;
        // Bytes that do not decode are taken one at a time, so the cursor still moves forward.
        if (!utf8_decode(c.s, p)) p = c.pos + 1;
        item.append(c.s.substr(c.pos, p - c.pos));
        c.pos = p;
        continue;
      }
      item += ch;
    }
  }
  while (!c.at_end()) {
    char ch = c.peek();
    if (ch == ',' || ch == ']' || ch == '#' || c.space_len()) break;
    item += ch;
    ++c.pos;
  }
  return item;
}

// Items of a value text, or none when it is malformed.
std::optional<std::vector<std::string>> read_value(std::string_view value) {
  Cursor c{value};
  std::vector<std::string> items;
  if (!c.at_end() && c.peek() == '[') {
    // Commas and white space both separate items and may repeat, so `[a, b,,c]` gives three items
    // and `[]` gives none.
    ++c.pos;
    while (true) {
      while (!c.at_end() && (c.peek() == ',' || c.space_len())) c.pos += c.peek() == ',' ? 1 : c.space_len();
      if (c.at_end()) return std::nullopt;  // no closing "]"
      if (c.peek() == ']') {
        ++c.pos;
        break;
      }
      // A comment cannot start inside a list. With this case gone, read_item consumes at least one
      // byte on each pass, so the loop ends.
      if (c.peek() == '#') return std::nullopt;
      auto item = read_item(c);
      if (!item) return std::nullopt;
      // Items are separated by white space or ",".
      if (!c.at_end() && c.peek() != ',' && c.peek() != ']' && !c.space_len()) return std::nullopt;
      items.push_back(std::move(*item));
    }
    if (!c.rest_is_blank_or_comment()) return std::nullopt;
    return items;
  }
  if (c.at_end()) return std::nullopt;
  auto item = read_item(c);
  // A single value may not be empty, quoted or not, although a list accepts `""` as an item. `1,2`
  // without brackets is malformed too, because the comma is left over for the check below.
  if (!item || item->empty()) return std::nullopt;
  if (!c.rest_is_blank_or_comment()) return std::nullopt;
  items.push_back(std::move(*item));
  return items;
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// An option of one subcommand by long name (the tree has no option aliases).
const args::OptionDef* find_flag_by_long(const args::CommandDef& cmd, std::string_view name) {
  return cmd.find_long(name);
}

bool any_command_has(const args::CommandDef& cmd, std::string_view name) {
  // Searches all levels below cmd; options of cmd itself are not looked at.
  for (const auto& sub : cmd.subcommands)
    if (find_flag_by_long(sub, name) || any_command_has(sub, name)) return true;
  return false;
}

Result<std::string> read_preset_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail(io_error(errno));
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool failed = std::ferror(f);
  // Saved before fclose, which may change errno.
  int err = errno;
  std::fclose(f);
  if (failed) return fail(io_error(err));
  if (!utf8_valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

std::optional<AppliedPreset>& applied_slot() {
  // Built on first use. Access is not locked, so the record has to be set before other threads
  // read it.
  static std::optional<AppliedPreset> slot;
  return slot;
}

std::atomic<std::uint64_t> g_explicit_ctx{0};

}  // namespace

Result<std::vector<PresetEntry>> parse_preset_text(std::string_view text) {
  std::vector<PresetEntry> entries;
  size_t start = 0;
  size_t number = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A final line without a line break is still read, and a line break at the very end adds no
    // extra line.
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Blank and comment lines count as well, so the numbers in errors match those of a text
    // editor.
    ++number;
    std::string_view line = trim_unicode_space(raw);
    if (line.empty() || line[0] == '#') continue;
    // Only the first "=" splits the line; later ones belong to the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("line {}: `name = value`, not {}", number, quoted(line));
    std::string_view name = trim_unicode_space(line.substr(0, eq));
    if (!valid_name(name)) return fail("line {}: bad name {}", number, quoted(name));
    std::string_view value = trim_unicode_space(line.substr(eq + 1));
    auto items = read_value(value);
    if (!items) return fail("line {}: bad value {}", number, quoted(value));
    entries.push_back(PresetEntry{std::string(name), std::move(*items), number});
  }
  return entries;
}

Result<PresetMerge> merge_preset(const args::CommandDef& tree, const std::vector<std::string>& raw) {
  // 1. The preset option and its file.
  std::optional<std::string> path;
  // Starts after the program name and stops at the first --preset; later ones are not read here.
  for (size_t i = 1; i < raw.size(); ++i) {
    const std::string& a = raw[i];
    if (a == "--preset") {
      if (i + 1 >= raw.size()) return fail("--preset needs a file");
      path = raw[i + 1];
      break;
    }
    if (a.starts_with("--preset=")) {
      path = a.substr(9);
      break;
    }
  }
  if (!path) return PresetMerge{raw, std::nullopt};

  // 2. It belongs to the subcommand named right after the program.
  const args::CommandDef* chosen = raw.size() > 1 ? tree.find_subcommand(raw[1]) : nullptr;
  if (!chosen) return fail("--preset goes after a command, as in `{} serve --preset {}`", tree.name, *path);

  // 3. Flags the command line gives itself win.
  std::set<std::string, std::less<>> given;
  for (size_t i = 2; i < raw.size(); ++i) {
    const std::string& a = raw[i];
    if (!a.starts_with("--")) continue;
    std::string_view name = std::string_view(a).substr(2);
    // Cuts `ctx=4096` down to `ctx`; without "=" the whole name stays.
    name = name.substr(0, name.find('='));
    if (const args::OptionDef* opt = find_flag_by_long(*chosen, name)) given.insert(opt->long_name);
  }

  // 4, 5. Read and parse the file.
  auto text = read_preset_file(*path);
  if (!text) return fail(std::move(text).error().context(fmt::format("--preset {}", *path)));
  auto entries = parse_preset_text(*text);
  if (!entries) return fail(std::move(entries).error().context(*path));

  // 6. Turn the entries into arguments.
  std::vector<std::string> inserted;
  AppliedPreset applied{*path, {}};
  for (const auto& e : *entries) {
    // Underscores are accepted for dashes, so `max_per_key` finds the option `max-per-key`. Errors
    // still quote the name as written.
    std::string flag = e.name;
    for (char& c : flag)
      if (c == '_') c = '-';
    const args::OptionDef* opt = find_flag_by_long(*chosen, flag);
    if (!opt) {
      // A flag of some other command is passed over, which lets one file serve several commands. A
      // name no command knows is an error.
      if (any_command_has(tree, flag)) continue;
      return fail("{}:{}: `{}` is not a flag of any command", *path, e.line, e.name);
    }
    // The entry is dropped before its value is checked and is not recorded, so setting_source
    // reports "flag" for it.
    if (given.contains(opt->long_name)) continue;
    if (opt->kind == args::Kind::Switch) {
      if (e.items.size() != 1 || (e.items[0] != "true" && e.items[0] != "false"))
        return fail("{}:{}: `{}` is true or false", *path, e.line, e.name);
      // "false" inserts nothing, since a switch is off by being absent, but the name is still
      // recorded as applied below.
      if (e.items[0] == "true") inserted.push_back("--" + flag);
    } else {
      // Each item becomes its own argument: `x = [a, b]` gives `--x=a --x=b`. The "=" form keeps
      // an item that starts with "-" attached to its flag.
      for (const auto& item : e.items) inserted.push_back(fmt::format("--{}={}", flag, item));
    }
    applied.names.push_back(flag);
  }

  // 7. Program, subcommand, the preset's flags, then the rest as given.
  PresetMerge out;
  // raw[1] exists here because a subcommand was found in it. `prog serve --ctx 8 --preset p` with
  // `parallel = 2` in the file becomes `prog serve --parallel=2 --ctx 8 --preset p`; the --preset
  // argument stays in the list.
  out.args.push_back(raw[0]);
  out.args.push_back(raw[1]);
  out.args.insert(out.args.end(), inserted.begin(), inserted.end());
  out.args.insert(out.args.end(), raw.begin() + 2, raw.end());
  out.applied = std::move(applied);
  return out;
}

void set_applied_preset(AppliedPreset preset) {
  // The first record wins and later calls do nothing, so a pointer from applied_preset is not
  // invalidated by another set.
  if (!applied_slot()) applied_slot() = std::move(preset);
}

const AppliedPreset* applied_preset() { return applied_slot() ? &*applied_slot() : nullptr; }

const char* setting_source(std::string_view long_name, bool given, bool calibrated) {
  // Preset flags reach the parser as normal arguments and therefore also count as given; the
  // recorded names, spelled with "-", tell the two apart.
  if (given) {
    if (const AppliedPreset* p = applied_preset())
      for (const auto& n : p->names)
        if (n == long_name) return "preset";
    return "flag";
  }
  return calibrated ? "calibration" : "default";
}

// Relaxed order is enough for a lone number: no other data is published along with it.
std::uint64_t explicit_ctx() { return g_explicit_ctx.load(std::memory_order_relaxed); }
void set_explicit_ctx(std::uint64_t ctx) { g_explicit_ctx.store(ctx, std::memory_order_relaxed); }

}  // namespace torvex
