/*
 * Scores given continuations against the model's own predictions. The JSON input becomes two id
 * lists, which are range-checked before the model runs. The prompt is prefilled, and each set of
 * logits is reduced to its argmax and five best log-probabilities before the next token is fed. A
 * single logits buffer is overwritten from step to step, so the statistics must be taken before
 * the feed advances. The collected positions are written out as one JSON object.
 */
#include "main/score.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "model/runner.hpp"
#include "ops/sampler.hpp"
#include "term/cli.hpp"

namespace torvex {

Result<std::vector<std::uint32_t>> read_id_list(const JsonValue& doc, std::string_view key) {
  const JsonValue* member = doc.find(key);
  if (!member || !member->is_array()) return fail("missing {}", key);
  std::vector<std::uint32_t> ids;
  ids.reserve(member->size());
  for (const auto& item : *member->as_array()) {
    const JsonNumber* n = item.as_number();
    // The range test precedes the cast below, which would otherwise wrap: 4294967296 would become
    // id 0.
    if (!n || n->kind != JsonNumber::Kind::Unsigned || n->u > std::numeric_limits<std::uint32_t>::max())
      return fail("bad id");
    ids.push_back(static_cast<std::uint32_t>(n->u));
  }
  return ids;
}

Result<ScoreInput> read_score_input(std::string_view text) {
  JsonValue doc = TRY(json_read(text));
  ScoreInput in;
  in.prompt = TRY(read_id_list(doc, "prompt"));
  in.continuation = TRY(read_id_list(doc, "continuation"));
  // The first continuation token is scored from the logits after the prompt, so an empty prompt
  // would leave nothing to score it with.
  if (in.prompt.empty() || in.continuation.empty()) return fail("empty prompt or continuation");
  return in;
}

Result<void> check_token_ids(std::span<const std::uint32_t> ids, std::uint64_t vocab) {
  for (auto id : ids)
    if (id >= vocab) return fail("token id {} out of range (vocabulary has {} tokens)", id, vocab);
  return {};
}

float logits_lse(std::span<const float> x) {
  if (x.empty()) return -std::numeric_limits<float>::infinity();
  float m = -std::numeric_limits<float>::infinity();
  for (float v : x)
    if (!std::isnan(v) && v > m) m = v;
  float s = 0.0f;
  // Subtracting the maximum keeps every finite term's exponential at 1 or below. For logits 1000
  // and 1000, m is 1000, s is 2 and the result about 1000.69, whereas exp(1000) overflows a float.
  // NaN is skipped only in the search for m; here it carries through to the result.
  for (float v : x) s += std::exp(v - m);
  return m + std::log(s);
}

std::vector<std::uint32_t> total_order_top(std::span<const float> x, std::size_t k) {
  // One pass in index order keeping the best k: a later index enters only
  // when its key is strictly larger than the last kept one, and goes after
  // every kept entry with an equal or larger key, so ties stay in index order.
  const std::size_t n = std::min(k, x.size());
  std::vector<std::pair<std::int32_t, std::uint32_t>> best;
  best.reserve(n + 1);
  for (std::uint32_t i = 0; i < x.size(); ++i) {
    const std::int32_t key = total_order_key(x[i]);
    // With n equal to 0 the list stays empty, so that test must come before best.back() is read.
    // Example for k = 2 and logits 1, 3, 3, 2: index 1 goes ahead of 0, index 2 goes after 1 and
    // pushes out 0, index 3 is skipped, giving 1, 2.
    if (best.size() == n && (n == 0 || key <= best.back().first)) continue;
    auto at = best.end();
    while (at != best.begin() && (at - 1)->first < key) --at;
    best.insert(at, {key, i});
    if (best.size() > n) best.pop_back();
  }
  std::vector<std::uint32_t> out;
  out.reserve(best.size());
  for (const auto& b : best) out.push_back(b.second);
  return out;
}

std::vector<std::pair<std::uint32_t, float>> top_logprob_pairs(std::span<const std::uint32_t> top,
                                                               std::span<const float> logits, float lse) {
  std::vector<std::pair<std::uint32_t, float>> out;
  out.reserve(top.size());
  // A logit minus the log-sum-exp is its log-softmax: two logits of 0 give lse 0.693 and -0.693
  // each. The ids index logits unchecked, so they must come from the same vector.
  for (auto j : top) out.emplace_back(j, logits[j] - lse);
  return out;
}

ScorePosition position_stats(std::span<const float> logits) {
  float lse = logits_lse(logits);
  ScorePosition p;
  p.argmax = static_cast<std::uint32_t>(host_argmax(logits));
  auto top = total_order_top(logits, 5);
  p.top5 = top_logprob_pairs(top, logits, lse);
  return p;
}

std::string score_output_json(const std::vector<ScorePosition>& positions) {
  JsonValue argmax = JsonValue::array();
  JsonValue top5 = JsonValue::array();
  for (const auto& p : positions) {
    argmax.push_back(JsonValue(p.argmax));
    JsonValue pairs = JsonValue::array();
    for (const auto& [id, lp] : p.top5) {
      JsonValue pair = JsonValue::array();
      pair.push_back(JsonValue(id));
      pair.push_back(JsonValue(static_cast<double>(lp)));
      pairs.push_back(std::move(pair));
    }
    top5.push_back(std::move(pairs));
  }
  // The two members in this order, whatever order the sorted writer keeps.
  std::string out = "{\"argmax\":";
  json_write_compact(argmax, out);
  out += ",\"top5\":";
  json_write_compact(top5, out);
  out += '}';
  return out;
}

Result<void> check_score_ids(const ScoreInput& input, std::uint64_t vocab) {
  TRY(check_token_ids(input.prompt, vocab));
  TRY(check_token_ids(input.continuation, vocab));
  return {};
}

Result<std::vector<ScorePosition>> score_positions(const TeacherFeed& feed, const ScoreInput& input) {
  std::vector<float> logits;
  TRY(feed.prefill(input.prompt, logits));
  std::vector<ScorePosition> positions;
  positions.reserve(input.continuation.size());
  for (std::size_t i = 0; i < input.continuation.size(); ++i) {
    // For a continuation c, d, e, position 0 uses the prefill logits, position 1 those after c and
    // position 2 those after d. Nothing here resets the feed, so the prompt continues whatever
    // sequence it already holds.
    if (i > 0) TRY(feed.step(input.continuation[i - 1], logits));
    positions.push_back(position_stats(logits));
  }
  return positions;
}

Result<std::vector<ScorePosition>> score_on_runner(Runner& runner, std::uint64_t vocab, const ScoreInput& input) {
  TRY(check_score_ids(input, vocab));
  std::vector<ScorePosition> positions = TRY(score_positions(runner_feed(runner), input));
  // Reached only when every position succeeded; a failed feed returns without the report.
  TRY(print_run_stats(runner));
  return positions;
}

}  // namespace torvex
