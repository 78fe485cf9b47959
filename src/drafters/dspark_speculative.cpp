/*
 * Turns one pending token into one or more new tokens by checking guessed continuations against
 * the model in a single batch. A step asks the propose hook for drafts; with none it runs one
 * plain decode, otherwise run_step verifies them, judges row by row through the callbacks it was
 * given, and commits what held. SpecCounters carries state between steps: dspark_propose reads the
 * length and cool-down that dspark_adapt_length set after an earlier batch. The sampler, when
 * used, also changes as tokens are judged, so rows must be taken in order.
 */
#include "drafters/dspark_speculative.hpp"

#include <algorithm>

#include "base/argmax.hpp"
#include "ops/draft.hpp"

namespace torvex {

namespace {

bool is_stop(std::span<const std::uint32_t> stops, std::uint32_t t) {
  return std::find(stops.begin(), stops.end(), t) != stops.end();
}

// A row of fewer than two entries yields token 0 without calling host_argmax.
std::uint32_t row_argmax(std::span<const float> row) {
  if (row.size() < 2) return 0;
  return static_cast<std::uint32_t>(host_argmax(row));
}

// The sampler's token for a row (the arg-max when it fails), recorded as
// produced.
std::uint32_t sample_or_row_argmax(Sampler& s, std::span<const float> row) {
  auto t = sample(s, row);
  const std::uint32_t token = t ? *t : row_argmax(row);
  finish_token(s, token);
  return token;
}

// How a verified row judges its draft: the token the model puts there, and
// whether that is the draft itself.
struct Judgement {
  std::uint32_t token = 0;
  bool accepted = false;
};

// The shared frame of both steps: propose, verify, judge each draft in
// order, add the model's own token after a fully accepted list, count,
// adapt and commit.
Result<std::vector<std::uint32_t>> run_step(const SpecOps& ops, SpecCounters& counters, std::uint32_t last,
                                            std::uint64_t max, std::span<const std::uint32_t> stops,
                                            const SpecProposal& prop,
                                            const std::function<Judgement(std::span<const float>, std::uint32_t)>& judge,
                                            const std::function<std::uint32_t(std::span<const float>)>& bonus) {
  (void)max;
  const std::uint64_t k = prop.drafts.size();
  std::vector<std::uint32_t> batch;
  batch.reserve(k + 1);
  batch.push_back(last);
  batch.insert(batch.end(), prop.drafts.begin(), prop.drafts.end());
  const std::uint64_t p0 = ops.position();
  SpecVerify v = TRY(ops.verify(batch, ops.want_features));
  // With no rows, c would be 0 and the unsigned c - 1 below would wrap to a huge count.
  if (v.rows.empty()) return fail("speculative step: the verification gave no logits");
  const std::uint64_t c = std::min<std::uint64_t>(v.rows.size(), k + 1);
  // Row j judges draft j, and one row is held back for the bonus token. With 4 drafts and 5 rows,
  // s is 4; if only 3 rows come back, s is 2 and the last two drafts are neither judged nor
  // counted.
  const std::uint64_t s = c - 1;
  std::vector<std::uint32_t> out;
  std::uint64_t a = 0;
  bool ended = false;
  for (std::uint64_t j = 0; j < s; ++j) {
    const std::uint32_t d = prop.drafts[j];
    const Judgement jd = judge(v.rows[j], d);
    // The first rejection ends the loop, because later rows were computed on top of a draft that
    // is not part of the output.
    if (!jd.accepted) {
      out.push_back(jd.token);
      ended = true;
      break;
    }
    out.push_back(d);
    ++a;
    if (is_stop(stops, d)) {
      ended = true;
      break;
    }
  }
  // Row s follows the last judged draft, so it gives the next token without another decode. A
  // rejection or an accepted stop token skips it.
  if (!ended) out.push_back(bonus(v.rows[s]));
  counters.spec_offered += s;
  counters.spec_accepted += a;
  // An n-gram batch leaves the DSpark length alone, and s = 0 would otherwise count as full
  // acceptance.
  if (prop.from_dspark && s > 0) dspark_adapt_length(counters, s, a);
  // The extra one is the pending token at the head of the batch: with 2 accepted drafts, 3 of the
  // c verified tokens are kept.
  TRY(ops.commit(p0, a + 1, c, batch, v.features));
  return out;
}

}  // namespace

// With s = 4, full acceptance sets the length to 5 (within both caps) and no acceptance sets it to
// 3. Partial acceptance changes nothing. A single rejected draft keeps length 1 and pauses DSpark
// for 16 proposals.
void dspark_adapt_length(SpecCounters& c, std::uint64_t s, std::uint64_t a) {
  const std::uint64_t rows = s + 1;
  if (a == s) {
    c.dspark_len = std::min({c.draft_max, rows, kDSparkMaxDrafts});
  } else if (a == 0 && s == 1) {
    c.dspark_len = 1;
    c.dspark_cooldown = 16;
  } else if (a == 0 && s > 1) {
    c.dspark_len = rows - 2;
  }
}

SpecProposal dspark_propose(SpecCounters& counters, std::uint64_t max, std::span<const std::uint32_t> stops,
                            const std::function<std::vector<std::uint32_t>(std::uint64_t)>& ngram,
                            const std::function<std::vector<std::uint32_t>(std::uint64_t)>& dspark) {
  SpecProposal prop;
  if (max > 0 && ngram) prop.drafts = ngram(std::min(max, kDSparkMaxDrafts));
  // The draft_max cap comes after the n-gram call, so it limits DSpark drafts alone.
  max = std::min(max, counters.draft_max);
  if (max > 0 && prop.drafts.empty() && dspark) {
    prop.from_dspark = true;
    if (counters.dspark_cooldown > 0) {
      // Counted down only when the n-gram drafter gave nothing and max is above 0; the empty list
      // then leads to a plain step.
      --counters.dspark_cooldown;
    } else {
      max = std::min(max, kDSparkMaxDrafts);
      if (counters.dspark_len == 0) counters.dspark_len = max;
      // A small max shortens this request without lowering a stored length: length 8 with max 3
      // asks for 3 and keeps 8.
      prop.drafts = dspark(std::min(counters.dspark_len, max));
    }
  }
  for (std::size_t i = 0; i < prop.drafts.size(); ++i) {
    if (is_stop(stops, prop.drafts[i])) {
      prop.drafts.resize(i + 1);
      break;
    }
  }
  return prop;
}

Result<std::vector<std::uint32_t>> spec_step_greedy(const SpecOps& ops, SpecCounters& counters, std::uint32_t last,
                                                    std::uint64_t max, std::span<const std::uint32_t> stops) {
  const SpecProposal prop = ops.propose(last, max, stops);
  if (prop.drafts.empty()) {
    if (ops.step_argmax) return std::vector<std::uint32_t>{TRY(ops.step_argmax(last))};
    const std::vector<float> logits = TRY(ops.decode_step(last));
    return std::vector<std::uint32_t>{row_argmax(logits)};
  }
  return run_step(
      ops, counters, last, max, stops, prop,
      [](std::span<const float> row, std::uint32_t d) {
        const std::uint32_t t = row_argmax(row);
        return Judgement{t, t == d};
      },
      [](std::span<const float> row) { return row_argmax(row); });
}

Result<std::vector<std::uint32_t>> spec_step_sampled(const SpecOps& ops, SpecCounters& counters, std::uint32_t last,
                                                     std::uint64_t max, std::span<const std::uint32_t> stops,
                                                     Sampler& sampler) {
  // Greedy settings without penalties take the greedy step; decode
  // constraints (biases, stop ids, a grammar) only act through the sampler,
  // so a constrained run keeps to it.
  if (sampler.temp <= 0.0f && sampler.repeat_penalty == 1.0f && sampler.presence_penalty == 0.0f &&
      sampler.frequency_penalty == 0.0f && sampler.dry_multiplier <= 0.0f && !sampler.constraints)
    return spec_step_greedy(ops, counters, last, max, stops);
  const SpecProposal prop = ops.propose(last, max, stops);
  if (prop.drafts.empty()) {
    const std::vector<float> logits = TRY(ops.decode_step(last));
    return std::vector<std::uint32_t>{sample_or_row_argmax(sampler, logits)};
  }
  const bool greedy = sampler.temp <= 0.0f;
  return run_step(
      ops, counters, last, max, stops, prop,
      [&](std::span<const float> row, std::uint32_t d) {
        if (greedy) {
          const std::uint32_t t = sample_or_row_argmax(sampler, row);
          return Judgement{t, t == d};
        }
        // A failed verification falls back to the row's arg-max and counts as a rejection, even if
        // that token equals the draft.
        auto verdict = verify_draft_token(sampler, row, d);
        if (!verdict) {
          const std::uint32_t t = row_argmax(row);
          finish_token(sampler, t);
          return Judgement{t, false};
        }
        if (verdict->accept) return Judgement{d, true};
        return Judgement{verdict->token, false};
      },
      [&](std::span<const float> row) { return sample_or_row_argmax(sampler, row); });
}

}  // namespace torvex
