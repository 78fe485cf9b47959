// The zuzuzur1 forward pass: the prompt driver, the token forward over every
// layer, the attention stage with its key selection, the CPU attention and the
// mixture-of-experts block. The forward operations report no errors: the
// configuration and the tensor shapes were checked at load, and callers keep
// token ids below the vocabulary size and sequences below the context length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "family_ops/routing.hpp"
#include "families/kolibri/kolibri.hpp"

namespace torvex {

// Absent: the token sees every key of the layer's range; else the ascending
// positions it sees.
using KeyList = std::optional<std::vector<std::uint32_t>>;

// Runs the tokens through the model in chunks (1024, 1 while dumping or
// tracing, TORVEX_DS_CHUNK overrides) and the last one alone; its logits, or
// nothing for no tokens.
std::vector<float> kolibri_forward(KolibriModel& model, std::span<const std::uint32_t> ids);
// One pass of n tokens through every layer; the last token's logits when
// asked, else nothing.
std::vector<float> kolibri_forward_step(KolibriModel& model, std::span<const std::uint32_t> ids, bool want_logits);

// The key lists of one full layer for a run of tokens from `start`, with the
// run's query rows (after the head norm) and its candidate lists, which
// indexer layers replace. w is the indexer weight.
std::vector<KeyList> kolibri_select_keys(std::vector<KeyList>& candidates, std::span<const float> q,
                                         std::uint64_t start, std::uint64_t layer, const KolibriModel& model,
                                         float w);

// The router of one token: experts by logit + bias, highest first in the
// floats' total order, ties to the lower index; weight = sigmoid(logit).
std::vector<RoutedExpert> kolibri_route_experts(std::span<const float> logits, std::span<const float> bias,
                                                std::uint64_t k);

// The gated feed-forward of several rows through three matrices: the
// outputs, row after row.
std::vector<float> swiglu_ffn_rows(const Mat& gate, const Mat& up, const Mat& down,
                                   std::span<const std::span<const float>> rows);

// A debugging exit: the values to "{TORVEX_DS_DUMP}/{name}-{layer}.f32" (or
// "{name}.f32" for a negative layer) and, in trace mode, a TRACE line on
// standard error. Does nothing with neither.
void kolibri_dump_tensor(const KolibriModel& model, std::string_view name, std::int32_t layer,
                         std::span<const float> values);

}  // namespace torvex
