// The score command: teacher-forced per-position argmax and top-five
// log-probabilities of caller-given token ids.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "main/teacher_feed.hpp"

namespace torvex {

struct Runner;

// The ids of one member: "missing {}" when the document is no object, lacks
// the member or it is no array; "bad id" for anything but an integer in 0 to
// 2^32 - 1.
Result<std::vector<std::uint32_t>> read_id_list(const JsonValue& doc, std::string_view key);

struct ScoreInput {
  std::vector<std::uint32_t> prompt;
  std::vector<std::uint32_t> continuation;
};
// Parses the input document: both lists, neither empty ("empty prompt or
// continuation").
Result<ScoreInput> read_score_input(std::string_view text);

// "token id {} out of range (vocabulary has {} tokens)" for the first id not
// below the vocabulary size.
Result<void> check_token_ids(std::span<const std::uint32_t> ids, std::uint64_t vocab);

struct ScorePosition {
  std::uint32_t argmax = 0;
  std::vector<std::pair<std::uint32_t, float>> top5;
};

// log-sum-exp of the logits in 32-bit floats: the largest non-NaN logit m
// plus ln of the index-ordered sum of exp(x - m); -inf for no logits.
float logits_lse(std::span<const float> logits);
// Indices by logit, largest first under the total order, ties by index; the
// first min(k, n).
std::vector<std::uint32_t> total_order_top(std::span<const float> logits, std::size_t k);
std::vector<std::pair<std::uint32_t, float>> top_logprob_pairs(std::span<const std::uint32_t> top,
                                                               std::span<const float> logits, float lse);
ScorePosition position_stats(std::span<const float> logits);

// {"argmax":[...],"top5":[[[id,logprob],...],...]} on one line.
std::string score_output_json(const std::vector<ScorePosition>& positions);

// check_token_ids of both lists against a vocabulary of `vocab` tokens.
Result<void> check_score_ids(const ScoreInput& input, std::uint64_t vocab);

// The positions of the continuation: the prompt fed at once, then the
// continuation one token at a time (its last token never fed). Errors: the
// feed's.
Result<std::vector<ScorePosition>> score_positions(const TeacherFeed& feed, const ScoreInput& input);

// The generic path on a built runner: checks the ids against the vocabulary
// before anything runs, prefills the prompt and steps through the
// continuation (its last token never fed); then the run report.
Result<std::vector<ScorePosition>> score_on_runner(Runner& runner, std::uint64_t vocab, const ScoreInput& input);

}  // namespace torvex
