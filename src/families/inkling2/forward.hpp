// The inkling2 host forward: routing and the experts, one layer over a run
// of tokens, the looped stack with its loop messages, the output head, and
// the prefill driver in chunks.
//
//   std::vector<float> logits = TRY(inkling2_host_forward(model, items, true));
//   logits = TRY(inkling2_prefill_items(model, items));   // chunked, last position's logits
//
// The forward is the entry the speculative steps build on: a run of items
// gives the logits of every position on request (inkling2_forward_run) and
// the final hidden vectors of chosen layer runs, and the model keeps
// a mark of its state (inkling2_mark / inkling2_rollback) so a rejected
// draft can be rolled back and replayed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "families/inkling2/inkling2.hpp"
#include "family_chat/prompt_inputs.hpp"
#include "mat/mat.hpp"

namespace torvex {

struct RoutedChoice {
  std::uint64_t expert = 0;
  float weight = 0.0f;
};

// One chosen expert ready to run.
struct Inkling2ExpertRoute {
  Mat gate_up;  // 2F rows of E
  Mat down;     // E rows of F
  float weight = 0.0f;  // routing weight, the expert's down scale multiplied in
  float gate_up_scale = 1.0f;
};
struct Inkling2DeviceRoute {
  Mat gate_up;
  std::uint64_t expert = 0;
  float weight = 0.0f;
};
struct Inkling2Routing {
  std::vector<Inkling2DeviceRoute> device_routes;
  std::vector<Inkling2ExpertRoute> host_routes;
};

// Sigmoid scores, the best n_expert_used by score + bias (ties to the lower
// index), weights from the plain scores normalised over the chosen ones.
std::vector<RoutedChoice> inkling2_router_topk(const Inkling2Layer& layer, std::span<const float> x,
                                               const Inkling2Model& model);
// The routing of one token between the device side and the host.
Inkling2Routing inkling2_route_experts(Inkling2Model& model, std::uint64_t l, std::span<const float> x);
std::vector<Inkling2ExpertRoute> inkling2_locate_experts(const Inkling2Layer& layer, std::uint64_t n_expert,
                                                         std::span<const Inkling2DeviceRoute> routes);
// The weighted sum of the experts' outputs on x (E values).
std::vector<float> inkling2_cpu_experts(std::span<const Inkling2ExpertRoute> routes, std::span<const float> x,
                                        const Inkling2Model& model);
// The expert outputs of a run of rows, grouped by expert.
std::vector<std::vector<float>> inkling2_cpu_experts_batch(Inkling2Model& model, std::uint64_t l,
                                                           std::span<const std::vector<float>> rows);

// The pieces of the forward the one-token step (step.hpp) shares.
// The router's sigmoid gate of expert e for input x.
float inkling2_router_score(const Inkling2Layer& layer, std::span<const float> x, std::size_t e);
// The chosen experts of a router's gates (as inkling2_router_topk).
std::vector<RoutedChoice> inkling2_topk_of_scores(const Inkling2Layer& layer, const std::vector<float>& score,
                                                  const Inkling2Model& model);
// The routing of one token from its router's gates (inkling2_route_experts
// after the gates; t0 the routing's start, for the timer).
Inkling2Routing inkling2_route_scores(Inkling2Model& model, std::uint64_t l, const std::vector<float>& score,
                                      std::chrono::steady_clock::time_point t0);
// rms_eps(src) into E values, times the weight over its leading values.
std::vector<float> inkling2_normed(std::span<const float> src, std::span<const float> weight, float eps, std::size_t E);
// x scaled down to norm c at most.
void inkling2_clip(std::span<float> x, float c);
// One token's rows at `position` as the attention reads them, in place:
// the query clipped per head, the key clipped and the value normalised per
// head, the relative coefficients clipped, and on full layers the query and
// coefficients scaled by the position's log factor.
void inkling2_attention_rows(const Inkling2Hparams& hp, const Inkling2Layer& ly, std::uint64_t position,
                             std::span<float> q, std::span<float> k, std::span<float> v, std::span<float> c);

// One layer (physical `layer`, cache of run `run`) over T tokens: the new
// hidden vectors; the block lists grow at a block boundary. `messages` is
// empty or one 4E vector per token.
std::vector<std::vector<float>> inkling2_forward_layers_cpu(Inkling2Model& model, std::uint64_t run,
                                                            std::uint64_t layer,
                                                            std::vector<std::vector<float>> hidden,
                                                            std::vector<std::vector<std::vector<float>>>& blocks,
                                                            std::span<const std::vector<float>> messages,
                                                            std::uint64_t p0);

// What one forward call hands back beyond the last position's logits.
struct Inkling2RunOutput {
  // With `all_logits`: the logits of every item, item after item; else
  // the last item's (or nothing without logits).
  std::vector<std::vector<float>> logits;
  // Per requested run index (in the order asked): the hidden vector each
  // item leaves that layer run with.
  std::vector<std::vector<std::vector<float>>> features;
  // With `want_normed`: every item's head input (the output mix after the
  // output norm), n_embd values each.
  std::vector<std::vector<float>> normed;
};
struct Inkling2RunRequest {
  bool want_logits = true;
  bool all_logits = false;
  std::span<const std::uint64_t> feature_runs;  // layer-run indices whose outputs to keep
  bool want_normed = false;
};
// The whole model on the CPU over a run of items at the current position.
// Errors: "context is limited to {} tokens", "embedding width mismatch",
// "token {} is outside the vocabulary" (all before any layer runs).
Result<Inkling2RunOutput> inkling2_forward_run(Inkling2Model& model, std::span<const Inkling2Input> items,
                                               const Inkling2RunRequest& request);
// The last item's logits (min(n_vocab, rows of output) values), or nothing
// without want_logits.
Result<std::vector<float>> inkling2_host_forward(Inkling2Model& model, std::span<const Inkling2Input> items,
                                                 bool want_logits);

// The host prefill's chunk: 1 while dumping or tracing, else TORVEX_DS_CHUNK
// (0 taken as 1), else 512.
std::size_t inkling2_host_chunk(const Inkling2Model& model);
// The items in chunks (TORVEX_DS_CHUNK, default 512; 1 while dumping or
// tracing); the last position's logits.
Result<std::vector<float>> inkling2_prefill_items(Inkling2Model& model, std::span<const Inkling2Input> items);
// Plain ids, the same way.
Result<std::vector<float>> inkling2_prefill(Inkling2Model& model, std::span<const std::uint32_t> ids);
// One token: its logits.
Result<std::vector<float>> inkling2_decode_step(Inkling2Model& model, std::uint32_t token);
// The decode step's arg-max token (the first largest logit); on the device
// only the token comes back.
Result<std::uint32_t> inkling2_step_argmax(Inkling2Model& model, std::uint32_t token);

// A point of the sequence to roll back to: the position and every run's
// cached rows and convolution histories there.
struct Inkling2Mark {
  std::size_t position = 0;
  std::vector<std::uint64_t> rows;                   // per run: cached K/V rows
  std::vector<std::array<std::vector<float>, 4>> hist;  // per run: k, v, attn post, ffn post
};
// The host caches are made current first (a decode state in video memory
// moves its rows down); a mark taken when that fails is refused by
// inkling2_rollback.
Inkling2Mark inkling2_mark(Inkling2Model& model);
// Takes the sequence back to the mark (positions fed since are dropped, to
// be fed again); false, with nothing changed, when the position is below
// the mark's or a sliding layer has since dropped rows the mark held.
// The host caches are made current first, as for the mark.
bool inkling2_rollback(Inkling2Model& model, const Inkling2Mark& mark);

// With TORVEX_DS_PROF set (any value, also empty): on standard error
// "PROF pos {}, {} tokens: {:.1} ms ({timers}), expert cache hit {} miss {},
// expert ms cpu {:.2} copy {:.2}, chunk share {:.2}, CPU experts {} MB in {},
// copied up {} of the GPU's {}, admitted {}" for the call that began at
// `start`; the timers, the routing counts and the slice cache's counters go
// back to 0. Without it the figures keep adding up.
void inkling2_print_profile(Inkling2Model& model, std::uint64_t position, std::uint64_t tokens,
                            std::chrono::steady_clock::time_point start);

// With TORVEX_DS_DUMP a folder: the values to "{folder}/{name}-{layer}.f32";
// with the model's trace flag: the TRACE line on standard error.
void inkling2_dump_tensor(const Inkling2Model& model, std::string_view name, std::uint64_t layer,
                          std::span<const float> values);
// "TRACE {name}-{layer} [a b c ... x y z] sum=s": values in the shortest
// positional form, the f32 sum with six decimals.
std::string inkling2_trace_line(std::string_view name, std::uint64_t layer, std::span<const float> values);

}  // namespace torvex
