// Turning one row of logits into the next token.
//
// A Sampler holds the settings of a run or a request, its xorshift
// generator, the tokens it produced and the state of an exempt span. A step
// applies, in this order: the repetition penalties (repeat, presence and
// frequency over the window, then DRY), then either the greedy pick (first
// maximum) or the candidate set (temperature, top_k, top_p, min_p) and one
// weighted draw, under the attached decode constraints (logit biases, stop
// ids, grammar); then it advances the constraints and records the token.
//
//   Sampler s = default_sampler();
//   s.temp = 0.8f;
//   s.rng_state = seed_state(42);
//   Result<std::uint32_t> t = sample(s, logits);
//
// One thread uses a Sampler at a time; the breaker table is shared
// read-only between Samplers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/argmax.hpp"
#include "base/error.hpp"
#include "base/row_summary.hpp"
#include "grammar/constraints.hpp"

namespace torvex {

// The sampling knobs: what the engine options set (--temp, --top-k, ...)
// and a request may override member by member.
struct SamplingSettings {
  std::uint64_t top_k = 0;             // 0: no limit
  float temp = 0.0f;                   // 0 or below: greedy
  float top_p = 1.0f;
  float min_p = 0.0f;                  // 0 or below: off
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;
  float repeat_penalty = 1.0f;         // exactly 1: off
  std::int32_t penalty_last_n = 64;    // negative: whole history; 0: no window
  float dry_multiplier = 0.0f;         // 0 or below: DRY off
  float dry_base = 1.75f;
  std::uint64_t dry_allowed_length = 2;  // 0 acts as 1
};

// A request's overrides of the settings (named as the request body names
// them); a member that is set replaces the setting.
struct SamplingOverlay {
  std::optional<float> temperature;
  std::optional<std::uint64_t> top_k;
  std::optional<float> top_p;
  std::optional<float> min_p;
  std::optional<float> presence_penalty;
  std::optional<float> frequency_penalty;
  std::optional<float> repeat_penalty;
  std::optional<std::int32_t> penalty_last_n;
  std::optional<float> dry_multiplier;
  std::optional<float> dry_base;
  std::optional<std::uint64_t> dry_allowed_length;
};

// The settings with every member the overlay sets replaced.
SamplingSettings overlay_sampling(SamplingSettings settings, const SamplingOverlay& overlay);

// One entry of a candidate list: ordered by weight, largest first, equal
// weights by smaller token id.
struct Candidate {
  std::uint64_t token = 0;
  float weight = 0.0f;
};

// Buffers a Sampler reuses from step to step, so that a decode loop does not
// allocate once they have grown; their contents mean nothing between steps.
// A copy starts with empty buffers.
struct SamplerScratch {
  SamplerScratch() = default;
  SamplerScratch(const SamplerScratch&) {}
  SamplerScratch& operator=(const SamplerScratch&) { return *this; }
  SamplerScratch(SamplerScratch&&) = default;
  SamplerScratch& operator=(SamplerScratch&&) = default;

  std::vector<float> row;                                        // the adjusted logits
  std::vector<float> samples;                                    // every 32nd logit of the row
  std::vector<Candidate> list, spare;                            // candidates; selection pool
  std::vector<std::uint64_t> keys, keys_spare;                   // sort keys
  std::vector<std::uint32_t> digit_counts;                       // per part of a row and bucket
  std::vector<std::uint32_t> bucket_firsts;
  std::vector<std::uint64_t> keys_apart;                         // keys by bucket, part by part
  std::vector<std::uint8_t> bucket_state;                        // buckets apart, together or in order
  std::vector<std::uint64_t> part_steps;                         // per part and bucket, weights in grid steps
  std::vector<std::uint32_t> part_starts;                        // per part and bucket, first key in the part
  std::vector<std::uint32_t> to_sort;                            // buckets to sort at once
  std::vector<float> bucket_ends;                                // running sums after each bucket
  std::vector<float> grids;                                      // the planned grids per bucket
  std::vector<std::uint64_t> grid_sums;                          // the buckets' weights in their steps
  std::vector<double> estimates;                                 // estimated sums before each bucket
  std::vector<std::size_t> part_sizes;
  std::vector<float> part_tails;
  std::vector<float> exps, weights;                              // sampled logits' exponents and weights
  std::vector<float> sums;                                       // running weight sums
  std::vector<std::uint64_t> tokens;                             // window counts
  std::vector<std::pair<std::uint64_t, std::uint64_t>> matches;  // DRY followers
  std::vector<std::pair<std::uint64_t, float>> dry;              // DRY amounts
};

struct Sampler : SamplingSettings {
  // One flag per token id; non-zero marks a sequence breaker. Ids past the
  // end are no breakers. Null: no breakers.
  std::shared_ptr<const std::vector<std::uint8_t>> dry_breakers;
  std::uint64_t rng_state = 1;         // never 0
  std::vector<std::uint64_t> history;  // produced tokens outside exempt spans
  std::optional<DecodeConstraints> constraints;
  // Tokens that open and close a span without penalties and history.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> exempt_span;
  bool in_exempt_span = false;
  SamplerScratch scratch;
};

// The defaults: greedy, top_p 1, repeat 1, window 64, DRY off (base 1.75,
// allowed length 2), rng_state 1.
Sampler default_sampler();

// The generator state of a seed: (seed * 0x9E3779B97F4A7C15) | 1.
std::uint64_t seed_state(std::uint64_t seed);

// Advances the 64-bit xorshift (13, 7, 17) and returns the new state.
std::uint64_t xorshift_next(std::uint64_t& state);

// The penalties of the window and DRY on a copy; none when nothing applies
// (also inside an exempt span).
std::optional<std::vector<float>> apply_penalties(const Sampler& s, std::span<const float> logits);

// The DRY amounts to subtract, as (token, amount); order carries no meaning.
std::vector<std::pair<std::uint64_t, float>> dry_penalties(const Sampler& s);

// The exponential of a candidate's exponent e (|e| < 87): the same bits as
// the C library's expf on this target, one at a time or eight at a time.
float weight_exp(float e);
void weight_exps(const float* e, float* out, std::size_t n);

// The candidate set of a row under temp, top_k, top_p and min_p. Only the
// candidates that can matter are weighted and ordered: with top_k the best
// top_k by logit (and any that tie with them in weight), with min_p alone the
// ones above its floor; otherwise the survivors of the floor whose weights
// can change the running sums (on a flat row those above half a unit in the
// last place of the total; the rest is checked to sort after them and to add
// nothing), ordered by a bucket scatter of the weights on the worker pool
// and each bucket sorted on its own.
std::vector<Candidate> build_candidates(const Sampler& s, std::span<const float> logits);

// The same into `out`, using `scratch` (not the Sampler's) for the work.
void build_candidates_into(const Sampler& s, std::span<const float> logits, std::vector<Candidate>& out,
                           SamplerScratch& scratch);

// A weighted pick; advances the generator once. `candidates` is not empty.
const Candidate& draw_candidate(Sampler& s, std::span<const Candidate> candidates);

// Adds the biases and, with a grammar, sets every refused token to minus
// infinity. Greedy: when the grammar allows the best biased token, nothing
// is masked.
void constrain_logits(const DecodeConstraints& constraints, std::span<float> logits, bool greedy);

// The adjusted copy of the logits a greedy pick or a verifier sees:
// penalties, then the constraints (greedy when temp <= 0); none when
// nothing changes them.
std::optional<std::vector<float>> penalize_and_mask(const Sampler& s, std::span<const float> logits);

// The message of a step whose logit biases and grammar refuse every token
// the row would otherwise give.
inline constexpr std::string_view kNoAllowedToken =
    "the logit biases and the grammar allow no token here (a bias bans every likely token, or the grammar asks "
    "for text that no token can write)";

// The next token. Fails with kNoAllowedToken when the constraints leave no
// token of a row that has one without them; otherwise with "the forward
// pass produced NaN or infinite logits" when the greedy best is not finite
// or no candidate survives.
Result<std::uint32_t> sample(Sampler& s, std::span<const float> logits);
// The same, given the summary the pass that wrote the row made of it (null:
// none), in place of the sampler's own first pass over the row where the
// draw reads the row as it is (no penalties apply, no constraints are
// attached). A summary whose samples do not fit the row is not used.
Result<std::uint32_t> sample(Sampler& s, std::span<const float> logits, const RowSummary* summary);

// Greedy: host_argmax. Otherwise sample, falling back to host_argmax of the
// raw logits when it fails.
std::uint32_t sample_or_argmax(bool greedy, Sampler& s, std::span<const float> logits);

// Records a produced token: the constraints advance, the exempt span is
// tracked and the token joins the history outside a span.
void finish_token(Sampler& s, std::uint32_t token);

// The error of a row that yields no token.
Error bad_logits_error();
// The error of a row whose constraints refuse every token (kNoAllowedToken).
Error no_allowed_token_error();

}  // namespace torvex
