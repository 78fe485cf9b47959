// Grammars that constrain generation: the rule set compiled from grammar
// text, and the stack expansion step shared by the compiler's final check and
// the matcher (grammar/constraints.hpp).
//
// The dialect is a small BNF over Unicode characters:
//   name ::= alternatives     one rule; names are [A-Za-z0-9_-]+
//   "text"  [a-z] [^"] .      literals, classes, any character
//   ( ... )                   groups (line breaks allowed inside)
//   * + ? {m} {m,} {m,n}      repetitions of the item before them
//   # ...                     comments up to the end of the line
// A rule ends at a line break unless its last alternative ends with "|".
// Compilation enforces every limit on the text (length, elements, group
// depth, written-out repetitions, expansion steps), so grammars from
// requests are safe to compile.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace torvex {

// Limits of compilation and matching.
inline constexpr std::size_t kGrammarMaxChars = 65536;
inline constexpr std::uint64_t kGrammarMaxElements = 65536;
inline constexpr std::uint64_t kGrammarMaxGroupDepth = 64;
inline constexpr std::uint64_t kGrammarCheckBudget = 200000;
inline constexpr std::uint64_t kGrammarMaxExpandDepth = 200;
inline constexpr std::size_t kGrammarMaxStacks = 1024;

// Code points lo..hi, both inclusive.
struct CharRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
};

// Matches a code point when "some range holds it" differs from `negated`.
// A literal character is one range; "." is negated without ranges.
struct CharClass {
  std::vector<CharRange> ranges;
  bool negated = false;

  bool matches(std::uint32_t cp) const {
    bool in = false;
    for (const CharRange& r : ranges)
      if (r.lo <= cp && cp <= r.hi) {
        in = true;
        break;
      }
    return in != negated;
  }
};

struct RuleRef {
  std::uint64_t rule = 0;
};

using GrammarElement = std::variant<RuleRef, CharClass>;
using GrammarAlternative = std::vector<GrammarElement>;
using GrammarRule = std::vector<GrammarAlternative>;  // one or more alternatives

// A compiled grammar; immutable, shared read-only between requests. Named
// rules take ids in the order their names first appear in the text; groups
// and repetitions add unnamed rules at the moment they are created.
struct Grammar {
  std::vector<GrammarRule> rules;
  std::uint64_t root = 0;
};

// One level of a derivation: the position within an alternative of a rule.
struct StackFrame {
  std::uint64_t rule = 0;
  std::uint64_t alt = 0;
  std::uint64_t pos = 0;

  auto operator<=>(const StackFrame&) const = default;
};

// Bottom first; the top frame is the innermost rule. After expansion a
// non-empty stack has a CharClass at its top position; the empty stack means
// the root rule is complete.
using GrammarStack = std::vector<StackFrame>;

// Compiles grammar text. Errors are plain messages that begin "grammar: ",
// with 0-based code-point positions where the message has one.
Result<Grammar> compile_grammar(std::string_view text);

// Expands one stack until every resulting stack waits for a character (or is
// empty), appending them to `out` (never beyond kGrammarMaxStacks). Each
// step costs the stack's frame count plus one from `budget`; a stack deeper
// than kGrammarMaxExpandDepth rule levels, or one the budget cannot pay for,
// sets `budget` to 0 and is dropped.
void expand_stack(const Grammar& grammar, GrammarStack stack, std::uint64_t depth, std::uint64_t& budget,
                  std::vector<GrammarStack>& out);

}  // namespace torvex
