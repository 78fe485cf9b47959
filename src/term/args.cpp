/*
 * Turns an argument list into Matches according to a tree of CommandDef, or into a ParseExit that
 * carries finished help, version or usage text. Parsing descends recursively through the
 * subcommands, converts each raw text with parse_value, and then fills in defaults and checks the
 * required options. The typed getters of Matches look the option up in its definition first and
 * abort the process when the program asks for an unknown id or reads it as the wrong type or kind,
 * whereas a user's mistake comes back as a usage error.
 */
#include "term/args.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "term/values.hpp"

namespace torvex::args {

const OptionDef* CommandDef::find_long(std::string_view long_name) const {
  // An option with only a short name has an empty long_name, so without this check the argument
  // "--=x", whose name part is empty, would match the first such option.
  if (long_name.empty()) return nullptr;
  for (const auto& o : options)
    if (o.long_name == long_name) return &o;
  return nullptr;
}

const OptionDef* CommandDef::find_short(char c) const {
  // A short_name of 0 marks an option without a short form, so a zero character must match
  // nothing.
  if (c == 0) return nullptr;
  for (const auto& o : options)
    if (o.short_name == c) return &o;
  return nullptr;
}

const OptionDef* CommandDef::find_id(std::string_view id) const {
  for (const auto& o : options)
    if (o.id == id) return &o;
  return nullptr;
}

// An alias yields the same CommandDef as the main name, so the usage path and subcommand_name show
// the main name whichever one was typed.
const CommandDef* CommandDef::find_subcommand(std::string_view sub) const {
  for (const auto& c : subcommands) {
    if (c.name == sub) return &c;
    for (const auto& alias : c.hidden_aliases)
      if (alias == sub) return &c;
  }
  return nullptr;
}

namespace {

// Square brackets mark a value that may be left out. The text is appended directly to the option's
// name, hence the leading space.
std::string value_part(const OptionDef& opt) {
  switch (opt.kind) {
    case Kind::Switch: return "";
    case Kind::OptionalBool:
    case Kind::OptionalCount: return fmt::format(" [<{}>]", opt.value_name);
    case Kind::Single:
    case Kind::List: return fmt::format(" <{}>", opt.value_name);
  }
  return "";
}

std::string join(std::span<const std::string> items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Names only the required options; the others are covered by "[OPTIONS]". With the path {"tool",
// "run"} and a required Single option --model whose value name is FILE, the line is "tool run
// [OPTIONS] --model <FILE>".
std::string usage_line(const CommandDef& cmd, std::span<const std::string> path) {
  std::string out = join(path, " ");
  out += " [OPTIONS]";
  for (const auto& o : cmd.options)
    if (o.required) {
      out += ' ';
      out += option_display(o);
    }
  if (!cmd.subcommands.empty()) out += " [COMMAND]";
  return out;
}

ParseExit usage_error(const CommandDef& cmd, std::span<const std::string> path, std::string_view message) {
  return ParseExit{ParseExit::What::UsageError,
                   fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                               usage_line(cmd, path))};
}

// A printable rendering of an argument for messages (invalid UTF-8 replaced).
std::string shown(std::string_view raw) { return utf8_sanitize(raw); }

// Looks at the first two characters only: "-1", "-.5" and "-1abc" count as negative numbers, "-"
// and "-x" do not.
bool looks_like_negative_number(std::string_view a) {
  return a.size() > 1 && a[0] == '-' && ((a[1] >= '0' && a[1] <= '9') || a[1] == '.');
}

// The option's name as typed: "--ctx" or "-n".
std::string option_name(const OptionDef& opt) {
  return opt.long_name.empty() ? fmt::format("-{}", opt.short_name) : fmt::format("--{}", opt.long_name);
}

// The rule of an option whose values are never negative ("a whole number ≥
// 1"); none for the other options.
std::optional<std::string> non_negative_rule(const OptionDef& opt) {
  switch (opt.type) {
    case Type::U64: return std::string("a whole number ≥ 0");
    case Type::U64AtLeast1: return std::string("a whole number ≥ 1");
    case Type::U16: return std::string("a whole number from 0 to 65535");
    case Type::F32: {
      const F32Range& r = opt.range;
      // A range that reaches below zero accepts some negative numbers, so it has no such rule and
      // the ordinary error text is used.
      if (r.min < 0) return std::nullopt;
      // A maximum of the largest float is shown as no upper limit. An exclusive minimum of 0.5
      // then reads "a number > 0.5", while with a maximum of 2.5 it reads "a number in (0.5,
      // 2.5]".
      if (r.max == std::numeric_limits<float>::max())
        return fmt::format("a number {} {}", r.min_exclusive ? ">" : "≥", r.min);
      return fmt::format("a number in {}{}, {}]", r.min_exclusive ? "(" : "[", r.min, r.max);
    }
    default: return std::nullopt;
  }
}

// For mistakes in the program's own option tables or getter calls, which no user input can repair.
// The lengths are passed to fprintf because a string_view need not end in a zero byte.
[[noreturn]] void definition_error(std::string_view what, std::string_view id) {
  std::fprintf(stderr, "internal error: %.*s: option id %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(id.size()), id.data());
  std::abort();
}

// The path holds the command names from the root down to the command being parsed, for use in
// messages. The args are only a view, and inline values are views into the same strings, so the
// caller's strings must outlive the parser.
struct Parser {
  std::span<const std::string> args;
  std::vector<std::string> path;

  // Parses one option value (or each comma piece) into `slot`.
  std::optional<ParseExit> add_values(const CommandDef& cmd, const OptionDef& opt, std::string_view raw,
                                      ArgValues& slot) {
    // Without split_commas the text stays one piece, commas included. Pieces parsed before a bad
    // one remain in the slot, which does no harm because the error ends the whole parse.
    const std::vector<std::string_view> pieces =
        opt.split_commas ? comma_pieces(raw) : std::vector<std::string_view>{raw};
    for (std::string_view piece : pieces) {
      auto v = parse_value(opt, piece);
      // A refused negative number gets a message that states the accepted range. For a U16 option
      // --port, "-5" gives "--port must be a whole number from 0 to 65535, got -5".
      if (!v && looks_like_negative_number(piece))
        if (const std::optional<std::string> rule = non_negative_rule(opt))
          return usage_error(cmd, path, fmt::format("{} must be {}, got {}", option_name(opt), *rule, shown(piece)));
      if (!v) {
        if (opt.type == Type::Choice) {
          return usage_error(cmd, path,
                             fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", shown(piece),
                                         option_display(opt), join(opt.choices, ", ")));
        }
        return usage_error(cmd, path,
                           fmt::format("invalid value '{}' for '{}': {}", shown(piece), option_display(opt), v.error()));
      }
      slot.values.push_back(std::move(*v));
    }
    return std::nullopt;
  }

  // Parses from index i to the end of args and stops at the first error. A subcommand takes all
  // the arguments after its name, so the options of cmd itself must come before that name.
  std::expected<Matches, ParseExit> parse_command(const CommandDef& cmd, size_t i) {
    Matches m;
    // Matches keeps a pointer into the definition tree, and the getters follow it later, so the
    // tree must outlive the result.
    m.command = &cmd;
    auto fail_usage = [&](std::string_view message) { return std::unexpected(usage_error(cmd, path, message)); };

    while (i < args.size()) {
      const std::string& a = args[i];
      const OptionDef* opt = nullptr;
      std::optional<std::string_view> inline_value;
      // The size test keeps a bare "--" out of this branch. It does not end the options here: it
      // falls through to the last branch and is refused as unexpected.
      if (a.size() > 2 && a.starts_with("--")) {
        size_t eq = a.find('=');
        // For "--ctx=4096" the '=' is at index 5, so the name is the 3 characters from index 2 and
        // the value is "4096". Only the first '=' splits, and "--ctx=" carries an empty value,
        // which differs from carrying none.
        std::string_view name = std::string_view(a).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (eq != std::string::npos) inline_value = std::string_view(a).substr(eq + 1);
        // Help ends the parse at once, before any missing required option could be reported, and
        // comes before the lookup, so a defined option named "help" is not reached by the plain
        // form.
        if (name == "help" && !inline_value) return std::unexpected(ParseExit{ParseExit::What::Help, render_help(cmd, path)});
        if (name == "version" && !inline_value && !cmd.version.empty())
          return std::unexpected(ParseExit{ParseExit::What::Version, fmt::format("{} {}\n", cmd.name, cmd.version)});
        opt = cmd.find_long(name);
        if (!opt) return fail_usage(fmt::format("unexpected argument '--{}' found", shown(name)));
      } else if (a.size() > 1 && a[0] == '-' && a != "--") {
        char c = a[1];
        if (c == 'h' && a.size() == 2) return std::unexpected(ParseExit{ParseExit::What::Help, render_help(cmd, path)});
        if (c == 'V' && a.size() == 2 && !cmd.version.empty())
          return std::unexpected(ParseExit{ParseExit::What::Version, fmt::format("{} {}\n", cmd.name, cmd.version)});
        opt = cmd.find_short(c);
        if (!opt) return fail_usage(fmt::format("unexpected argument '{}' found", shown(a)));
        // All that follows the letter is its value, less one leading '=': "-n5" and "-n=5" both
        // give "5". Short switches therefore cannot be grouped, since "-ab" means -a with the
        // value "b", which a Switch refuses.
        std::string_view rest = std::string_view(a).substr(2);
        if (!rest.empty() && rest[0] == '=') rest.remove_prefix(1);
        if (a.size() > 2) inline_value = rest;
      } else if (!cmd.subcommands.empty() && a != "--" && a != "-") {
        const CommandDef* sub = cmd.find_subcommand(a);
        if (!sub) return fail_usage(fmt::format("unrecognized subcommand '{}'", shown(a)));
        path.push_back(sub->name);
        // The nested call consumes the rest of the arguments, hence the break below, after which
        // the defaults of cmd are still filled in. Its error text is built while the subcommand's
        // name is on the path, so the name can be popped before the result is looked at.
        auto sub_matches = parse_command(*sub, i + 1);
        path.pop_back();
        if (!sub_matches) return std::unexpected(std::move(sub_matches).error());
        m.subcommand_name = sub->name;
        m.subcommand = std::make_unique<Matches>(std::move(*sub_matches));
        break;
      } else {
        return fail_usage(fmt::format("unexpected argument '{}' found", shown(a)));
      }
      // Moves past the option itself, so that args[i] below is the candidate for its value.
      ++i;

      // The key is the id, so the long and the short spelling share one entry. A repeated option
      // finds its earlier values here, and each kind below decides whether to replace or extend
      // them.
      ArgValues& slot = m.args[opt->id];
      slot.source = Source::CommandLine;
      switch (opt->kind) {
        case Kind::Switch:
          if (inline_value)
            return fail_usage(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                          shown(*inline_value), option_display(*opt)));
          slot.values = {Value(true)};
          break;
        case Kind::OptionalBool:
        case Kind::OptionalCount: {
          std::string_view raw;
          if (inline_value) {
            raw = *inline_value;
          } else if (i < args.size() && !args[i].starts_with("-")) {
            // The next argument is taken as the value whenever it does not start with '-', even if
            // it is the name of a subcommand. The inline form, as in "--name=true", leaves no
            // doubt.
            raw = args[i++];
          } else {
            // The implied value is parsed like typed text, so it must suit the option's type as
            // well.
            raw = opt->kind == Kind::OptionalBool ? "true" : "1";
          }
          slot.values.clear();
          if (auto e = add_values(cmd, *opt, raw, slot)) return std::unexpected(std::move(*e));
          break;
        }
        case Kind::Single:
        case Kind::List: {
          std::string_view raw;
          if (inline_value) {
            // A lone "-" is accepted as a value. Other text that starts with '-' is taken for the
            // next option, unless it looks like a negative number and the option either allows one
            // or has a rule to refuse it with. A value such as "-abc" needs the inline form.
            raw = *inline_value;
          } else if (i < args.size() &&
                     (!args[i].starts_with("-") || args[i] == "-" ||
                      ((opt->allow_negative || non_negative_rule(*opt)) && looks_like_negative_number(args[i])))) {
            // A negative number after an option that takes none is its
            // (refused) value: no option name starts with a digit.
            raw = args[i++];
          } else {
            return fail_usage(
                fmt::format("a value is required for '{}' but none was supplied", option_display(*opt)));
          }
          // The last of several Single values wins, while a List grows: "--x 1 --x 2" leaves {2}
          // for a Single and {1, 2} for a List.
          if (opt->kind == Kind::Single) slot.values.clear();
          if (auto e = add_values(cmd, *opt, raw, slot)) return std::unexpected(std::move(*e));
          break;
        }
      }
    }

    // Defaults, then the required options.
    std::vector<std::string> missing;
    for (const auto& opt : cmd.options) {
      // The presence of the key separates what was typed from what still needs a default. An
      // option that was not given and has neither a default nor a requirement stays absent, which
      // the opt_ getters report as nullopt.
      if (m.args.contains(opt.id)) continue;
      if (opt.kind == Kind::Switch) {
        m.args[opt.id] = ArgValues{{Value(false)}, Source::Default};
      } else if (opt.default_text) {
        ArgValues slot{{}, Source::Default};
        // Defaults pass through the same checks as typed text. A bad one aborts the program, but
        // only in a run that leaves the option out.
        if (add_values(cmd, opt, *opt.default_text, slot)) definition_error("default does not parse", opt.id);
        m.args[opt.id] = std::move(slot);
      } else if (opt.required) {
        // Reached only without a default, so an option that is required and also has a default is
        // not reported as missing.
        missing.push_back(option_display(opt));
      }
    }
    // Names all missing options of this command in one message. Since this follows the loop, an
    // error inside a subcommand is reported before an option its parent lacks.
    if (!missing.empty())
      return fail_usage(fmt::format("the following required arguments were not provided:\n  {}", join(missing, "\n  ")));
    return m;
  }
};

const OptionDef& checked_def(const Matches& m, std::string_view id) {
  const OptionDef* def = m.command ? m.command->find_id(id) : nullptr;
  if (!def) definition_error("no such option", id);
  return *def;
}

// T must be the type that parse_value stored, not the narrower one a getter returns: U16 options
// are held as std::uint64_t and I32 options as std::int64_t.
template <class T>
const T& value_as(const Value& v, std::string_view id) {
  const T* p = std::get_if<T>(&v);
  if (!p) definition_error("read under another type", id);
  return *p;
}

void expect(bool ok, std::string_view id) {
  if (!ok) definition_error("read under another kind", id);
}

bool is_count_type(Type t) { return t == Type::U64 || t == Type::U64AtLeast1; }
bool is_text_type(Type t) { return t == Type::Text || t == Type::Path || t == Type::Choice || t == Type::OutputPath; }
// OptionalCount belongs here because it replaces its value on every use, so it holds one number
// like a Single.
bool is_single(Kind k) { return k == Kind::Single || k == Kind::OptionalCount; }

}  // namespace

std::string option_display(const OptionDef& opt) {
  std::string name = opt.long_name.empty() ? fmt::format("-{}", opt.short_name) : fmt::format("--{}", opt.long_name);
  return name + value_part(opt);
}

// g++ 12 with the sanitizers on reports the string member of a returned
// variant as maybe uninitialised; every return constructs it fully.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Converts one piece into the variant member that belongs to the option's type. The error is only
// the reason; add_values puts the option's name and the offending text around it.
std::expected<Value, std::string> parse_value(const OptionDef& opt, std::string_view raw) {
  // Path is exempt because a file name on Linux may hold bytes that are not UTF-8. OutputPath is
  // not exempt.
  if (opt.type != Type::Path && !utf8_valid(raw)) return std::unexpected(std::string("invalid UTF-8 was detected"));
  switch (opt.type) {
    case Type::None:
      return std::unexpected(std::string("takes no value"));
    case Type::Bool:
      if (raw == "true") return Value(true);
      if (raw == "false") return Value(false);
      return std::unexpected(std::string("must be true or false"));
    case Type::U64:
    case Type::U64AtLeast1: {
      auto v = parse_unsigned(raw, std::numeric_limits<std::uint64_t>::max());
      if (!v) return std::unexpected(v.error());
      if (opt.type == Type::U64AtLeast1 && *v == 0) return std::unexpected(std::string("must be at least 1"));
      return Value(*v);
    }
    case Type::U16: {
      auto v = parse_unsigned(raw, 65535);
      if (!v) return std::unexpected(v.error());
      return Value(*v);
    }
    case Type::I32: {
      auto v = parse_signed(raw, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
      if (!v) return std::unexpected(v.error());
      return Value(*v);
    }
    case Type::F32: {
      auto v = parse_f32_in_range(opt.range, raw);
      if (!v) return std::unexpected(v.error());
      return Value(*v);
    }
    case Type::Choice:
      for (const auto& c : opt.choices)
        if (c == raw) return Value(std::string(raw));
      return std::unexpected(std::string("not one of the possible values"));
    case Type::Text:
      // The rule returns the reason for a refusal, or nullopt to accept the text. It is consulted
      // for Type::Text alone.
      if (opt.rule)
        if (std::optional<std::string> why = opt.rule(raw)) return std::unexpected(std::move(*why));
      return Value(std::string(raw));
    case Type::Path:
      return Value(std::string(raw));
    case Type::OutputPath: {
      auto v = parse_output_path(raw);
      if (!v) return std::unexpected(v.error());
      return Value(std::move(*v));
    }
  }
  return std::unexpected(std::string("unknown value type"));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Index 0 is the program's name and is skipped; messages show root.name in its place. With an
// empty list the loop does not run, and only defaults and required options are handled.
std::expected<Matches, ParseExit> parse(const CommandDef& root, std::span<const std::string> args) {
  Parser p{args, {root.name}};
  return p.parse_command(root, 1);
}

std::string render_help(const CommandDef& cmd, std::span<const std::string> path) {
  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += fmt::format("Usage: {}\n", usage_line(cmd, path));
  if (!cmd.subcommands.empty()) {
    size_t width = 0;
    // The longest name sets the column: with "run" and "serve" the width is 5, so "run" gets two
    // extra spaces and the descriptions line up.
    for (const auto& c : cmd.subcommands) width = std::max(width, c.name.size());
    out += "\nCommands:\n";
    for (const auto& c : cmd.subcommands) out += fmt::format("  {:<{}}  {}\n", c.name, width, c.about);
  }
  out += "\nOptions:\n";
  auto entry = [&](std::string head, std::string details) {
    out += head + "\n";
    if (!details.empty()) out += fmt::format("          {}\n", details);
    out += "\n";
  };
  for (const auto& o : cmd.options) {
    // The six spaces before a long name without a short form match the width of "  -n, ", which
    // keeps all long names in one column.
    std::string head = o.short_name ? fmt::format("  -{}{}{}", o.short_name, o.long_name.empty() ? "" : ", --", o.long_name)
                                    : fmt::format("      --{}", o.long_name);
    head += value_part(o);
    std::vector<std::string> notes;
    if (!o.help.empty()) notes.push_back(o.help);
    if (o.default_text) notes.push_back(fmt::format("[default: {}]", *o.default_text));
    if (o.type == Type::Choice) notes.push_back(fmt::format("[possible values: {}]", join(o.choices, ", ")));
    if (o.type == Type::Bool) notes.push_back("[possible values: true, false]");
    entry(head, join(notes, " "));
  }
  // These two are not in cmd.options because parse_command handles them itself. The version entry
  // depends on the same test there, so help lists it only where it works.
  entry("  -h, --help", "Print help");
  if (!cmd.version.empty()) entry("  -V, --version", "Print version");
  out.pop_back();  // no blank line after the last entry
  return out;
}

// After a parse this is true for every Switch and every option with a default, not only for those
// typed; source tells the two apart.
bool Matches::contains(std::string_view id) const {
  checked_def(*this, id);
  return args.find(id) != args.end();
}

// An absent option also reports Default, so contains is needed to tell it from one whose default
// was filled in.
Source Matches::source(std::string_view id) const {
  checked_def(*this, id);
  auto it = args.find(id);
  return it == args.end() ? Source::Default : it->second.source;
}

namespace {
const ArgValues* find_values(const Matches& m, std::string_view id) {
  auto it = m.args.find(id);
  return it == m.args.end() ? nullptr : &it->second;
}
// The one value of a field that must have one after parsing.
const Value& single_value(const Matches& m, std::string_view id) {
  const ArgValues* v = find_values(m, id);
  if (!v || v->values.size() != 1) definition_error("field without a value", id);
  return v->values.front();
}
}  // namespace

// A Switch has a value after every parse. An OptionalBool that was not given has one only through
// its default_text, and without that this call aborts, so check contains first.
bool Matches::flag(std::string_view id) const {
  const auto& def = checked_def(*this, id);
  expect(def.kind == Kind::Switch || def.kind == Kind::OptionalBool, id);
  return value_as<bool>(single_value(*this, id), id);
}

// For options that are required or have a default, since an absent value aborts. An OptionalCount
// is refused here even when it was given; read it with opt_count.
std::uint64_t Matches::count(std::string_view id) const {
  const auto& def = checked_def(*this, id);
  expect(is_count_type(def.type) && def.kind == Kind::Single, id);
  return value_as<std::uint64_t>(single_value(*this, id), id);
}

std::optional<std::uint64_t> Matches::opt_count(std::string_view id) const {
  const auto& def = checked_def(*this, id);
  expect(is_count_type(def.type) && is_single(def.kind), id);
  // Comes after the type and kind checks, so a wrong getter aborts even in a run where the option
  // is absent.
  if (!find_values(*this, id)) return std::nullopt;
  return value_as<std::uint64_t>(single_value(*this, id), id);
}

std::vector<std::uint64_t> Matches::count_list(std::string_view id) const {
  const auto& def = checked_def(*this, id);
  expect(is_count_type(def.type) && def.kind == Kind::List, id);
  std::vector<std::uint64_t> out;
  if (const ArgValues* v = find_values(*this, id))
    for (const auto& x : v->values) out.push_back(value_as<std::uint64_t>(x, id));
  return out;
}

// Keeps an option that was not given apart from a list, where count_list returns an empty vector
// for it.
std::optional<std::vector<std::uint64_t>> Matches::opt_count_list(std::string_view id) const {
  if (!contains(id)) return std::nullopt;
  return count_list(id);
}

std::uint16_t Matches::u16(std::string_view id) const {
  const auto& def = checked_def(*this, id);
  expect(def.type == Type::U16 && def.kind == Kind::Single, id);
  // The cast loses nothing, because parse_value accepts at most 65535 for this type.
  return static_cast<std::uint16_t>(value_as<std::uint64_t>(single_value(*this, id), id));
}

std::int32_t Matches::i32(std::string_view id) const {
  const auto& def = checked_def(*this, id);
  expect(def.type == Type::I32 && def.kind == Kind::Single, id);
  // parse_value has already limited the number to the range of std::int32_t, so the narrowing
  // keeps its value.
  return static_cast<std::int32_t>(value_as<std::int64_t>(single_value(*this, id), id));
}

float Matches::f32(std::string_view id) const {
  const auto& def = checked_def(*this, id);
  expect(def.type == Type::F32 && def.kind == Kind::Single, id);
  return value_as<float>(single_value(*this, id), id);
}

// Serves the four text types alike. Text read from a Path option may hold invalid UTF-8, so clean
// it before printing it in a message.
std::string Matches::text(std::string_view id) const {
  const auto& def = checked_def(*this, id);
  expect(is_text_type(def.type) && def.kind == Kind::Single, id);
  return value_as<std::string>(single_value(*this, id), id);
}

std::optional<std::string> Matches::opt_text(std::string_view id) const {
  const auto& def = checked_def(*this, id);
  expect(is_text_type(def.type) && def.kind == Kind::Single, id);
  if (!find_values(*this, id)) return std::nullopt;
  return value_as<std::string>(single_value(*this, id), id);
}

// Values come in the order typed, across repeated options and comma pieces. An absent option gives
// an empty vector.
std::vector<std::string> Matches::text_list(std::string_view id) const {
  const auto& def = checked_def(*this, id);
  expect(is_text_type(def.type) && def.kind == Kind::List, id);
  std::vector<std::string> out;
  if (const ArgValues* v = find_values(*this, id))
    for (const auto& x : v->values) out.push_back(value_as<std::string>(x, id));
  return out;
}

}  // namespace torvex::args
