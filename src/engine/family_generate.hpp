// What every family engine's generate command does around its own forward
// pass and decode loop: the prompt's tokens and their refusals before the
// first forward, and the end of the answer on standard output.
//
//   const std::vector<std::uint32_t> ids = TRY(family_generate_prompt(tokenizer, cmd.prompt,
//       {.context = C, .check = [&](auto ids) { return check_vocab(ids, model); }, .trace = trace}));
//   StdoutPieces out;
//   const auto decoded = decode(model, ..., out.sink());
//   return family_generate_end(out, decoded.tokens, trace);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/stdout.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

// "prompt is too long: {} tokens, the limit is {} (the request exceeds the
// available context size; raise --ctx)".
std::string prompt_too_long_message(std::uint64_t prompt_tokens, std::uint64_t limit);
// A family engine's refusal of a prompt that leaves no room to answer in its
// context: prompt_too_long_message when prompt_tokens >= limit (the main
// engine's generate keeps check_prompt_fits).
Result<void> check_family_prompt_room(std::uint64_t prompt_tokens, std::uint64_t limit);

// The refusals of a prompt of `tokens` entries before the first forward:
// none at all ("the prompt encodes to no tokens; give a prompt with some
// text"), then, with a context, no room left to answer in it
// (check_family_prompt_room).
Result<void> check_generate_prompt(std::uint64_t tokens, std::optional<std::uint64_t> context);

// How a family takes the prompt of its generate.
struct FamilyPromptRules {
  // The context the prompt must leave room in; none: no limit.
  std::optional<std::uint64_t> context;
  // The tokenizer's beginning-of-text token in front, when it has one.
  bool bos = false;
  // The family's own check of the ids (its vocabulary); none: no check.
  std::function<Result<void>(std::span<const std::uint32_t> ids)> check;
  // "prompt tokens: [{ids, comma-separated}]" on standard error.
  bool trace = false;
};

// The prompt encoded, the beginning-of-text token put in front when asked,
// check_generate_prompt's refusals, the family's check and the trace line,
// in that order.
Result<std::vector<std::uint32_t>> family_generate_prompt(const ModelTokenizer& tokenizer, std::string_view prompt,
                                                          const FamilyPromptRules& rules);

// The end of a generate: the first failed write of the answer's pieces
// (`out`) as the error; else, under `trace`, "\noutput tokens: [{ids}]" on
// standard error, then the newline after the answer on standard output (its
// failure the error).
Result<void> family_generate_end(const StdoutPieces& out, std::span<const std::uint32_t> tokens, bool trace);

}  // namespace torvex
