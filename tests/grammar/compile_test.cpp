/*
 * Compiles grammar texts with compile_grammar and checks the outcome from three sides: the exact
 * error message, the texts the compiled grammar accepts, and the numbered rules it is stored as.
 * The matching cases go through accepts from grammar_support.hpp, which feeds bytes as tokens,
 * while the expansion tests call initial_stacks, match_bytes and expand_stack directly with a step
 * budget of their own. Much of it is tables of cases walked by one loop. The expected rule ids and
 * element counts depend on the order in which the compiler creates rules, so a change of that
 * order shows up here even when the accepted texts stay the same.
 */
#include <gtest/gtest.h>

#include "grammar/grammar.hpp"
#include "grammar_support.hpp"

namespace torvex {
namespace {

using grammar_test::accepts;
using grammar_test::compile_shared;

// Wraps the literal in depth pairs of parentheses, so 2 gives root ::= (("x")). The depth must not
// be negative, because the cast to size_t would turn it into a huge length. 64 levels must compile
// and 65 must be refused, which pins the limit from both sides.
std::string nested_groups(int depth) {
  return "root ::= " + std::string(static_cast<std::size_t>(depth), '(') + "\"x\"" +
         std::string(static_cast<std::size_t>(depth), ')');
}

// Positions count characters from zero: "root ::= " fills 0 to 8, so a stray '*' right after it is
// reported at 9. A bad {m,n} is reported where reading stopped, not at its brace: in "a"{3,1} the
// brace is at 12 and the message says 16, the closing one.
TEST(GrammarCompile, EveryMessageWithItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The size limits are hit by arithmetic. "ab"{1,21846} needs 2 elements for the required copy,
  // then 21845 optional copies of two letters plus a reference, the innermost without one; with
  // the reference from root that makes 65537. The text with 65527 letters has 11 more characters
  // around them, 65538 in all. With 40000 plain letters beside "b"{0,30000}, the total passes the
  // limit only when both are added, and the message is the shorter one.
  const std::vector<Case> cases = {
      {"", "grammar: no root rule"},
      {"  # only a comment\n\n", "grammar: no root rule"},
      {"start ::= \"x\"", "grammar: no root rule"},
      {"root ::= a", "grammar: rule a is used but not defined"},
      {"root ::= b a\na ::= \"x\"", "grammar: rule b is used but not defined"},
      {"root ::= \"x\"\n  | \"y\"", "grammar: unexpected '|' at character 15"},
      {"root ::= \"x\" )", "grammar: unexpected ')' at character 13"},
      {"root ::= \"x\"\n'", "grammar: unexpected '\\'' at character 13"},
      {"root ::= \"x\"\n\\", "grammar: unexpected '\\\\' at character 13"},
      {std::string("root ::= \"x\"\n\x01", 14), "grammar: unexpected '\\u{1}' at character 13"},
      {"root ::= \"x\"\né", "grammar: unexpected 'é' at character 13"},
      {"root\n::= \"x\"", "grammar: '::=' expected after root"},
      {"root := \"x\"", "grammar: '::=' expected after root"},
      {"  ::= \"x\"", "grammar: a rule name was expected at character 2"},
      {"root ::= *", "grammar: '*' with nothing before it at character 9"},
      {"root ::= \"\"*", "grammar: '*' with nothing before it at character 11"},
      {"root ::= \"a\" | +", "grammar: '+' with nothing before it at character 15"},
      {"root ::= ?", "grammar: '?' with nothing before it at character 9"},
      {"root ::= {2}", "grammar: '{' with nothing before it at character 9"},
      {"root ::= \"a\"{3,1}", "grammar: a bad {m,n} at character 16"},
      {"root ::= \"a\"{3", "grammar: a bad {m,n} at character 14"},
      {"root ::= \"a\"{3\n}", "grammar: a bad {m,n} at character 14"},
      {"root ::= \"a\"{2,3,4}", "grammar: a bad {m,n} at character 16"},
      {"root ::= \"a\"{x}", "grammar: a number expected after '{'"},
      {"root ::= \"a\"{,3}", "grammar: a number expected after '{'"},
      {"root ::= \"a\"{99999999999999999999}", "grammar: a number expected after '{'"},
      {"root ::= \"\\x4\"", "grammar: a bad hex escape"},
      {"root ::= \"\\uZZZZ\"", "grammar: a bad hex escape"},
      {"root ::= \"\\x4", "grammar: a short escape"},
      {"root ::= [\\U0001F60", "grammar: a short escape"},
      {"root ::= \"ab", "grammar: unexpected end"},
      {"root ::= [ab", "grammar: unexpected end"},
      {"root ::= \"\\", "grammar: unexpected end"},
      {"root ::= (\"x\"", "grammar: ')' expected at character 13"},
      {"root ::= (\"x\" ]", "grammar: ')' expected at character 14"},
      {"root ::= \"x\"\nroot ::= \"y\"", "grammar: rule root is defined twice"},
      {"root ::= root \"x\" | \"y\"",
       "grammar: its expansion takes too many steps (left recursion, or alternatives that multiply)"},
      {"root ::= a\na ::= b \"x\"\nb ::= a | \"y\"",
       "grammar: its expansion takes too many steps (left recursion, or alternatives that multiply)"},
      // A repeated optional item is a loop that consumes nothing.
      {"root ::= \"x\"?* \"y\"",
       "grammar: its expansion takes too many steps (left recursion, or alternatives that multiply)"},
      {nested_groups(65), "grammar: groups nested more than 64 deep"},
      {"root ::= \"a\"{65536}", "grammar: more than 65536 elements once repetitions are written out"},
      {"root ::= \"ab\"{1,21846}", "grammar: more than 65536 elements once repetitions are written out"},
      {"root ::= \"a\"{0,30000} \"b\"{0,2769}", "grammar: more than 65536 elements once repetitions are written out"},
      {"root ::= \"" + std::string(40000, 'a') + "\" \"b\"{0,30000}", "grammar: more than 65536 elements"},
      {"root ::= \"" + std::string(65527, 'a') + "\"", "grammar: longer than 65536 characters"},
  };
  for (const Case& c : cases) {
    auto g = compile_grammar(c.text);
    // Stops the whole test at the first text that compiles, since there would be no error to read
    // below. The text is cut to 80 bytes because some cases are tens of thousands long.
    ASSERT_FALSE(g) << c.text.substr(0, 80);
    EXPECT_EQ(g.error().message(), c.message) << c.text.substr(0, 80);
    // The error stands alone, with no outer context wrapped around it.
    EXPECT_EQ(g.error().chain().size(), 1u);
  }
}

// A backwards range is reported at its lower end, an empty class at its opening bracket, and a bad
// escape at its backslash. Negated classes are judged by what all their ranges cover together,
// whatever their order: b to U+10FFFF followed by U+0000 to a leaves nothing, just as one full
// range does.
TEST(GrammarCompile, ClassesAndCharactersThatAdmitNothingAreRefused) {
  struct Case {
    std::string text;
    std::string message;  // empty: compiles
  };
  const std::vector<Case> cases = {
      {"root ::= [z-a]", "grammar: the range 'z'-'a' at character 10 runs backwards"},
      {"root ::= \"x\" [ab9-0]", "grammar: the range '9'-'0' at character 16 runs backwards"},
      {"root ::= []", "grammar: the class at character 9 admits no character"},
      {"root ::= [^\\x00-\\U0010FFFF]", "grammar: the class at character 9 admits no character"},
      // Surrogates are no characters, so these two halves cover them all.
      {"root ::= [^\\x00-\\uD7FF\\uE000-\\U0010FFFF]", "grammar: the class at character 9 admits no character"},
      {"root ::= [^b-\\U0010FFFF\\x00-a]", "grammar: the class at character 9 admits no character"},
      {"root ::= [\\uD800]", "grammar: \\uD800 at character 10 is no character"},
      {"root ::= [a-\\uDFFF]", "grammar: \\uDFFF at character 12 is no character"},
      {"root ::= [\\U00110000]", "grammar: \\U00110000 at character 10 is no character"},
      {"root ::= \"a\\uDC00\"", "grammar: \\uDC00 at character 11 is no character"},
      // Each of these still leaves at least one character.
      {"root ::= [a-a]", ""},
      {"root ::= [\\x00-\\U0010FFFF]", ""},
      {"root ::= [^\\x00-\\uD7FF\\uE001-\\U0010FFFF]", ""},
      {"root ::= [^\\x01-\\U0010FFFF]", ""},
      {"root ::= [^\\x00-\\U0010FFFE]", ""},
      {"root ::= [\\uD7FF-\\uE000]", ""},
  };
  for (const Case& c : cases) {
    auto g = compile_grammar(c.text);
    // An empty expected message marks a class that must compile.
    if (c.message.empty()) {
      EXPECT_TRUE(g) << c.text << ": " << (g ? "" : g.error().full());
    } else {
      ASSERT_FALSE(g) << c.text;
      EXPECT_EQ(g.error().message(), c.message) << c.text;
    }
  }
  // The excluded ranges leave only U+E000 outside the surrogates, and EE 80 80 is its UTF-8 form.
  // This shows that the one remaining character can really be matched, beyond the class merely
  // compiling.
  EXPECT_TRUE(accepts(compile_shared("root ::= [^\\x00-\\uD7FF\\uE001-\\U0010FFFF]"), "\xEE\x80\x80"));
}

TEST(GrammarCompile, LimitsAtTheirEdgeStillCompile) {
  // The fixed part of the long literals, root ::= and two quotes, takes 11 characters, so 65525
  // letters reach 65536 exactly. By the shapes checked in RepetitionsAreWrittenOutAsRules,
  // "a"{0,32767} comes to 32767 letters and as many references, 65534 elements, just under the
  // limit.
  const std::vector<std::string> texts = {
      nested_groups(64),
      // Exactly 65,536 code points (more bytes than that: é takes two).
      "root ::= \"" + std::string(65525, 'a') + "\"",
      "root ::= \"é" + std::string(65524, 'a') + "\"",
      "root ::= \"a\"{0,32767}",
      "root ::= \"a\"{32767}",
  };
  for (const auto& t : texts) {
    auto g = compile_grammar(t);
    EXPECT_TRUE(g) << t.substr(0, 60) << ": " << (g ? "" : g.error().full());
  }
}

// A text counts as accepted only when its bytes all pass and the stop token is allowed after them,
// so a mere prefix such as "ab" for "ab"{2} belongs in the rejected list.
TEST(GrammarCompile, WhatTextsMatch) {
  struct Case {
    std::string grammar;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
  };
  // Several cases fix how the notation is read. Repetition marks stack, so "x"{2}* takes pairs
  // only. A rule may go on after a trailing '|' or inside parentheses, and a name followed by ::=
  // starts a new rule even on the same line. An unknown escape such as \q stands for the letter
  // itself, and an alternative with nothing in it matches the empty text.
  const std::vector<Case> cases = {
      {"root ::= \"ab\"{2}", {"abab"}, {"", "ab", "ababab", "abba"}},
      {"root ::= \"a\"{0}", {""}, {"a"}},
      {"root ::= \"a\"{0,0} \"b\"", {"b"}, {"ab"}},
      {"root ::= \"a\"{2,}", {"aa", "aaaaa"}, {"", "a"}},
      {"root ::= \"a\"{ 1 , 3 }", {"a", "aa", "aaa"}, {"", "aaaa"}},
      {"root ::= \"x\"*", {"", "x", "xxxx"}, {"y"}},
      {"root ::= \"x\"+", {"x", "xxx"}, {""}},
      {"root ::= \"x\"?", {"", "x"}, {"xx"}},
      {"root ::= \"x\"+? \"y\"", {"y", "xy", "xxxy"}, {"x"}},
      {"root ::= \"x\"{2}*", {"", "xx", "xxxx"}, {"x", "xxx"}},
      {"root ::= (\"ab\" | \"c\")+ \"!\"", {"ab!", "cabc!"}, {"!", "a!", "abab"}},
      {"root ::= [a-]", {"a", "-"}, {"b", ""}},
      {"root ::= [^]", {"x", "é", "\xf0\x9f\x98\x80"}, {"", "xy"}},
      {"root ::= .", {"a", "\xe4\xb8\xad"}, {"", "ab"}},
      {"root ::= [\\]\\-^]", {"]", "-", "^"}, {"\\"}},
      {"root ::= [^a-z0-9]", {"A", "é"}, {"a", "5"}},
      {"root ::= \"\\x41\\u00e9\\U0001F600\"", {"A\xc3\xa9\xf0\x9f\x98\x80"}, {"A"}},
      {"root ::= \"\\n\\r\\t\\\"\\\\\\q\"", {"\n\r\t\"\\q"}, {}},
      {"root ::= \"x\" |\n  \"y\"", {"x", "y"}, {"xy"}},
      {"root ::= (\"x\"\n | \"y\")", {"x", "y"}, {}},
      {"root ::=\n  \"a\" # a comment\n  # another\nb ::= \"q\"", {"a"}, {"q"}},
      {"root ::= a b ::= \"y\" a ::= \"x\"", {"x"}, {"y", "xy"}},
      {"root ::= \"y\" root | \"y\"", {"y", "yyyy"}, {""}},
      {"ws ::= | \" \"\nroot ::= \"a\" ws \"b\"", {"ab", "a b"}, {"a  b"}},
  };
  for (const Case& c : cases) {
    auto g = compile_shared(c.grammar);
    // compile_shared returns a null pointer on failure, so the test must stop before accepts uses
    // it.
    ASSERT_TRUE(g);
    // accepts builds fresh constraints on each call, so the texts share the grammar but no
    // matching state.
    for (const auto& t : c.accepted) EXPECT_TRUE(accepts(g, t)) << c.grammar << " on '" << t << "'";
    for (const auto& t : c.rejected) EXPECT_FALSE(accepts(g, t)) << c.grammar << " on '" << t << "'";
  }
}


// A literal character is stored as a class that is not negated and has one range whose two ends
// are equal. A reference to a rule gives false, since get_if then returns null.
bool is_lit(const GrammarElement& e, char c) {
  const auto* cls = std::get_if<CharClass>(&e);
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into a huge
  // value where char is signed.
  const auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(c));
  return cls && !cls->negated && cls->ranges.size() == 1 && cls->ranges[0].lo == v && cls->ranges[0].hi == v;
}

bool is_ref(const GrammarElement& e, std::uint64_t rule) {
  const auto* r = std::get_if<RuleRef>(&e);
  return r && r->rule == rule;
}

// The indexes read rule, then alternative, then element. Sizes are asserted before most of the
// indexing, because an index past the end would be undefined behaviour instead of a failed test.
TEST(GrammarCompile, RepetitionsAreWrittenOutAsRules) {
  {
    auto g = compile_grammar("root ::= \"x\"{2,4}");
    ASSERT_TRUE(g);
    ASSERT_EQ(g->rules.size(), 3u);  // root, O1, O2
    const auto& root = g->rules[0];
    ASSERT_EQ(root.size(), 1u);
    ASSERT_EQ(root[0].size(), 3u);
    EXPECT_TRUE(is_lit(root[0][0], 'x'));
    EXPECT_TRUE(is_lit(root[0][1], 'x'));
    // The optional copies form a chain built from the inside out, so root points at the last rule,
    // not the first. For "xxx", root takes two letters, rule 2 takes the third, and rule 1 then
    // takes its empty alternative.
    EXPECT_TRUE(is_ref(root[0][2], 2));
    const auto& o1 = g->rules[1];
    ASSERT_EQ(o1.size(), 2u);
    ASSERT_EQ(o1[0].size(), 1u);
    EXPECT_TRUE(is_lit(o1[0][0], 'x'));
    EXPECT_TRUE(o1[1].empty());
    const auto& o2 = g->rules[2];
    ASSERT_EQ(o2.size(), 2u);
    ASSERT_EQ(o2[0].size(), 2u);
    EXPECT_TRUE(is_lit(o2[0][0], 'x'));
    EXPECT_TRUE(is_ref(o2[0][1], 1));
    EXPECT_TRUE(o2[1].empty());
  }
  {
    // The star becomes one rule that refers to itself at its end, with an empty alternative to
    // leave the loop. The literal repeats as a whole although its letters are separate elements.
    auto g = compile_grammar("root ::= \"ab\"*");
    ASSERT_TRUE(g);
    ASSERT_EQ(g->rules.size(), 2u);
    ASSERT_EQ(g->rules[0][0].size(), 1u);
    EXPECT_TRUE(is_ref(g->rules[0][0][0], 1));
    const auto& r = g->rules[1];
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0].size(), 3u);
    EXPECT_TRUE(is_lit(r[0][0], 'a'));
    EXPECT_TRUE(is_lit(r[0][1], 'b'));
    EXPECT_TRUE(is_ref(r[0][2], 1));
    EXPECT_TRUE(r[1].empty());
  }
  {
    // A plus is one written-out copy followed by a reference to the repetition rule, so the empty
    // text cannot match.
    auto g = compile_grammar("root ::= \"x\"+");
    ASSERT_TRUE(g);
    ASSERT_EQ(g->rules[0][0].size(), 2u);
    EXPECT_TRUE(is_lit(g->rules[0][0][0], 'x'));
    EXPECT_TRUE(is_ref(g->rules[0][0][1], 1));
  }
  {
    // Ids: names in order of first appearance, unnamed rules when created
    // (the group after its contents, the repetition after the group).
    auto g = compile_grammar("root ::= (\"a\" | b)* c\nc ::= \"c\"\nb ::= \"b\"");
    ASSERT_TRUE(g);
    // The ids come out as root 0, b 1, the group 2, the repetition 3 and c 4. Here b precedes c
    // because it is mentioned first, although c is defined first.
    ASSERT_EQ(g->rules.size(), 5u);
    EXPECT_EQ(g->root, 0u);
    ASSERT_EQ(g->rules[0][0].size(), 2u);
    EXPECT_TRUE(is_ref(g->rules[0][0][0], 3));
    EXPECT_TRUE(is_ref(g->rules[0][0][1], 4));
    EXPECT_TRUE(is_ref(g->rules[2][1][0], 1));  // group: "a" | b
    EXPECT_TRUE(is_ref(g->rules[3][0][0], 2));
    EXPECT_TRUE(is_ref(g->rules[3][0][1], 3));
    EXPECT_TRUE(is_lit(g->rules[4][0][0], 'c'));
  }
  {
    auto g = compile_grammar("root ::= \"q\" \"ab\"{0}");
    ASSERT_TRUE(g);
    // A repetition of zero leaves neither an element nor a rule of its own behind.
    ASSERT_EQ(g->rules.size(), 1u);
    ASSERT_EQ(g->rules[0][0].size(), 1u);
  }
  {
    // The root need not be the first rule.
    auto g = compile_grammar("x ::= \"x\"\nroot ::= x x");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->root, 1u);
  }
}

// When the reference to root is the last element, nothing remains to return to, so its frame need
// not be kept. If it were, 500 letters would leave stacks hundreds of frames deep.
TEST(GrammarExpand, RightRecursionKeepsStacksFlat) {
  auto g = compile_grammar("root ::= \"x\" root | \"y\"");
  ASSERT_TRUE(g);
  std::vector<GrammarStack> stacks = initial_stacks(*g);
  for (int i = 0; i < 500; ++i) {
    // match_bytes draws on the budget it is handed, so each letter starts with a full one.
    std::uint64_t budget = kTokenStepBudget;
    auto m = match_bytes(*g, stacks, "", "x", budget);
    ASSERT_TRUE(m);
    stacks = std::move(m->stacks);
    for (const auto& s : stacks) EXPECT_LE(s.size(), 1u);
  }
  std::uint64_t budget = kTokenStepBudget;
  auto end = match_bytes(*g, stacks, "", "y", budget);
  ASSERT_TRUE(end);
  // An empty stack means that the grammar is complete at this point.
  ASSERT_EQ(end->stacks.size(), 1u);
  EXPECT_TRUE(end->stacks[0].empty());
}

TEST(GrammarExpand, BudgetDepthAndStackCap) {
  auto g = compile_grammar("root ::= \"a\"");
  ASSERT_TRUE(g);
  std::vector<GrammarStack> out;
  // One frame costs two steps.
  std::uint64_t budget = 2;
  expand_stack(*g, GrammarStack{StackFrame{0, 0, 0}}, 0, budget, out);
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(out.size(), 1u);
  // A stack the budget cannot pay for is dropped and the budget zeroed.
  out.clear();
  // One step short of the price of two.
  budget = 1;
  expand_stack(*g, GrammarStack{StackFrame{0, 0, 0}}, 0, budget, out);
  EXPECT_EQ(budget, 0u);
  EXPECT_TRUE(out.empty());
  // Too deep.
  budget = 100;
  // Depth 201 is refused although 100 steps remain, and the budget is zeroed just as when it runs
  // out.
  expand_stack(*g, GrammarStack{StackFrame{0, 0, 0}}, 201, budget, out);
  EXPECT_EQ(budget, 0u);
  EXPECT_TRUE(out.empty());
  // A full list takes nothing more, at no cost.
  out.assign(kGrammarMaxStacks, GrammarStack{});
  // Unlike the two refusals above, a full list leaves the budget alone.
  budget = 100;
  expand_stack(*g, GrammarStack{StackFrame{0, 0, 0}}, 0, budget, out);
  EXPECT_EQ(budget, 100u);
  EXPECT_EQ(out.size(), kGrammarMaxStacks);

  // Eleven optional parts double the stacks eleven times; the set stops at
  // 1,024.
  auto many = compile_grammar("root ::= e e e e e e e e e e e \"z\"\ne ::= | \"\"");
  ASSERT_TRUE(many);
  // The paths number 2 to the 11th, 2048, and they all lead to the same stack waiting for "z".
  // Reaching the cap therefore also shows that equal stacks are not merged.
  EXPECT_EQ(initial_stacks(*many).size(), kGrammarMaxStacks);
}

TEST(GrammarCompile, ManyEmptyAlternativesStayWithinTheStackCap) {
  // Thirty references to a rule of 20,001 alternatives: the paths multiply
  // far beyond the cap, which ends the expansion after 1,024 stacks.
  std::string alts;
  // Each bar closes one empty alternative and "q" supplies the last one, hence 20001.
  for (int i = 0; i < 20000; ++i) alts += "| ";
  std::string refs;
  for (int i = 0; i < 30; ++i) refs += "e ";
  const std::string text = "root ::= " + refs + "\"z\"\ne ::= " + alts + "\"q\"";
  auto g = compile_grammar(text);
  ASSERT_TRUE(g) << g.error().full();
  // The grammar has to compile, not fail with the message about too many steps, so the cap must
  // end the expansion before the step limit does.
  EXPECT_EQ(initial_stacks(*g).size(), kGrammarMaxStacks);
}

}  // namespace
}  // namespace torvex
