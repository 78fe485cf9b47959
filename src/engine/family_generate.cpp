/*
 * Turns a generate's prompt into checked token ids before the first forward pass, and closes the
 * answer on standard output once decoding is over.
 */
#include "engine/family_generate.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"

namespace torvex {

std::string prompt_too_long_message(std::uint64_t prompt_tokens, std::uint64_t limit) {
  return fmt::format(
      "prompt is too long: {} tokens, the limit is {} (the request exceeds the available context size; raise --ctx)",
      prompt_tokens, limit);
}

Result<void> check_family_prompt_room(std::uint64_t prompt_tokens, std::uint64_t limit) {
  // One position must stay free for the answer: at limit 4096 a prompt of 4095 tokens passes and
  // 4096 is refused.
  if (prompt_tokens >= limit) return fail("{}", prompt_too_long_message(prompt_tokens, limit));
  return {};
}

Result<void> check_generate_prompt(std::uint64_t tokens, std::optional<std::uint64_t> context) {
  if (tokens == 0) return fail("the prompt encodes to no tokens; give a prompt with some text");
  if (context) TRY(check_family_prompt_room(tokens, *context));
  return {};
}

Result<std::vector<std::uint32_t>> family_generate_prompt(const ModelTokenizer& tokenizer, std::string_view prompt,
                                                          const FamilyPromptRules& rules) {
  std::vector<std::uint32_t> ids = TRY(tokenizer.encode(prompt));
  // Inserted before the checks, so the token counts towards the context: 4095 encoded ids become
  // 4096 and no longer fit in 4096.
  if (rules.bos)
    if (const auto bos = tokenizer.bos_id()) ids.insert(ids.begin(), *bos);
  TRY(check_generate_prompt(ids.size(), rules.context));
  if (rules.check) TRY(rules.check(ids));
  if (rules.trace) log_line(fmt::format("prompt tokens: [{}]", fmt::join(ids, ", ")));
  return ids;
}

Result<void> family_generate_end(const StdoutPieces& out, std::span<const std::uint32_t> tokens, bool trace) {
  // Checked first, so that a failed write of the answer is returned before the trace line and the
  // closing newline.
  TRY(out.status());
  if (trace) log_line(fmt::format("\noutput tokens: [{}]", fmt::join(tokens, ", ")));
  return write_stdout("\n");
}

}  // namespace torvex
