// Tiny, well-formed model files of the main architecture for tests: random
// weights of small magnitude (activations stay finite), a choice of
// encodings, dense or mixture-of-experts feed-forward blocks, attention-only
// or hybrid stacks, an optional shared expert, ".scale" companions, a
// rotated variant, split files and a small byte-level BPE vocabulary with
// the chat special tokens.
//
//   fixture::TempDir dir;
//   fixture::TinyModelOptions o;
//   o.arch = "qwen35moe";
//   o.n_expert = 4;
//   o.matrix_type = QuantType::Q8_0;
//   std::string path = fixture::write_tiny_model(dir, o);
//   GgufFile file = open_model_gguf(path).value();
//
// Tensor dimensions are written row length first. The same options and seed
// always give the same underlying weights: the rotated variant stores every
// rotated row as R·row (R the rotation of its width), so that products with
// rotated inputs equal the products of the plain variant.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quant/quant_type.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::fixture {

struct TinyModelOptions {
  // One of qwen3, qwen3moe, qwen3next, qwen35, qwen35moe, qwen4exp, flint,
  // sensenova_loop. qwen3, qwen3moe and flint name the feed-forward norm
  // "ffn_norm.weight", the others "post_attention_norm.weight".
  std::string arch = "qwen35";
  std::uint32_t n_layer = 4;
  // Hybrid: delta-net layers with one attention layer every
  // full_attention_interval layers (layers interval-1, 2*interval-1, ...).
  // Otherwise every layer attends.
  bool hybrid = true;
  std::uint32_t full_attention_interval = 4;

  std::uint32_t n_embd = 64;
  std::uint32_t n_head = 4;
  std::uint32_t n_head_kv = 2;
  std::uint32_t head_dim = 16;
  std::uint32_t n_ff = 128;  // dense feed-forward width
  float rope_base = 10000.0f;
  // Multi-section rotary ("rope.dimension_sections") when not empty: four
  // pair counts, one per position component.
  std::vector<std::uint32_t> mrope_sections;
  // Rotary dimensions of a head ("rope.dimension_count"); 0: head_dim.
  std::uint32_t n_rot = 0;
  // When not empty, one flag per layer: which layers rotate
  // ("attention.rope_pattern").
  std::vector<bool> rope_layers;
  // When not empty, one flag per layer: which layers attend over the last
  // `sliding_window` positions only ("attention.sliding_window_pattern").
  std::vector<bool> swa_layers;
  std::uint32_t sliding_window = 0;
  // Attention sinks: an "attn_sinks.weight" of n_head values per attention
  // layer (read when layer 0 attends).
  bool attn_sinks = false;
  float eps = 1e-6f;

  // Mixture of experts when n_expert is not 0; the first n_dense layers
  // keep a dense block.
  std::uint32_t n_expert = 0;
  std::uint32_t n_expert_used = 2;
  std::uint32_t n_ff_exp = 32;
  std::uint32_t n_dense = 0;
  bool shared_expert = false;
  std::uint32_t n_ff_shexp = 32;

  // Delta-net sizes.
  std::uint32_t ssm_d_inner = 64;
  std::uint32_t ssm_d_state = 16;
  std::uint32_t ssm_n_group = 2;
  std::uint32_t ssm_dt_rank = 4;
  std::uint32_t ssm_conv = 4;

  // Encoding of every weight matrix (token embedding and output included).
  // A matrix whose row length is not a whole number of the encoding's blocks
  // falls back to Q8_0 when its rows split into blocks of 32, else to F32.
  // Norms, biases, the router, the convolution taps and ssm_a stay F32.
  // Encodings encode_rows cannot write (every other integer one) get random
  // valid blocks (random_blocks) instead of the random values' encoding.
  QuantType matrix_type = QuantType::F32;
  // Every matrix gets a one-element F32 "{stem}.scale" companion of this
  // value; its stored values are divided by it, so the effective weights
  // stay those of the plain variant.
  bool scale_companion = false;
  float companion_scale = 0.5f;
  // An MTP (next-n) block after the main layers: one attention layer with
  // "nextn.eh_proj", "nextn.enorm", "nextn.hnorm" and
  // "nextn.shared_head_norm" (plain-stream models); on a mixture-of-experts
  // model its feed-forward block has routed experts (and the shared expert)
  // like the main layers'.
  bool mtp_head = false;
  // Without output.weight (the embedding table serves as output).
  bool tied_output = false;

  // A rotated file: a dense model rotates its rotatable matrices and stores
  // token_embd.weight rotated; a mixture-of-experts model rotates its routed
  // expert tensors. Explicit random signs, block hadamard_block.
  bool hadamard = false;
  std::uint32_t hadamard_block = 16;
  // A dense rotated hybrid whose value heads are grouped: each ssm_out row
  // is stored for the scan output permuted head by head, then rotated.
  bool hadamard_grouped = false;

  // Number of files; 3 writes a split model "{name}-0000i-of-00003.gguf".
  std::uint32_t shards = 1;

  std::uint32_t seed = 1;
  float weight_range = 0.05f;  // matrices uniform in [-range, range]

  // With the byte-level BPE vocabulary and the chat special tokens.
  bool vocabulary = true;
  // Rows of the embedding and output tables; 0: the vocabulary's size. A
  // larger value (benchmark models of real table sizes) pads the vocabulary
  // with unused tokens up to it; a smaller one needs vocabulary off.
  std::uint32_t n_vocab = 0;
  // The output rows of the control tokens ("<|...|>", the end of a turn
  // among them) are zero: their logit is 0 where the others spread around
  // it, so greedy decoding never ends a reply on its own.
  bool silent_control_tokens = false;

  // Hyper-connection streams when hc_n is not 0: every layer mixes through
  // "blk.{i}.hc_attn_" and "blk.{i}.hc_ffn_" norm/down/up tensors (low rank
  // hc_rank; "inject" too when hc_inject) and runs experts (n_expert must be
  // set); the head mixes through "output_hc_". No attn_norm tensors.
  std::uint32_t hc_n = 0;
  std::uint32_t hc_rank = 8;
  bool hc_inject = true;

  // mHC streams when mhc_streams is not 0: "mhc.layer_kinds" holds
  // mhc_kinds (one code per layer: 1 enter, 2 leave, 3 both, 4 inside, 0
  // plain); every layer with a code gets "mhc_attn"/"mhc_ffn" weights and
  // biases of 2S + S^2 logits, or 2S without mhc_residual_mix.
  std::uint32_t mhc_streams = 0;
  std::vector<std::uint8_t> mhc_kinds;
  bool mhc_residual_mix = true;

  // Shared blocks: with loop_end > loop_start, layers from loop_end on have
  // no tensors of their own and reuse the blocks of [loop_start, loop_end).
  std::uint32_t loop_start = 0;
  std::uint32_t loop_end = 0;

  // A block-sparse key indexer on every attention layer when idx_top_k is
  // not 0: "indexer.{q,k}_proj" and their norms, idx_n_head query heads of
  // idx_head_dim values, idx_top_k positions (idx_top_k / 4 blocks of 4)
  // kept per query.
  std::uint32_t idx_top_k = 0;
  std::uint32_t idx_n_head = 4;
  std::uint32_t idx_head_dim = 128;

  // A per-layer-embedding table when n_embd_ple is not 0 (n_embd must be
  // 2 x heads x n_embd_ple): ple_rows_per_head rows per hash head, end token
  // ple_eos_token; the PLE block on the layers in ple_layers (hc_n models).
  std::uint32_t n_embd_ple = 0;
  std::uint32_t ple_rows_per_head = 5;
  std::uint32_t ple_eos_token = 2;
  std::vector<std::uint32_t> ple_layers;
};

// The vocabulary: the 256 byte tokens in the byte-level unicode mapping,
// a few merged tokens, then the special tokens.
inline constexpr std::string_view kTinySpecialTokens[] = {
    "<|endoftext|>", "<|im_start|>", "<|im_end|>",    "<think>",        "</think>",         "<tool_call>",
    "</tool_call>",  "<tool_response>", "</tool_response>", "<|vision_start|>", "<|image_pad|>", "<|vision_end|>",
};
std::vector<std::string> tiny_vocab_tokens();
// The vocabulary's merges, in rank order.
std::vector<std::string> tiny_vocab_merges();
// Number of tokens of the vocabulary (rows of token_embd.weight).
std::uint32_t tiny_vocab_size();
// The id of a token of the vocabulary (throws when absent).
std::uint32_t tiny_token_id(std::string_view token);

// Adds the "tokenizer.ggml.*" keys and a chat template. n_tokens above the
// vocabulary's size appends unused tokens "[UNUSED_{id}]" up to that count.
void add_tiny_vocabulary(GgufBuilder& b, std::uint32_t n_tokens = 0);

// The whole model as one builder (metadata first, then tensors in writing
// order). Throws std::invalid_argument for options that do not fit together.
GgufBuilder tiny_model_builder(const TinyModelOptions& o);

// A dense (qwen3) or hybrid (qwen35, attention every second layer) model of
// Q8_0 matrices with rows of whole 256-value blocks and heads of 64, no
// vocabulary: the decode step's region and its attention tasks on either road.
TinyModelOptions q8_step_options(bool hybrid);

// Writes the model into dir as "{name}.gguf", or as a split model when
// shards > 1, and returns the path to open (the first part).
std::string write_tiny_model(const TempDir& dir, const TinyModelOptions& o, std::string_view name = "tiny");

// An EAGLE3 draft-head companion as the EAGLE3 converter writes it (F32
// matrices): one attention layer over (embedding, hidden) pairs of width
// 2 x n_embd, the projection "fc.weight" of three target rows, its own
// output over draft_vocab tokens and the "d2t" table mapping draft token i
// to target token 2i.
struct TinyEagle3Options {
  std::uint32_t n_embd = 64;
  std::uint32_t n_head = 4;
  std::uint32_t n_head_kv = 2;
  std::uint32_t head_dim = 64;
  std::uint32_t n_ff = 96;
  std::uint32_t draft_vocab = 48;
  std::vector<std::uint32_t> target_layers{0, 1, 2};
  bool norm_before_residual = false;
  std::uint32_t seed = 5;
  float weight_range = 0.08f;
};
std::string write_tiny_eagle3(const TempDir& dir, const TinyEagle3Options& o, std::string_view name = "eagle3");

// A DFlash drafter companion as the DFlash converter writes it (F32
// matrices, architecture "dflash"): n_layer layers of attention and
// feed-forward over the target's width, the projection "dflash.fc.weight"
// of the rows after the target layers, its norms, a block size and a mask
// token.
struct TinyDflashOptions {
  std::uint32_t n_embd = 64;
  std::uint32_t n_layer = 1;
  std::uint32_t n_head = 4;
  std::uint32_t n_head_kv = 2;
  std::uint32_t head_dim = 64;
  std::uint32_t n_ff = 96;
  std::uint32_t block_size = 4;
  std::uint32_t mask_token = 3;
  float embedding_scale = 1.0f;
  // Written when not 0, with the convolution tensors when the group size
  // divides n_embd.
  std::uint32_t conv_kernel_size = 0;
  std::uint32_t conv_group_size = 0;
  // A candidate selector when not 0: its projection and two Q8_0 codebooks
  // of `selector_vocab` rows.
  std::uint32_t selector_rank = 0;
  std::uint32_t selector_top_k = 0;
  std::uint32_t selector_vocab = 96;
  float output_multiplier = 1.0f;
  std::vector<std::int32_t> target_layers{0, 2};
  std::uint32_t seed = 9;
  float weight_range = 0.08f;
  // Encoding of the drafter's matrices (F32, F16, BF16, Q8_0, Q4_0 or Q4_K).
  QuantType matrix_type = QuantType::F32;
};
std::string write_tiny_dflash(const TempDir& dir, const TinyDflashOptions& o, std::string_view name = "dflash");

// Rows of `ne0` values (values.size() a multiple of ne0) in an encoding:
// F32, F16, BF16, Q8_0, Q4_0 or Q4_K. Throws for other encodings.
std::vector<std::uint8_t> encode_rows(QuantType type, std::span<const float> values, std::uint64_t ne0);

// Random valid blocks of an integer encoding (codes 4..36 but the trellis
// ones) for `values` values (a whole number of blocks): random bytes whose
// scale fields are then set so that the largest weight of each block is
// about `range` (finite scales; MXFP4 exponents near 128 + log2(range / 12)).
// No quantiser is needed, so every integer encoding can be written.
std::vector<std::uint8_t> random_blocks(QuantType type, std::uint64_t values, float range, std::mt19937& rng);
// Whether encode_rows can encode the type (else the builder writes random blocks).
bool encodable(QuantType type);

// The encoding a matrix of row length ne0 gets when `wanted` is asked for.
QuantType tiny_matrix_type(QuantType wanted, std::uint64_t ne0);

}  // namespace torvex::fixture
