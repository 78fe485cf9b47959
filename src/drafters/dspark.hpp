// The DSpark drafter: a small non-causal transformer over a block of the last
// token and mask positions that attends to a context built from the target
// model's hidden states, followed by a gated recurrent head (the Markov head)
// that picks the proposals one by one through the target's output head.
//
// The drafter knows the sequence only through its context: per target
// position, one key and one value row per layer and one Markov-context row,
// made from the four feature rows the engine hands over. Rollback only
// shortens those arrays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "gguf/reader.hpp"
#include "mat/mat.hpp"

namespace torvex {

struct DSparkLayer {
  std::vector<float> ctx_norm;         // n_embd
  std::vector<float> attn_k_ctx_norm;  // head_dim
  std::vector<float> attn_norm;        // n_embd
  std::vector<float> ffn_norm;         // n_embd
  std::vector<float> attn_q_norm;      // head_dim
  std::vector<float> attn_k_norm;      // head_dim
  Mat attn_k_ctx, attn_v_ctx;          // kv_dim over n_embd
  Mat attn_q;                          // q_dim over n_embd
  Mat attn_k, attn_v;                  // kv_dim over n_embd
  Mat attn_output;                     // n_embd over q_dim
  Mat ffn_gate, ffn_up;                // n_ff over n_embd
  Mat ffn_down;                        // n_embd over n_ff
  bool sliding = false;
};

// The device copy of the vocabulary head on the first device of the hybrid
// GPU context.
struct MarkovDeviceCopy {
  DeviceMatrix w2;
  GpuBuffer bias;
};

struct VocabLogits {
  Mat markov_w2;                      // one row per vocabulary entry, R inputs
  std::vector<float> markov_w2_bias;  // one value per row
  // Once-initialised: empty until the first attempt; afterwards holds the
  // attempt's outcome (a copy, or none for good).
  std::optional<std::optional<MarkovDeviceCopy>> device;
};

struct HiddenOut {
  Mat dspark_hidden_out;                      // n_embd over R
  std::vector<float> dspark_hidden_out_bias;  // n_embd
};

using MarkovHead = std::variant<VocabLogits, HiddenOut>;

struct DSparkDrafter {
  std::uint64_t n_layer = 0;
  std::uint64_t n_embd = 0;
  std::uint64_t n_ff = 0;
  std::uint64_t n_head = 0;
  std::uint64_t n_head_kv = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t rank = 0;
  std::uint64_t block_size = 8;
  std::uint64_t sliding_window = 1024;
  // As stored in the file; never read by the drafter's computations (the
  // engine decides which target states become features).
  std::vector<std::uint64_t> target_layers;
  float eps = 0.000001f;
  float rope_base = 1000000.0f;

  std::vector<float> fuse;  // (n_layer + 1) x 4 mixing logits
  std::vector<float> markov_ctx_norm;
  std::optional<std::vector<float>> token_embd_norm;
  std::vector<float> mask_embd;  // one or more rows of n_embd
  std::vector<float> output_norm;
  Mat markov_w1;  // one row of R values per token id
  Mat joint_proj;  // 3R over 2R + 2 n_embd
  std::vector<float> joint_proj_bias;
  MarkovHead markov_head;
  std::vector<DSparkLayer> layers;

  // The host matrices borrow the mapping: the file stays open with the drafter.
  std::unique_ptr<GgufFile> file;

  // Context: entry t of every array belongs to target position t.
  std::vector<std::vector<float>> ctx_k;  // per layer, ctx_len x kv_dim (normed, rotated)
  std::vector<std::vector<float>> ctx_v;  // per layer, ctx_len x kv_dim
  std::vector<float> markov_ctx;          // ctx_len x n_embd
  std::uint64_t ctx_len = 0;

  std::uint64_t q_dim() const { return n_head * head_dim; }
  std::uint64_t kv_dim() const { return n_head_kv * head_dim; }
  std::uint64_t group() const { return n_head / n_head_kv; }
};

// The target model's device state as the vocabulary head's device path uses
// it: the engine sizes its batch workspace and lends its buffers.
struct DSparkDeviceBuffers {
  GpuBuffer batch_input;     // at least n rows of n_embd floats
  GpuBuffer logits;          // n rows of the output matrix's row count
  GpuBuffer scratch_input;   // R floats
  GpuBuffer scratch_logits;  // the vocabulary head's entries
  GpuBuffer result;          // one 4-byte word
};
using DSparkEnsureWorkspace = std::function<Result<DSparkDeviceBuffers>(Backend& backend, std::uint64_t n_rows)>;

// What a drafting call needs of the target model.
struct DSparkTarget {
  std::uint64_t n_embd = 0;
  std::uint64_t vocab = 0;     // the vocabulary size
  const Mat* output = nullptr; // the output head (rows >= vocab)
  // The raw embedding row of a token (times the table's scale when not 1).
  std::function<Result<void>(std::uint32_t token, std::span<float> row)> embed_token;
  // The same, RMS-normalised with the target's own token-embedding norm.
  std::function<Result<void>(std::uint32_t token, std::span<float> row)> embed_token_normed;
  // The argmax of the output head over the vocabulary for a normalised row.
  std::function<std::uint32_t(std::span<const float> hidden)> head_argmax;
  // Set when the target holds a device state (none on the host engine).
  DSparkEnsureWorkspace ensure_batch_workspace;
};

// The layer runs whose hidden rows are feature blocks 0, 1 and 2; block 3
// holds the target's output-normed rows. The engine fixes them: the file's
// target_layers are not read.
inline constexpr std::uint64_t kDSparkCaptureRuns[3] = {5, 23, 41};

// What an engine says at load when its target has `runs` layer runs, too few
// for some capture point (those feature blocks stay zero); nothing when every
// capture point exists.
std::optional<std::string> dspark_capture_note(const DSparkDrafter& d, std::uint64_t runs);

// Opens and checks a DSpark draft file. Beyond the file's own rules, every
// dimension must be non-zero, n_head a multiple of n_head_kv, and every matrix
// and vector of the width the computations read ("dspark: {tensor} ...",
// "dspark: {key} ...").
Result<DSparkDrafter> load_dspark_draft(const std::string& path);

// Checks the drafter against the target it is to serve: the same hidden width
// and a Markov token row for every vocabulary entry.
Result<void> dspark_check_target(const DSparkDrafter& d, std::uint64_t target_n_embd, std::uint64_t target_vocab);

// The fused, RMS-normalised rows of n positions from a feature array of four
// blocks of `rows` x n_embd values; `index` picks the mixing row (a layer,
// or n_layer for the Markov context).
std::vector<float> dspark_fuse_features(const DSparkDrafter& d, std::uint64_t n, std::uint64_t rows,
                                        std::span<const float> features, std::uint64_t index,
                                        std::span<const float> norm_weight);

// Appends the context entries of positions p .. p + n - 1 (the first n rows of
// each feature block). n = 0 does nothing. A feature array of another size
// than rows x n_embd x 4, or n > rows, stops the process. An append past the
// held context (p > ctx_len) would leave a gap: it is refused and the context
// stays as it was ("dspark: features for position {} leave a gap after {}
// context positions").
Result<void> dspark_append_target_features(DSparkDrafter& d, std::uint64_t p, std::uint64_t n, std::uint64_t rows,
                                           std::span<const float> features);

// Cuts the context back to k positions when it holds more.
void dspark_truncate(DSparkDrafter& d, std::uint64_t k);

// One Markov step: updates `state` (R values) from the joint input (whose
// first R values are overwritten with the state and the next R with the
// token's Markov row) and writes the R output values.
void markov_step(const DSparkDrafter& d, std::uint32_t token, std::span<float> state, std::span<float> joint,
                 std::span<float> values);

// Attempts the device copy of the vocabulary head once per drafter; later
// calls return the first outcome. True when the copy exists.
bool markov_gpu_upload(DSparkDrafter& d, const DSparkTarget& target);

// Proposes up to min(want, block_size - 1) tokens after last_token at
// position p. Empty for p = 0, a context behind p, a token without a Markov
// row or an embedding the target refuses. Never fails; device errors fall
// back to the CPU. With `scores`, each proposal's candidate scores are kept
// for checks (the target head's values of the slot's row, or the vocabulary
// head's sums), and every slot is scored on the CPU.
std::vector<std::uint32_t> dspark_draft(DSparkDrafter& d, const DSparkTarget& target, std::uint32_t last_token,
                                        std::uint64_t p, std::uint64_t want,
                                        std::vector<std::vector<float>>* scores = nullptr);

// The block after the final norm (block_size rows of n_embd), as the Markov
// head reads it; exposed for checks. Empty under the same guards as
// dspark_draft.
std::vector<float> dspark_block_out(const DSparkDrafter& d, const DSparkTarget& target, std::uint32_t last_token,
                                    std::uint64_t p);

}  // namespace torvex
