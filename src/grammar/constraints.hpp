// Decode constraints: logit biases, stop ids and an optional grammar state
// that limit which token may come next.
//
// The grammar works on the bytes that tokens stand for, one UTF-8 character
// at a time; a character split across tokens waits in `pending` until the
// next token completes it. One thread drives one DecodeConstraints at a time;
// the Grammar and the token byte table are shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "grammar/grammar.hpp"

namespace torvex {

class ModelTokenizer;

// Expansion steps of one token test or advance, and of one masking pass.
inline constexpr std::uint64_t kTokenStepBudget = 200000;
inline constexpr std::uint64_t kMaskPassBudget = 20000000;

// Remembered transitions between the stack sets the matcher has met, so that
// testing many tokens in one state costs a table look-up per character.
// Results are exactly those of match_bytes; a copy starts empty.
class MatchMemo {
 public:
  struct Impl;
  MatchMemo();
  MatchMemo(const MatchMemo&);
  MatchMemo(MatchMemo&&) noexcept;
  MatchMemo& operator=(const MatchMemo&);
  MatchMemo& operator=(MatchMemo&&) noexcept;
  ~MatchMemo();

  Impl& get() const;
  // Forgets which remembered set the current stacks are (they changed).
  void forget_current() const;

 private:
  mutable std::unique_ptr<Impl> impl_;
};

struct GrammarState {
  std::vector<GrammarStack> stacks;  // empty set: dead end
  std::string pending;               // bytes of a cut-off UTF-8 character (at most 3)
  std::shared_ptr<const Grammar> grammar;
  std::shared_ptr<const std::vector<std::string>> token_bytes;
  // Change `stacks` and `pending` only through advance_constraints, which
  // keeps the memo in step.
  MatchMemo memo;
};

struct LogitBias {
  std::uint32_t token = 0;
  float bias = 0;
};

// A request's bias entry: a token id or a text whose tokens all get the bias.
struct BiasEntry {
  std::variant<std::uint32_t, std::string> key;
  float bias = 0;
};

struct DecodeConstraints {
  std::vector<LogitBias> biases;
  std::vector<std::uint32_t> stop_ids;
  std::optional<GrammarState> state;
};

// Nothing when there are no entries and no grammar. Fails with
// "logit_bias: {} is not a token id" or the tokenizer's encoding error.
Result<std::optional<DecodeConstraints>> build_decode_constraints(std::span<const BiasEntry> entries,
                                                                   std::shared_ptr<const Grammar> grammar,
                                                                   const ModelTokenizer& tokenizer);

// Whether the token may come next; `budget` pays the expansion steps. The
// verdict does not change the constraints, but the call fills their memo:
// never call it on one DecodeConstraints from two threads at once.
bool token_allowed(const DecodeConstraints& constraints, std::uint32_t token, std::uint64_t& budget);

// Moves the grammar state past an emitted token (stop ids change nothing).
void advance_constraints(DecodeConstraints& constraints, std::uint32_t token);

// A masking pass over a row of scores: every token the grammar rejects gets
// minus infinity; scores already at minus infinity are not tested. Tests
// share one pass budget of kMaskPassBudget steps, each given at most
// kTokenStepBudget; once it is spent, tokens that need expansion steps are
// rejected. Without a grammar nothing changes.
void mask_scores(const DecodeConstraints& constraints, std::span<float> scores);

// The greedy pick: adds the biases, takes the best score and, when the
// grammar rejects it, masks the row and takes the best allowed one; advances
// the constraints by the pick. Scores that are not a number count as minus
// infinity (they are set to it). Among equal best scores the highest id wins.
std::uint32_t pick_token(DecodeConstraints* constraints, std::span<float> scores);

struct ByteMatch {
  std::vector<GrammarStack> stacks;
  std::string pending;
};

// Walks `pending` followed by `token` through the stack set. None when a
// character is invalid UTF-8 or no stack accepts it.
std::optional<ByteMatch> match_bytes(const Grammar& grammar, const std::vector<GrammarStack>& stacks,
                                     std::string_view pending, std::string_view token, std::uint64_t& budget);

// The initial stack set of a grammar: its root alternatives expanded.
std::vector<GrammarStack> initial_stacks(const Grammar& grammar);

}  // namespace torvex
