// The grammar compiler: a single pass over the code points of the text that
// builds rules by id, followed by the definition and expansion checks.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/utf8.hpp"
#include "grammar/grammar.hpp"

namespace torvex {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Saturating arithmetic keeps a huge repetition count from wrapping to a small total that would
// slip under the element limit.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kU64Max / b ? kU64Max : a * b;
}

bool is_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// A character as a quoted character literal: 'x', '\'', '\\', '\n', '\u{1b}'.
std::string char_literal(char32_t c) {
  std::string out = "'";
  switch (c) {
    case '\\': out += "\\\\"; break;
    case '\'': out += "\\'"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case 0: out += "\\0"; break;
    default:
      if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      else
        utf8_append(out, c);
  }
  out += '\'';
  return out;
}

// A Unicode scalar value: what a decoded character of the output can be.
bool is_scalar_value(std::uint32_t cp) { return cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff); }

// A code point as the escape that writes it: \uD800, \U00110000.
std::string escape_form(std::uint32_t cp) {
  return cp <= 0xffff ? fmt::format("\\u{:04X}", cp) : fmt::format("\\U{:08X}", cp);
}

// True when no scalar value matches the class: no ranges, or negated ranges
// that together cover every scalar value.
bool admits_nothing(const CharClass& cls) {
  // Without negation only an empty class such as [] matches nothing, because the parser has
  // already refused backward ranges and surrogate ends.
  if (!cls.negated) return cls.ranges.empty();
  std::vector<CharRange> ranges = cls.ranges;
  std::sort(ranges.begin(), ranges.end(), [](const CharRange& a, const CharRange& b) { return a.lo < b.lo; });
  // The first scalar value not yet covered, walking up from 0.
  std::uint32_t next = 0;
  // Sorting by lower end means a gap shows as soon as a range starts above next. Surrogates are
  // not scalar values, so next jumps over them: with U+0000..U+D7FF and U+E000..U+10FFFF excluded,
  // next goes to 0xD800, then 0xE000, then 0x110000, and nothing is left to match.
  for (const CharRange& r : ranges) {
    if (r.lo > next) return false;
    if (r.hi >= next) next = r.hi + 1;
    if (next >= 0xd800 && next <= 0xdfff) next = 0xe000;
    if (next > 0x10ffff) return true;
  }
  return false;
}

// Text as code points; a byte that starts no valid sequence counts as one
// replacement character.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto cp = utf8_decode(text, pos)) {
      out.push_back(*cp);
    } else {
      out.push_back(0xfffd);
      ++pos;
    }
  }
  return out;
}

// Decides whether a line break ends a sequence. In TopLevel it does, so the next line can start a
// new rule; in MultiLine, used inside parentheses, line breaks are skipped like blanks.
enum class Mode { TopLevel, MultiLine };

// Recursive descent over code points, so the positions in its messages count characters, not
// bytes. run reads the definitions; parse_alternatives and parse_sequence call each other for
// groups, and parse_repetition rewrites the item just read. Groups and repetitions become unnamed
// rules, which leaves only character classes and rule references as elements. rules_ and names_
// grow together and share the rule id as index. An error ends the whole parse, so no state is
// restored on failure.
class Parser {
 public:
  explicit Parser(std::vector<char32_t> text) : s_(std::move(text)) {}

  Result<Grammar> run();

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char32_t cur() const { return s_[pos_]; }

  // Stops in front of the line break, so a comment at the end of a rule still lets the rule end
  // there.
  void skip_comment() {
    while (!at_end() && cur() != '\n') ++pos_;
  }
  void skip_whitespace() {
    while (!at_end()) {
      const char32_t c = cur();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '#') {
        skip_comment();
      } else {
        break;
      }
    }
  }
  // A carriage return is not skipped here either, so lines ending in \r\n end a top-level rule as
  // well.
  void skip_blanks() {
    while (!at_end()) {
      const char32_t c = cur();
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '#') {
        skip_comment();
      } else {
        break;
      }
    }
  }
  void skip_after_item(Mode mode) { mode == Mode::TopLevel ? skip_blanks() : skip_whitespace(); }

  bool at_define() const {
    return pos_ + 3 <= s_.size() && s_[pos_] == ':' && s_[pos_ + 1] == ':' && s_[pos_ + 2] == '=';
  }

  std::string read_name() {
    std::string name;
    while (!at_end() && is_name_char(cur())) name += static_cast<char>(s_[pos_++]);
    return name;
  }

  // The first mention of a name, whether a use or a definition, fixes its id. The rule stays empty
  // until its definition is read, which is how rules can refer to later ones and to themselves.
  std::uint64_t intern_rule(const std::string& name) {
    auto [it, added] = ids_.try_emplace(name, rules_.size());
    if (added) {
      rules_.emplace_back();
      names_.push_back(name);
    }
    return it->second;
  }

  std::uint64_t new_rule(GrammarRule rule) {
    rules_.emplace_back(std::move(rule));
    names_.emplace_back();
    return rules_.size() - 1;
  }

  Result<std::uint32_t> parse_char();
  Result<std::uint32_t> parse_hex(std::size_t digits);
  Result<GrammarRule> parse_alternatives(Mode mode);
  Result<GrammarAlternative> parse_sequence(Mode mode);
  Result<void> parse_repetition(GrammarAlternative& seq, std::size_t last_start);
  std::optional<std::uint64_t> read_number();

  std::vector<char32_t> s_;
  std::size_t pos_ = 0;
  std::vector<std::optional<GrammarRule>> rules_;  // by id; named rules undefined until read
  std::vector<std::string> names_;                 // by id; empty for unnamed rules
  std::unordered_map<std::string, std::uint64_t> ids_;
  std::uint64_t group_depth_ = 0;
  std::uint64_t written_out_ = 0;
};

Result<std::uint32_t> Parser::parse_hex(std::size_t digits) {
  // pos_ never exceeds the length, so the subtraction cannot wrap.
  if (s_.size() - pos_ < digits) return fail("grammar: a short escape");
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int h = hex_value(s_[pos_ + i]);
    if (h < 0) return fail("grammar: a bad hex escape");
    // Eight digits fill the 32 bits exactly. The value may be a surrogate or lie above U+10FFFF,
    // so parse_sequence checks it afterwards.
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  pos_ += digits;
  return v;
}

Result<std::uint32_t> Parser::parse_char() {
  if (at_end()) return fail("grammar: unexpected end");
  const char32_t c = s_[pos_++];
  if (c != '\\') return static_cast<std::uint32_t>(c);
  if (at_end()) return fail("grammar: unexpected end");
  const char32_t e = s_[pos_++];
  switch (e) {
    case 'n': return 10u;
    case 'r': return 13u;
    case 't': return 9u;
    case 'x': return parse_hex(2);
    case 'u': return parse_hex(4);
    case 'U': return parse_hex(8);
    // Any other escaped character stands for itself, which is how a quote, a backslash, a closing
    // bracket or a hyphen is written literally.
    default: return static_cast<std::uint32_t>(e);
  }
}

// A run of ASCII digits as a 64-bit value; None without digits or when the
// value does not fit. The digits are consumed either way.
std::optional<std::uint64_t> Parser::read_number() {
  std::uint64_t v = 0;
  bool any = false;
  bool overflow = false;
  while (!at_end() && cur() >= '0' && cur() <= '9') {
    const std::uint64_t d = cur() - '0';
    // Tests before multiplying, so v never wraps. After an overflow the loop goes on only to
    // consume the remaining digits.
    if (v > (kU64Max - d) / 10) overflow = true;
    else v = v * 10 + d;
    any = true;
    ++pos_;
  }
  if (!any || overflow) return std::nullopt;
  return v;
}

// Expects pos_ on the operator and the repeated item in seq from last_start to the end. It
// replaces that item with its written-out form, starting at the same index, so a further operator
// applies to the whole result.
Result<void> Parser::parse_repetition(GrammarAlternative& seq, std::size_t last_start) {
  const char32_t op = s_[pos_++];
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
  if (op == '*') {
    min = 0;
  } else if (op == '+') {
    min = 1;
  } else if (op == '?') {
    min = 0;
    max = 1;
  } else {
    skip_blanks();
    auto first = read_number();
    if (!first) return fail("grammar: a number expected after '{{'");
    min = *first;
    skip_blanks();
    if (!at_end() && cur() == ',') {
      ++pos_;
      skip_blanks();
      max = read_number();
      skip_blanks();
    } else {
      // Without a comma the count is exact: {3} gives min and max 3, while {3,} leaves max empty
      // for no upper limit.
      max = min;
    }
    if (at_end() || cur() != '}' || (max && *max < min))
      return fail("grammar: a bad {{m,n}} at character {}", pos_);
    ++pos_;
  }

  const std::uint64_t item_len = seq.size() - last_start;
  const std::uint64_t n = max ? *max : min;
  // Charged before anything is copied, so a count in the billions fails without allocating. A
  // two-character string with {2,5} costs (2 + 1) * 5 = 15. The total runs over the whole grammar,
  // and an item that was itself expanded is charged at its expanded length.
  written_out_ = sat_add(written_out_, sat_mul(item_len + 1, std::max<std::uint64_t>(1, n)));
  if (written_out_ > kGrammarMaxElements)
    return fail("grammar: more than {} elements once repetitions are written out", kGrammarMaxElements);

  GrammarAlternative item(seq.begin() + static_cast<std::ptrdiff_t>(last_start), seq.end());
  seq.resize(last_start);
  for (std::uint64_t i = 0; i < min; ++i) seq.insert(seq.end(), item.begin(), item.end());
  // The optional part becomes a chain of rules, each holding the item and the previous rule, or
  // nothing. For x{2,4}: A is x or empty, B is x A or empty, and the sequence becomes x x B.
  // Nesting them gives each count one derivation, where a row of separate optionals would give
  // several.
  if (max && *max > min) {
    std::uint64_t prev = 0;
    for (std::uint64_t i = 1; i <= *max - min; ++i) {
      GrammarAlternative body = item;
      if (i > 1) body.push_back(RuleRef{prev});
      prev = new_rule(GrammarRule{std::move(body), GrammarAlternative{}});
    }
    seq.push_back(RuleRef{prev});
  } else if (!max) {
    // The rule is created empty first because its body needs its own id. The result is R, being
    // the item followed by R, or empty. The reference comes last on purpose: placed first it would
    // be left recursion, which the expansion check in run rejects.
    const std::uint64_t id = new_rule(GrammarRule{});
    GrammarAlternative body = std::move(item);
    body.push_back(RuleRef{id});
    *rules_[id] = GrammarRule{std::move(body), GrammarAlternative{}};
    seq.push_back(RuleRef{id});
  }
  return {};
}

// Reads items until a character that cannot start one and leaves it for the caller to judge.
// last_start marks where the latest item begins, since one item can span several elements, and a
// repetition acts on all of them. An empty sequence is valid and matches the empty text.
Result<GrammarAlternative> Parser::parse_sequence(Mode mode) {
  GrammarAlternative seq;
  std::size_t last_start = 0;
  bool has_last = false;
  while (!at_end()) {
    const char32_t c = cur();
    if (c == '"') {
      ++pos_;
      const std::size_t start = seq.size();
      for (;;) {
        if (at_end()) return fail("grammar: unexpected end");
        if (cur() == '"') {
          ++pos_;
          break;
        }
        const std::size_t at = pos_;
        const std::uint32_t cp = TRY(parse_char());
        if (!is_scalar_value(cp)) return fail("grammar: {} at character {} is no character", escape_form(cp), at);
        // One class per character, so "abc" adds three elements; last_start then points at the
        // first, and "abc"+ repeats the whole string.
        seq.push_back(CharClass{{CharRange{cp, cp}}, false});
      }
      last_start = start;
      // An empty string adds no element, so an operator right after it is refused.
      has_last = seq.size() > start;
    } else if (c == '[') {
      const std::size_t class_at = pos_;
      ++pos_;
      CharClass cls;
      if (!at_end() && cur() == '^') {
        cls.negated = true;
        ++pos_;
      }
      for (;;) {
        if (at_end()) return fail("grammar: unexpected end");
        if (cur() == ']') {
          ++pos_;
          break;
        }
        const std::size_t lo_at = pos_;
        const std::uint32_t lo = TRY(parse_char());
        if (!is_scalar_value(lo)) return fail("grammar: {} at character {} is no character", escape_form(lo), lo_at);
        std::uint32_t hi = lo;
        // A hyphen just before the closing bracket is a plain character: [a-] holds a and the
        // hyphen, while [a-z] is a range.
        if (pos_ + 1 < s_.size() && s_[pos_] == '-' && s_[pos_ + 1] != ']') {
          ++pos_;
          const std::size_t hi_at = pos_;
          hi = TRY(parse_char());
          if (!is_scalar_value(hi))
            return fail("grammar: {} at character {} is no character", escape_form(hi), hi_at);
          if (hi < lo)
            return fail("grammar: the range {}-{} at character {} runs backwards", char_literal(lo), char_literal(hi),
                        lo_at);
        }
        cls.ranges.push_back(CharRange{lo, hi});
      }
      if (admits_nothing(cls))
        return fail("grammar: the class at character {} admits no character", class_at);
      last_start = seq.size();
      has_last = true;
      seq.push_back(std::move(cls));
    } else if (c == '.') {
      ++pos_;
      last_start = seq.size();
      has_last = true;
      // A negated class without ranges excludes nothing, so the dot matches any character, line
      // breaks included.
      seq.push_back(CharClass{{}, true});
    } else if (is_name_char(c)) {
      const std::size_t name_start = pos_;
      const std::string name = read_name();
      skip_blanks();
      // A name followed by ::= belongs to the next definition, so the position goes back to its
      // start. This matters when a rule's body is empty: the blanks after its ::= include line
      // breaks, and the next thing read is the following rule's name.
      if (at_define()) {
        pos_ = name_start;
        break;
      }
      last_start = seq.size();
      has_last = true;
      seq.push_back(RuleRef{intern_rule(name)});
    } else if (c == '(') {
      ++pos_;
      skip_whitespace();
      // Groups make the parser recurse, so this limit bounds the call stack.
      if (++group_depth_ > kGrammarMaxGroupDepth)
        return fail("grammar: groups nested more than {} deep", kGrammarMaxGroupDepth);
      GrammarRule alts = TRY(parse_alternatives(Mode::MultiLine));
      if (at_end() || cur() != ')') return fail("grammar: ')' expected at character {}", pos_);
      ++pos_;
      --group_depth_;
      // As a rule of its own, a group is a single element in the sequence, and repeating it copies
      // one reference instead of all its contents.
      const std::uint64_t id = new_rule(std::move(alts));
      last_start = seq.size();
      has_last = true;
      seq.push_back(RuleRef{id});
    } else if (c == '*' || c == '+' || c == '?' || c == '{') {
      if (!has_last)
        return fail("grammar: '{}' with nothing before it at character {}", static_cast<char>(c), pos_);
      TRY(parse_repetition(seq, last_start));
    } else {
      break;
    }
    skip_after_item(mode);
  }
  return seq;
}

Result<GrammarRule> Parser::parse_alternatives(Mode mode) {
  GrammarRule alts;
  alts.push_back(TRY(parse_sequence(mode)));
  while (!at_end() && cur() == '|') {
    ++pos_;
    // Line breaks are skipped after the bar in both modes, so a top-level rule may continue on the
    // next line if the bar ends the line. A bar that starts a new line is an error there.
    skip_whitespace();
    alts.push_back(TRY(parse_sequence(mode)));
  }
  return alts;
}

Result<Grammar> Parser::run() {
  skip_whitespace();
  while (!at_end()) {
    const std::string name = read_name();
    if (name.empty()) return fail("grammar: a rule name was expected at character {}", pos_);
    skip_blanks();
    if (!at_define()) return fail("grammar: '::=' expected after {}", name);
    pos_ += 3;
    skip_whitespace();
    // The id is kept, not a reference into rules_, because parsing the body can add rules and move
    // the storage.
    const std::uint64_t id = intern_rule(name);
    GrammarRule alts = TRY(parse_alternatives(Mode::TopLevel));
    if (rules_[id]) return fail("grammar: rule {} is defined twice", name);
    rules_[id] = std::move(alts);
    skip_whitespace();
    if (!at_end() && !is_name_char(cur()))
      return fail("grammar: unexpected {} at character {}", char_literal(cur()), pos_);
  }

  auto root = ids_.find("root");
  if (root == ids_.end()) return fail("grammar: no root rule");
  // Unnamed rules are filled when created, so an empty entry has a name to report. Past this loop
  // each entry can be dereferenced.
  for (std::size_t id = 0; id < rules_.size(); ++id)
    if (!rules_[id]) return fail("grammar: rule {} is used but not defined", names_[id]);

  Grammar g;
  g.root = root->second;
  g.rules.reserve(rules_.size());
  // Counts the elements actually built, including plain ones; written_out_ covers repetitions
  // alone.
  std::uint64_t elements = 0;
  for (auto& r : rules_) {
    for (const auto& alt : *r) elements += alt.size();
    g.rules.push_back(std::move(*r));
  }
  if (elements > kGrammarMaxElements) return fail("grammar: more than {} elements", kGrammarMaxElements);

  // One budget is shared by all alternatives of all rules, so left recursion is found even in a
  // rule that root never reaches. The stacks produced are thrown away; only whether the budget
  // runs out counts.
  std::uint64_t budget = kGrammarCheckBudget;
  std::vector<GrammarStack> scratch;
  for (std::uint64_t r = 0; r < g.rules.size() && budget > 0; ++r) {
    for (std::uint64_t a = 0; a < g.rules[r].size() && budget > 0; ++a) {
      scratch.clear();
      expand_stack(g, GrammarStack{StackFrame{r, a, 0}}, 0, budget, scratch);
    }
  }
  if (budget == 0)
    return fail("grammar: its expansion takes too many steps (left recursion, or alternatives that multiply)");
  return g;
}

}  // namespace

Result<Grammar> compile_grammar(std::string_view text) {
  std::vector<char32_t> cps = code_points(text);
  // The limit counts code points, with each undecodable byte as one.
  if (cps.size() > kGrammarMaxChars) return fail("grammar: longer than {} characters", kGrammarMaxChars);
  return Parser(std::move(cps)).run();
}

// Appends to out the stacks reachable without consuming a character, each with its innermost
// frame, the last one, at a character class. An empty stack in out means the text may end here.
// For a rule that is just "a"*, the results are one stack waiting for a and one empty stack. A
// budget of 0 on return means the expansion gave up, and out may then be incomplete.
void expand_stack(const Grammar& g, GrammarStack stack, std::uint64_t depth, std::uint64_t& budget,
                  std::vector<GrammarStack>& out) {
  const std::uint64_t n = stack.size();
  // Past this test the budget is at least n + 1, so the subtraction below cannot wrap; it may
  // reach exactly 0, which also counts as giving up.
  if (depth > kGrammarMaxExpandDepth || n >= budget) {
    budget = 0;
    return;
  }
  if (out.size() >= kGrammarMaxStacks) return;
  budget -= n + 1;

  auto at_end = [&](const StackFrame& f) { return f.pos >= g.rules[f.rule][f.alt].size(); };
  while (!stack.empty()) {
    StackFrame& top = stack.back();
    if (at_end(top)) {
      stack.pop_back();
      continue;
    }
    const GrammarElement& el = g.rules[top.rule][top.alt][top.pos];
    if (std::holds_alternative<CharClass>(el)) {
      // The stack is moved out and the function returns at once, so neither it nor the top
      // reference is used again.
      out.push_back(std::move(stack));
      return;
    }
    const std::uint64_t r = std::get<RuleRef>(el).rule;
    // The frame steps past the reference before the rule is entered, so parsing resumes behind it.
    // Finished frames are then dropped, which keeps right-recursive rules, such as those made for
    // repetitions, from deepening the stack with each round. The rule id was copied first because
    // top may be gone after the pops.
    ++top.pos;
    while (!stack.empty() && at_end(stack.back())) stack.pop_back();
    const GrammarRule& rule = g.rules[r];
    for (std::uint64_t i = 0; i < rule.size(); ++i) {
      if (budget == 0) return;  // every further call would only give up again
      if (out.size() >= kGrammarMaxStacks) {
        // Every further call is dropped at no cost once it passes the depth
        // and budget test; only that test's outcome remains to apply.
        if (depth + 1 > kGrammarMaxExpandDepth || stack.size() + 1 >= budget) budget = 0;
        return;
      }
      // Each alternative gets its own copy of the remaining stack, since the recursive call
      // consumes the one it is given.
      GrammarStack next;
      next.reserve(stack.size() + 1);
      next.assign(stack.begin(), stack.end());
      next.push_back(StackFrame{r, i, 0});
      expand_stack(g, std::move(next), depth + 1, budget, out);
    }
    return;
  }
  // All frames were finished without meeting a class, so the empty stack is recorded as a possible
  // end.
  out.push_back(GrammarStack{});
}

}  // namespace torvex
