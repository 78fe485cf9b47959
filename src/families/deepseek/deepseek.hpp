// The loaded deepseek41 model and the one sequence it works on.
//
//   DeepseekModel m = TRY(deepseek_load_model(file));
//   std::vector<float> logits = TRY(deepseek_forward(m, prompt_ids));   // forward.hpp
//   deepseek_new_sequence(m);                                           // start again
//
// The model is the sequence: every forward call appends its tokens. One
// thread uses a model at a time; its forward calls run their parallel parts
// on the process-wide pool.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "families/deepseek/hparams.hpp"
#include "family_ops/hyper_connection.hpp"
#include "family_ops/rope_yarn.hpp"
#include "family_ops/switches.hpp"
#include "gguf/reader.hpp"
#include "mat/experts.hpp"
#include "mat/mat.hpp"
#include "mat/q8_lanes.hpp"

namespace torvex {

struct DeepseekLayer {
  std::vector<float> attn_norm, attn_sinks, attn_q_a_norm, attn_kv_a_norm;
  Mat attn_q_a, attn_q_b, attn_kv;
  Mat attn_output_a;  // n_groups equal row blocks
  Mat attn_output_b;
  std::optional<Mat> attn_compressor_kv, attn_compressor_gate;  // key/value source layers (gate: code 2)
  std::vector<float> attn_compressor_norm;
  std::optional<Mat> engram_kv;  // n-gram memory layers
  std::vector<float> engram_gate;
  HcBlock hc_attn, hc_ffn;
  std::vector<float> ffn_norm;
  Mat ffn_gate_inp;
  std::vector<float> exp_probs_b;
  Mat ffn_gate_exps, ffn_up_exps, ffn_down_exps;
  Mat ffn_gate_shexp, ffn_up_shexp, ffn_down_shexp;
  RopeYarn rope;
};

// The attention rows one layer keeps of the sequence (head_dim values each).
struct DeepseekLayerKv {
  std::vector<std::vector<float>> raw;         // per position: the normalised, rotated key/value row
  std::vector<std::vector<float>> compressed;  // per complete group (compressor layers)
  std::vector<std::vector<float>> pending_kv, pending_gate;  // the unfinished group
};

// The f16 mirror of the attention rows on one device: every row `stride`
// values (key/value and compressed rows: head_dim values, then zeros; a
// layer's sink row: kv_width zeros, then its n_head sinks), and per layer
// the rows of its raw rows (-1: left out at the last rebuild) and of its
// compressed rows. The device's copy is current up to synced_rows.
struct DeepseekState {
  std::vector<std::uint16_t> rows;
  std::vector<std::uint32_t> sink_row_ids;
  std::vector<std::vector<std::int32_t>> window_row_ids, comp_row_ids;
  std::uint64_t stride = 0, kv_width = 0;
  std::uint64_t synced_rows = 0;
};
// The rows queries at positions p .. p + n - 1 see: per token the sink,
// the window's raw rows and the complete compressed groups, padded with 0
// to the longest list.
struct VisibleRows {
  std::vector<std::int32_t> ids;
  std::uint64_t width = 0;
  std::vector<std::uint32_t> counts;
};

// Microseconds per stage, added up until the profile line reads them.
struct DeepseekProfile {
  std::atomic<std::uint64_t> route{0}, experts{0}, shexp{0}, attn{0}, hc{0}, engram{0}, head{0};
};

struct DeepseekModel {
  DeepseekHparams hparams;
  std::vector<DeepseekLayer> layers;
  Mat token_embd;
  std::vector<float> output_norm;
  Mat output;
  std::optional<Mat> per_layer_token_embd;
  std::vector<DeepseekLayerKv> layer_kv;
  // One mirror per attention device (none without a context, with
  // TORVEX_DS_CPU_ATTN, a kv_width above 512 or heads not a multiple of 4);
  // layer_state names each layer's.
  std::vector<std::unique_ptr<DeepseekState>> states;
  std::vector<std::uint64_t> layer_state;
  std::vector<std::uint32_t> history;
  bool trace = false;
  // TORVEX_DS_DUMP / _PROF as the current forward step reads them, once at
  // its start.
  FamilySwitches switches;
  float cpu_share = 0.5f;
  // The user's fixed expert split (TORVEX_DS_CPU_SHARE, TORVEX_FIXED_EXPERTS),
  // read at the first expert layer the model runs and kept.
  std::optional<ExpertSplit> expert_split;
  std::unique_ptr<DeepseekProfile> profile = std::make_unique<DeepseekProfile>();
  // Per layer, attn_output_a's row blocks in lanes for the one-token step
  // (made at its first step; none for a layer whose blocks do not all take
  // that form).
  std::vector<std::vector<Q8Lanes>> out_a_lanes;
  // Per layer, the attention and FFN sites' mixing matrices in lanes for
  // the one-token step (made at its first step; none where a matrix does
  // not take that form).
  std::vector<std::array<std::optional<Q8Lanes>, 2>> hc_lanes;
};

// Reads the configuration, checks every tensor's shape against it (the
// forward pass reads no value past what the configuration promises) and
// loads the layers in the order the matrix layer places them. Errors: the
// configuration's, "missing tensor {}", "tensor {} has shape {}, expected
// {}", and "{key} entry {}: rows {} .. {} lie past the {} rows of
// per_layer_token_embd.weight".
Result<DeepseekModel> deepseek_load_model(const GgufFile& file);

// Empties the sequence: every layer's rows, the device mirrors and the history.
void deepseek_new_sequence(DeepseekModel& model);
// Rebuilds every device mirror from the master rows (the sinks, the
// compressed rows of this device's key sources, the newest window of raw
// rows); the next device call sends the whole store.
void deepseek_reset_state(DeepseekModel& model);
// True when a mirror holds more rows than twice what queries can still see
// plus 4096: time to rebuild it.
bool deepseek_state_needs_rebuild(const DeepseekModel& model);
// Appends one row (f16, zero-padded to the stride); its id.
std::uint32_t state_push_row(DeepseekState& state, std::span<const float> values);
// What the queries at p .. p + n - 1 of a layer see in its mirror; none
// when the layer has no mirror.
std::optional<VisibleRows> deepseek_visible_rows(const DeepseekModel& model, std::size_t layer, std::uint64_t p,
                                                 std::size_t n);

// Keeps the first n positions (n below the history's length) when no
// compressor group straddles the cut; false, with nothing changed, otherwise.
bool deepseek_keep_positions(DeepseekModel& model, std::size_t n);

}  // namespace torvex
