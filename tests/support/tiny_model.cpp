/*
 * Builds small GGUF model files filled with seeded random weights. An options struct is checked
 * first, then turned into metadata keys, then into tensors that are drawn as floats, optionally
 * rotated, optionally divided by a companion scale and finally encoded. One generator and one GGUF
 * builder live in the tensor writer, so the order of its calls decides both the file layout and
 * the values. The rotation has to be installed before the first matrix, and the list of rotated
 * weights can be collected only after the last. The result is written as one file or spread over
 * shards; two further functions write draft models with a generator and builder of their own.
 */
#include "support/tiny_model.hpp"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "base/half.hpp"
#include "config/hadamard.hpp"
#include "gguf/writer.hpp"
#include "quant/blocks.hpp"
#include "quant/dequant.hpp"

namespace torvex::fixture {

namespace {

// Emits one to three bytes and has no four-byte form, so `cp` must stay below 0x10000. Code point
// 0x120 takes the middle branch: 0xC0 | 4 and 0x80 | 0x20 give C4 A0.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The byte-level mapping: printable bytes stand for themselves, the others
// for 256, 257, ... in byte order.
std::vector<std::string> byte_tokens() {
  // The index is the byte value, so in the vocabulary byte b has token id b.
  std::vector<std::string> out(256);
  char32_t next = 256;
  for (unsigned b = 0; b < 256; ++b) {
    // The 68 bytes outside these ranges (0 to 32, 127 to 160 and 173) take code points 256 to 323.
    // The space, byte 32, is the 33rd of them and gets 288 = 0x120, the C4 A0 that the merges
    // spell out.
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    append_utf8(out[b], printable ? static_cast<char32_t>(b) : next++);
  }
  return out;
}

// "Ġ" is the space byte.
constexpr std::string_view kMerges[] = {"\xC4\xA0 t", "h e", "\xC4\xA0t he", "i n", "e r", "\xC4\xA0 a"};

// Joins the two halves of a merge into the token it produces, "h e" into "he". The find hits the
// separator because the space byte inside a merge is spelled C4 A0, never as a plain space. A
// merge without a separator would make erase throw.
std::string merged(std::string_view merge) {
  std::string out(merge);
  out.erase(out.find(' '), 1);
  return out;
}

// This one list decides three things: the name of the norm before the feed-forward block, whether
// the interval key is used, and whether attn_q gets twice the rows. An architecture not listed
// falls on the interval side of all three.
bool uses_ffn_norm_name(std::string_view arch) { return arch == "qwen3" || arch == "qwen3moe" || arch == "flint"; }
bool interval_rule(std::string_view arch) { return !uses_ffn_norm_name(arch); }
bool has_q_gate(std::string_view arch) { return interval_rule(arch); }

// Matches the stacked expert matrices only. The router (ffn_gate_inp) and the shared expert (names
// ending in _shexp) do not match and stay unrotated in a model with experts.
bool is_routed_expert(std::string_view name) {
  return name.ends_with(".ffn_gate_exps.weight") || name.ends_with(".ffn_up_exps.weight") ||
         name.ends_with(".ffn_down_exps.weight");
}

// The leading dot and the full ".weight" ending keep near names apart: "blk.0.attn_q_norm.weight"
// does not match attn_q. The token embedding is not accepted here; rotated() adds it for dense
// models.
bool is_rotatable(std::string_view name) {
  if (name == "output.weight") return true;
  if (!name.starts_with("blk.")) return false;
  for (std::string_view m : {"attn_q", "attn_k", "attn_v", "attn_qkv", "attn_gate", "attn_output", "ffn_gate",
                             "ffn_up", "ffn_down", "ssm_out"}) {
    if (name.ends_with(fmt::format(".{}.weight", m))) return true;
  }
  return false;
}

// Builds the tensors of one model in writing order.
class ModelWriter {
 public:
  // Keeps a reference to the options, so they must outlive the writer.
  explicit ModelWriter(const TinyModelOptions& o) : o_(o), rng_(o.seed) {}

  // The reference points into the writer. Metadata and tensors go to the same builder, so keys can
  // still be added after tensors have been written.
  GgufBuilder& builder() { return b_; }

  // A matrix of `rows` rows of `ne0` values (more dims for stacked experts).
  void matrix(const std::string& name, std::vector<std::uint64_t> dims) {
    // dims[0] is the row length and the product of the others the number of rows, so a stack of
    // experts is handled as one long run of rows.
    std::uint64_t count = 1;
    for (auto d : dims) count *= d;
    std::vector<float> values(count);
    std::uniform_real_distribution<float> dist(-o_.weight_range, o_.weight_range);
    // The floats are drawn for all types and before any special treatment. Silencing rows or
    // rotating them consumes no random numbers and so leaves the values of later tensors
    // unchanged.
    for (float& v : values) v = dist(rng_);
    // Zeroes the output rows of tokens starting with "<|", so their logits are 0 for any hidden
    // state. Row t starts at t * dims[0]; check_options has made sure that n_vocab covers the
    // whole tiny vocabulary, which keeps the fill in bounds.
    if (name == "output.weight" && o_.silent_control_tokens && o_.vocabulary) {
      const auto tokens = tiny_vocab_tokens();
      for (std::size_t t = 0; t < tokens.size(); ++t) {
        if (tokens[t].starts_with("<|"))
          std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(t * dims[0]), dims[0], 0.0f);
      }
    }
    // Rotation works on float rows, so it must come before encoding. The flag singles out ssm_out,
    // whose input may need the grouped treatment.
    if (rotated(name)) rotate_rows(values, dims[0], name.ends_with(".ssm_out.weight"));
    // Chosen per tensor from its row length, so one file can mix the wanted type with Q8_0 and
    // F32.
    const QuantType type = tiny_matrix_type(o_.matrix_type, dims[0]);
    // Encoded values are the drawn ones divided by the scale, and the companion tensor carries the
    // factor that restores them: with a scale of 2, a weight of 0.06 is stored as 0.03 beside a 2.
    if (o_.scale_companion) {
      for (float& v : values) v /= o_.companion_scale;
    }
    // Types without an encoder here get random blocks instead. Those take further numbers from the
    // same generator, so the values of later tensors depend on the type in use.
    b_.tensor(name, dims, *ggml_type_of(type),
              encodable(type) ? encode_rows(type, values, dims[0]) : random_blocks(type, count, o_.weight_range, rng_));
    if (o_.scale_companion) {
      const float s = o_.companion_scale;
      // Cuts the seven characters of ".weight", turning "blk.0.attn_q.weight" into
      // "blk.0.attn_q.scale"; matrix names must therefore end that way. The companion directly
      // follows its tensor, which the sharding code relies on.
      b_.f32_tensor(name.substr(0, name.size() - 7) + ".scale", {1}, std::span<const float>(&s, 1));
    }
  }

  // A vector (or small F32 table) with values centre ± spread.
  void vector(const std::string& name, std::vector<std::uint64_t> dims, float centre, float spread) {
    // Tensors written through here are F32 whatever matrix_type says, and get neither a rotation
    // nor a scale companion.
    std::uint64_t count = 1;
    for (auto d : dims) count *= d;
    std::vector<float> values(count);
    std::uniform_real_distribution<float> dist(-spread, spread);
    for (float& v : values) v = centre + dist(rng_);
    b_.f32_tensor(name, std::move(dims), values);
  }

  // Stores only the pointer: `h` must stay alive and unmoved until the last matrix is written. A
  // matrix written before this call is left unrotated.
  void set_rotation(const Hadamard* h, bool dense) {
    rotation_ = h;
    dense_ = dense;
  }

  // Used twice, to decide whether to rotate a matrix and later to list the rotated names in the
  // metadata, so the two cannot disagree. A dense model rotates its layers, output and embedding;
  // a model with experts only the routed expert matrices.
  bool rotated(std::string_view name) const {
    if (!rotation_) return false;
    if (dense_) return is_rotatable(name) || name == "token_embd.weight";
    return is_routed_expert(name);
  }

 private:
  // `grouped_input`: the rows of a delta layer's output projection, which
  // a grouped record permutes head by head before the rotation.
  void rotate_rows(std::vector<float>& values, std::uint64_t ne0, bool grouped_input) {
    // The value count is a product that includes ne0, so the steps end exactly at the last row.
    for (std::size_t at = 0; at < values.size(); at += ne0) {
      std::span<float> row(values.data() + at, ne0);
      // The grouped variant also needs the group count and the head count (ssm_dt_rank) and
      // changes the row itself. The plain one below hands back a new row that has to be copied
      // over the old.
      if (grouped_input && rotation_->grouped) {
        auto r = hadamard_rotate_in_place(*rotation_, row, o_.ssm_n_group, o_.ssm_dt_rank);
        if (!r) throw std::invalid_argument(r.error().full());
        continue;
      }
      auto r = hadamard_rotate(*rotation_, row);
      if (!r) throw std::invalid_argument(r.error().full());
      std::copy(r->begin(), r->end(), row.begin());
    }
  }

  // Not owned; also read while rows are rotated and encoded, not just at construction.
  const TinyModelOptions& o_;
  std::mt19937 rng_;
  GgufBuilder b_;
  // Null means that no matrix is rotated.
  const Hadamard* rotation_ = nullptr;
  bool dense_ = false;
};

// Runs before anything is built and throws on the first rule broken. Later code depends on these
// rules for its divisions and array sizes and does not check them again.
void check_options(const TinyModelOptions& o) {
  auto require = [](bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(fmt::format("tiny model: {}", what));
  };
  require(o.n_layer > 0, "no layers");
  // An n_vocab of 0 stands for the size of the tiny vocabulary. A larger one is padded with unused
  // tokens; a smaller one would cut off special tokens.
  require(o.n_vocab == 0 || !o.vocabulary || o.n_vocab >= tiny_vocab_size(), "n_vocab below the tiny vocabulary");
  require(o.n_head > 0 && o.n_head_kv > 0 && o.n_head % o.n_head_kv == 0, "heads");
  require(!o.hybrid || o.full_attention_interval > 0, "full_attention_interval 0");
  require(o.n_expert == 0 || (o.n_expert_used > 0 && o.n_expert_used <= o.n_expert), "expert_used_count");
  require(o.n_dense <= o.n_layer, "n_dense");
  require(!o.shared_expert || o.n_expert > 0, "a shared expert needs experts");
  // ssm_dt_rank counts the heads of a delta layer: groups must share them out evenly, and they
  // must split ssm_d_inner into equal widths. An inner size of 256 with 8 heads gives 32 values
  // per head.
  require(o.ssm_n_group > 0 && o.ssm_dt_rank % o.ssm_n_group == 0 && o.ssm_d_inner % o.ssm_dt_rank == 0,
          "ssm sizes");
  require(o.shards >= 1, "shards");
  // A tied output reuses the embedding matrix, and that matrix is rotated only in a dense model.
  require(!(o.hadamard && o.tied_output && o.n_expert > 0), "a tied rotated output needs a dense model");
  require(o.hc_n == 0 || (o.n_expert > 0 && !o.tied_output && o.mhc_streams == 0),
          "hyper-connections need experts, an output matrix and no mHC");
  // Fewer kinds than layers are accepted; the missing ones count as 0.
  require(o.mhc_streams == 0 || o.mhc_kinds.size() <= o.n_layer, "mhc_kinds");
  // A loop_end at or below loop_start means no loop, and then its value does not matter.
  require(o.loop_end <= o.loop_start || o.loop_end <= o.n_layer, "loop_end");
  // The row of n_embd values is made of 2 * ple_heads pieces of n_embd_ple each: 64 with pieces of
  // 8 gives 4 heads per n-gram and 8 regions in the table.
  require(o.n_embd_ple == 0 || o.n_embd % (2 * o.n_embd_ple) == 0, "n_embd_ple must divide n_embd / 2");
  require(o.ple_layers.empty() || (o.hc_n > 0 && o.n_embd_ple > 0), "PLE blocks need hc_n and a table");
  require(!o.hadamard || (o.hc_n == 0 && o.mhc_streams == 0), "rotated stream models");
  require(!o.hadamard_grouped || o.hadamard, "grouped value heads of an unrotated file");
}

}  // namespace

// The order fixes the ids: bytes at 0 to 255, the six merge results at 256 to 261, special tokens
// from 262 on. The special ones must stay last, because add_tiny_vocabulary recognises them by
// their position.
std::vector<std::string> tiny_vocab_tokens() {
  std::vector<std::string> tokens = byte_tokens();
  for (std::string_view m : kMerges) tokens.push_back(merged(m));
  for (std::string_view s : kTinySpecialTokens) tokens.emplace_back(s);
  return tokens;
}

std::vector<std::string> tiny_vocab_merges() { return {std::begin(kMerges), std::end(kMerges)}; }

std::uint32_t tiny_vocab_size() { return static_cast<std::uint32_t>(tiny_vocab_tokens().size()); }

// Rebuilds the vocabulary and searches it from the front on each call, and throws for a text it
// does not hold, so a missing token cannot turn into a wrong id. Padding tokens are not found.
std::uint32_t tiny_token_id(std::string_view token) {
  const auto tokens = tiny_vocab_tokens();
  auto it = std::find(tokens.begin(), tokens.end(), token);
  if (it == tokens.end()) throw std::invalid_argument(fmt::format("no token {}", token));
  return static_cast<std::uint32_t>(it - tokens.begin());
}

void add_tiny_vocabulary(GgufBuilder& b, std::uint32_t n_tokens) {
  auto tokens = tiny_vocab_tokens();
  // Taken before padding is added, so the test for special tokens counts back from the end of the
  // real vocabulary.
  const std::size_t own = tokens.size();
  GgufArray types;
  for (std::size_t i = 0; i < own; ++i) {
    std::int32_t type = 1;  // normal
    // Special tokens starting with "<|" are control tokens (3), the same ones whose output rows
    // can be silenced; the remaining special tokens get 4.
    if (i >= own - std::size(kTinySpecialTokens)) type = tokens[i].starts_with("<|") ? 3 : 4;
    types.push_back(GgufValue::i32(type));
  }
  // Does nothing when n_tokens is not above the vocabulary's own size. The number in the text is
  // the token's id, which keeps the padding texts distinct.
  for (std::size_t i = own; i < n_tokens; ++i) {
    tokens.push_back(fmt::format("[UNUSED_{}]", i));
    types.push_back(GgufValue::i32(5));  // unused
  }
  std::vector<std::string> merges = tiny_vocab_merges();
  // The end and padding ids are looked up by text, so they follow the vocabulary if tokens are
  // added. Changing the special tokens without these two makes the lookup throw.
  b.kv("tokenizer.ggml.model", GgufValue::str("gpt2"))
      .kv("tokenizer.ggml.pre", GgufValue::str("qwen2"))
      .kv("tokenizer.ggml.tokens", texts(tokens))
      .kv("tokenizer.ggml.token_type", GgufValue::arr(std::move(types)))
      .kv("tokenizer.ggml.merges", texts(merges))
      .kv("tokenizer.ggml.eos_token_id", GgufValue::u32(tiny_token_id("<|im_end|>")))
      .kv("tokenizer.ggml.padding_token_id", GgufValue::u32(tiny_token_id("<|endoftext|>")))
      .kv("tokenizer.ggml.add_bos_token", GgufValue::boolean(false))
      .kv("tokenizer.chat_template",
          GgufValue::str("{%- for message in messages %}<|im_start|>{{ message.role }}\n{{ message.content }}"
                         "<|im_end|>\n{%- endfor %}{%- if tools %}<tool_call>\n<function={{ name }}>\n"
                         "</function>\n</tool_call>{%- endif %}{%- if add_generation_prompt %}"
                         "<|im_start|>assistant\n<think>\n{%- endif %}"));
}

// Rows must hold whole blocks, so a narrow matrix falls back instead of failing. With Q4K, whose
// blocks hold 256 values, a row of 64 becomes Q8_0 and a row of 8 becomes F32.
QuantType tiny_matrix_type(QuantType wanted, std::uint64_t ne0) {
  if (ne0 % block_size(wanted) == 0) return wanted;
  if (ne0 % 32 == 0) return QuantType::Q8_0;
  return QuantType::F32;
}

// Must name the same types as the switch in encode_rows. One listed only here makes matrix()
// throw; one handled only there gets random blocks instead of its values.
bool encodable(QuantType type) {
  return type == QuantType::F32 || type == QuantType::F16 || type == QuantType::BF16 || type == QuantType::Q8_0 ||
         type == QuantType::Q4_0 || type == QuantType::Q4K;
}

namespace {

// Byte offsets of a block's f16 scale fields (a minimum second).
std::vector<std::size_t> f16_fields(QuantType t) {
  using namespace blocks;
  // The offsets differ because some layouts begin with their scales while others keep them behind
  // the packed data. Where a minimum is listed, it receives the same number as the scale.
  switch (t) {
    case QuantType::Q1_0: case QuantType::Q2_0: case QuantType::PQ2_0: case QuantType::Q4_0: case QuantType::Q5_0:
    case QuantType::Q8_0: case QuantType::IQ1S: case QuantType::IQ2XXS: case QuantType::IQ2XS:
    case QuantType::IQ2S: case QuantType::IQ3XXS: case QuantType::IQ3S: case QuantType::IQ4XS: case QuantType::IQ4NL:
      return {0};
    case QuantType::Q4_1: case QuantType::Q5_1: case QuantType::Q8_1: case QuantType::Q4K: case QuantType::Q5K:
      return {0, 2};
    case QuantType::TQ1_0: return {offsetof(TQ1_0, d)};
    case QuantType::TQ2_0: return {offsetof(TQ2_0, d)};
    case QuantType::PTQ1_0: return {offsetof(PTQ1_0, d)};
    case QuantType::PTQ1R: return {offsetof(PTQ1_0R, d)};
    case QuantType::Q2K: return {offsetof(Q2_K, d), offsetof(Q2_K, dmin)};
    case QuantType::Q3K: return {offsetof(Q3_K, d)};
    case QuantType::Q6K: return {offsetof(Q6_K, d)};
    // Types with no f16 scale field end here. IQ1M and Q8K are among them and have branches of
    // their own in set_scales.
    default: return {};
  }
}

// Sets every scale of one block to the f16 `h` (IQ1_M: its four nibbles; Q8_K: the f32 of h).
void set_scales(QuantType t, std::uint8_t* b, std::uint16_t h) {
  // Nibble w of `h` goes into the top four bits of the w-th 16-bit word, that is of its second
  // byte, and the lower four bits of that byte are kept. For 1.0, 0x3C00, the four nibbles are 0,
  // 0, 0xC and 3.
  if (t == QuantType::IQ1M) {
    for (int w = 0; w < 4; ++w) {
      std::uint8_t& top = b[offsetof(blocks::IQ1_M, scales) + 2 * w + 1];
      top = static_cast<std::uint8_t>((top & 0x0F) | (((h >> (4 * w)) & 15) << 4));
    }
  } else if (t == QuantType::Q8K) {
    const float f = f16_to_f32(h);
    std::memcpy(b, &f, 4);
  } else {
    for (std::size_t at : f16_fields(t)) std::memcpy(b + at, &h, 2);
  }
}

}  // namespace

// Gives types without an encoder plausible contents: random bytes, with only the scale fields
// replaced so that decoded values stay within about `range`. One number is drawn per output byte,
// so equal seeds give equal blocks. `range` must be positive.
std::vector<std::uint8_t> random_blocks(QuantType type, std::uint64_t values, float range, std::mt19937& rng) {
  const std::uint8_t code = quant_code(type);
  if (code < 4 || code > 36 || (code >= 11 && code <= 13))
    throw std::invalid_argument(fmt::format("random_blocks: {} is not an integer encoding", quant_type_name(type)));
  const std::size_t bs = block_size(type), bb = block_bytes(type);
  if (values % bs != 0) throw std::invalid_argument("random_blocks: not a whole number of blocks");
  std::vector<std::uint8_t> out((values / bs) * bb);
  for (auto& v : out) v = static_cast<std::uint8_t>(rng());
  std::vector<float> w(bs);
  for (std::size_t at = 0; at < out.size(); at += bb) {
    std::uint8_t* b = out.data() + at;
    if (type == QuantType::MXFP4) {
      // Rounding the logarithm down picks the largest power of two whose product with 12 stays
      // within the range. A range of 0.1 gives 0.1 / 12 = 0.0083, exponent -7 and a stored byte of
      // 121; 12 * 2^-7 is about 0.094.
      b[0] = static_cast<std::uint8_t>(128 + static_cast<int>(std::floor(std::log2(range / 12.0f))));
      continue;
    }
    if (type == QuantType::NVFP4) {
      // The largest scale whose doubled E2M1 values (up to 12) stay within the range.
      std::uint8_t best = 0;
      // Searches by value and does not rely on the table being sorted. `best` stays 0 when no
      // entry fits the range.
      for (int x = 0; x < 128; ++x)
        if (x != 0x7F && ue4m3_scale_table[x] * 12.0f <= range && ue4m3_scale_table[x] > ue4m3_scale_table[best])
          best = static_cast<std::uint8_t>(x);
      // The block's four scale bytes all get the same value; the random codes after them are kept.
      std::memset(b, best, 4);
      continue;
    }
    // Measures the block before scaling it. With the scale at 1 it is decoded to find its largest
    // magnitude, and the final scale is range / top: a top of 8 and a range of 0.1 give 0.0125.
    // This works because decoded values grow in proportion to the scale and minimum fields, which
    // are set together.
    set_scales(type, b, f32_to_f16(1.0f));
    dequantize_row(type, b, bb, w.data(), w.size());
    float top = 0.0f;
    for (float v : w) top = std::max(top, std::fabs(v));
    // A block that decodes to zeros only keeps its scale of 1, which avoids a division by zero.
    if (top > 0.0f) set_scales(type, b, f32_to_f16(range / top));
  }
  return out;
}

// Encodes floats row by row into the bytes of a tensor. Block types require a row length that is a
// multiple of the block, so that no block spans two rows; a type without a case throws.
std::vector<std::uint8_t> encode_rows(QuantType type, std::span<const float> values, std::uint64_t ne0) {
  std::vector<std::uint8_t> out;
  // Low byte first: 1.0 as f16 is 0x3C00 and becomes 00 3C.
  auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  switch (type) {
    case QuantType::F32:
      out.resize(values.size() * 4);
      std::memcpy(out.data(), values.data(), out.size());
      return out;
    case QuantType::F16:
      for (float v : values) put16(f32_to_f16(v));
      return out;
    case QuantType::BF16:
      for (float v : values) put16(f32_to_bf16(v));
      return out;
    case QuantType::Q8_0:
    case QuantType::Q4_0: {
      if (ne0 % 32 != 0) throw std::invalid_argument("Q8_0/Q4_0 rows need a multiple of 32 values");
      // The quantizer takes raw bytes with the name of their type, hence the copy of the floats.
      std::vector<std::uint8_t> src(values.size() * 4);
      std::memcpy(src.data(), values.data(), src.size());
      return quantize_blocks_q8_0_q4_0(src, "F32", values.size() / 32, *ggml_type_of(type));
    }
    case QuantType::Q4K: {
      if (ne0 % 256 != 0) throw std::invalid_argument("Q4_K rows need a multiple of 256 values");
      // Each pass encodes one block of 256 values as 8 sub-blocks of 32. The output is 144 bytes:
      // 4 for the two f16 scales, 12 for the packed sub-block scales and minimums, 128 for the
      // 4-bit codes.
      for (std::size_t at = 0; at < values.size(); at += 256) {
        const float* x = values.data() + at;
        float scale[8], min[8];
        float max_scale = 0.0f, max_min = 0.0f;
        for (int j = 0; j < 8; ++j) {
          // Starting both bounds at 0 keeps 0 inside the range and makes the stored minimum -lo
          // non-negative, as its unsigned field requires. Values from -0.05 to 0.10 give a scale
          // of 0.15 / 15 = 0.01 and a minimum of 0.05.
          float lo = 0.0f, hi = 0.0f;
          for (int l = 0; l < 32; ++l) {
            lo = std::min(lo, x[32 * j + l]);
            hi = std::max(hi, x[32 * j + l]);
          }
          scale[j] = (hi - lo) / 15.0f;
          min[j] = -lo;
          max_scale = std::max(max_scale, scale[j]);
          max_min = std::max(max_min, min[j]);
        }
        // Rounded to f16 and back so that the codes below are chosen against the number a reader
        // will decode, not the exact one. The divisor 63 is the largest 6-bit code, so the biggest
        // sub-block scale uses the full range.
        const float d = f16_to_f32(f32_to_f16(max_scale / 63.0f));
        const float dmin = f16_to_f32(f32_to_f16(max_min / 63.0f));
        std::uint8_t sc[8], m[8];
        for (int j = 0; j < 8; ++j) {
          // When `d` is 0, all values of the block are 0 or too small for it, and the code becomes
          // 0 instead of dividing by zero. The clamp catches a ratio that the rounding of `d`
          // pushes past 63.
          sc[j] = d > 0 ? static_cast<std::uint8_t>(std::clamp(std::lround(scale[j] / d), 0l, 63l)) : 0;
          m[j] = dmin > 0 ? static_cast<std::uint8_t>(std::clamp(std::lround(min[j] / dmin), 0l, 63l)) : 0;
        }
        put16(f32_to_f16(d));
        put16(f32_to_f16(dmin));
        std::uint8_t packed[12] = {};
        // Packs sixteen 6-bit numbers into 12 bytes. Sub-blocks 0 to 3 keep theirs whole, and the
        // two bits left over hold the top of sub-block j + 4. With sc[0] = 5 and sc[4] = 43
        // (0x2B), packed[0] is 5 | 2 << 6 = 0x85, and the low nibble 0xB goes to packed[8].
        for (int j = 0; j < 4; ++j) {
          packed[j] = static_cast<std::uint8_t>(sc[j] | ((sc[j + 4] >> 4) << 6));
          packed[j + 4] = static_cast<std::uint8_t>(m[j] | ((m[j + 4] >> 4) << 6));
          packed[j + 8] = static_cast<std::uint8_t>((sc[j + 4] & 0xF) | ((m[j + 4] & 0xF) << 4));
        }
        out.insert(out.end(), packed, packed + 12);
        std::uint8_t q[8][32];
        for (int j = 0; j < 8; ++j) {
          // Step and offset are rebuilt from the rounded codes, so the 4-bit codes make up for
          // part of that rounding. A value decodes as step * q - offset: with step 0.01 and offset
          // 0.05, the input 0.02 gets q = 7 and comes back as 0.02.
          const float step = d * sc[j];
          const float offset = dmin * m[j];
          for (int l = 0; l < 32; ++l) {
            const long v = step > 0 ? std::lround((x[32 * j + l] + offset) / step) : 0;
            q[j][l] = static_cast<std::uint8_t>(std::clamp(v, 0l, 15l));
          }
        }
        // Sub-blocks are stored in pairs, the even one in the low nibbles and the odd one in the
        // high nibbles of the same 32 bytes.
        for (int j = 0; j < 8; j += 2) {
          for (int l = 0; l < 32; ++l) out.push_back(static_cast<std::uint8_t>(q[j][l] | (q[j + 1][l] << 4)));
        }
      }
      return out;
    }
    default:
      throw std::invalid_argument(fmt::format("encode_rows: {} is not supported", quant_type_name(type)));
  }
}

// Writes metadata first, because the rotation and the layer kinds settled there steer the tensors
// that follow. Adding, removing or moving a matrix or vector call changes the random values of the
// tensors after it.
GgufBuilder tiny_model_builder(const TinyModelOptions& o) {
  check_options(o);
  ModelWriter w(o);
  GgufBuilder& b = w.builder();
  const std::string& arch = o.arch;
  auto key = [&](std::string_view k) { return fmt::format("{}.{}", arch, k); };
  const std::uint32_t n_vocab = o.n_vocab != 0 ? o.n_vocab : tiny_vocab_size();
  const bool moe = o.n_expert > 0;

  // Layer kinds.
  std::vector<bool> recurrent(o.n_layer, false);
  // The last layer of each interval is a full attention layer and the others are recurrent. With
  // an interval of 2 and four layers, 0 and 2 are recurrent and 1 and 3 use attention.
  if (o.hybrid) {
    for (std::uint32_t i = 0; i < o.n_layer; ++i) recurrent[i] = (i + 1) % o.full_attention_interval != 0;
  }

  // The block count includes the prediction head, which is written as one more block: 4 layers and
  // a head give 5, with the head at blk.4.
  b.kv("general.architecture", GgufValue::str(arch))
      .kv("general.name", GgufValue::str("tiny"))
      .kv(key("block_count"), GgufValue::u32(o.n_layer + (o.mtp_head ? 1 : 0)))
      .kv(key("context_length"), GgufValue::u32(4096))
      .kv(key("embedding_length"), GgufValue::u32(o.n_embd))
      .kv(key("feed_forward_length"), GgufValue::u32(o.n_ff))
      .kv(key("attention.head_count"), GgufValue::u32(o.n_head))
      .kv(key("attention.head_count_kv"), GgufValue::u32(o.n_head_kv))
      .kv(key("attention.key_length"), GgufValue::u32(o.head_dim))
      .kv(key("attention.value_length"), GgufValue::u32(o.head_dim))
      .kv(key("rope.dimension_count"), GgufValue::u32(o.n_rot != 0 ? o.n_rot : o.head_dim))
      .kv(key("rope.freq_base"), GgufValue::f32(o.rope_base))
      .kv(key("attention.layer_norm_rms_epsilon"), GgufValue::f32(o.eps));
  if (o.idx_top_k) {
    b.kv(key("attention.indexer.head_count"), GgufValue::u32(o.idx_n_head))
        .kv(key("attention.indexer.key_length"), GgufValue::u32(o.idx_head_dim))
        .kv(key("attention.indexer.top_k"), GgufValue::u32(o.idx_top_k));
  }
  if (moe) {
    b.kv(key("expert_count"), GgufValue::u32(o.n_expert))
        .kv(key("expert_used_count"), GgufValue::u32(o.n_expert_used))
        .kv(key("expert_feed_forward_length"), GgufValue::u32(o.n_ff_exp));
    if (o.n_dense) b.kv(key("leading_dense_block_count"), GgufValue::u32(o.n_dense));
    if (o.shared_expert) b.kv(key("expert_shared_feed_forward_length"), GgufValue::u32(o.n_ff_shexp));
  }
  // The layer kinds: the interval rule where the architecture has it,
  // explicit flags otherwise (and for attention-only interval files).
  const auto layer_flags = [&](std::string_view name, const std::vector<bool>& on) {
    // An empty list means that the option is not in use, and the key is then left out rather than
    // written as an empty array.
    if (on.empty()) return;
    GgufArray flags;
    for (bool f : on) flags.push_back(GgufValue::boolean(f));
    b.kv(key(name), GgufValue::arr(std::move(flags)));
  };
  layer_flags("attention.rope_pattern", o.rope_layers);
  layer_flags("attention.sliding_window_pattern", o.swa_layers);
  if (o.sliding_window) b.kv(key("attention.sliding_window"), GgufValue::u32(o.sliding_window));
  if (!o.mrope_sections.empty()) {
    GgufArray sections;
    for (std::uint32_t v : o.mrope_sections) sections.push_back(GgufValue::u32(v));
    b.kv(key("rope.dimension_sections"), GgufValue::arr(std::move(sections)));
  }
  // Without hybrid layers the flags are all false, and only architectures of the interval kind get
  // them; the others then carry neither key.
  if (o.hybrid && interval_rule(arch)) {
    b.kv(key("full_attention_interval"), GgufValue::u32(o.full_attention_interval));
  } else if (o.hybrid || interval_rule(arch)) {
    GgufArray flags;
    for (bool r : recurrent) flags.push_back(GgufValue::boolean(r));
    b.kv(key("attention.recurrent_layers"), GgufValue::arr(std::move(flags)));
  }
  // Not the same as o.hybrid: an interval of 1 makes each layer a full attention layer, and then
  // no ssm keys or widths are needed.
  const bool any_delta = std::find(recurrent.begin(), recurrent.end(), true) != recurrent.end();
  if (any_delta) {
    b.kv(key("ssm.inner_size"), GgufValue::u32(o.ssm_d_inner))
        .kv(key("ssm.state_size"), GgufValue::u32(o.ssm_d_state))
        .kv(key("ssm.group_count"), GgufValue::u32(o.ssm_n_group))
        .kv(key("ssm.time_step_rank"), GgufValue::u32(o.ssm_dt_rank))
        .kv(key("ssm.conv_kernel"), GgufValue::u32(o.ssm_conv));
  }

  // The rotation: explicit random signs for every input width.
  Hadamard rotation;
  // `rotation` is declared outside the branch because the writer keeps a pointer to it until the
  // last matrix is done.
  const bool dense_rotation = !moe;
  if (o.hadamard) {
    rotation.block = o.hadamard_block;
    // These are the row lengths of the matrices to be rotated: n_embd for most, the joined heads
    // for attn_output, n_ff for ffn_down, ssm_d_inner for ssm_out, n_ff_exp for the experts' down
    // matrices. A newly rotated matrix with another row length needs its width added here.
    std::vector<std::uint32_t> widths = {o.n_embd};
    if (dense_rotation) {
      widths.push_back(o.n_head * o.head_dim);
      widths.push_back(o.n_ff);
      if (any_delta) widths.push_back(o.ssm_d_inner);
    } else {
      widths.push_back(o.n_ff_exp);
    }
    // Widths often coincide, and signs are stored once per width. unique removes only neighbours,
    // so the sort has to come first.
    std::sort(widths.begin(), widths.end());
    widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
    // A separate generator, so that turning the rotation on does not shift the numbers drawn for
    // the weights.
    std::mt19937 sign_rng(o.seed ^ 0x5eed);
    GgufArray sign_widths, sign_values;
    for (std::uint32_t width : widths) {
      if (width % o.hadamard_block != 0)
        throw std::invalid_argument(fmt::format("tiny model: hadamard block {} does not divide {}", o.hadamard_block, width));
      std::vector<float> s(width);
      for (float& v : s) v = (sign_rng() & 1) ? -1.0f : 1.0f;
      // The signs of all widths are joined in the order of sign_widths, which is needed to cut
      // them apart again: for widths 64 and 128 the first 64 of 192 values belong to 64.
      for (float v : s) sign_values.push_back(GgufValue::f32(v));
      sign_widths.push_back(GgufValue::u32(width));
      rotation.signs.push_back(std::move(s));
    }
    rotation.dense = dense_rotation;
    rotation.grouped = o.hadamard_grouped;
    // Must come before the token embedding, the first matrix written and in a dense model a
    // rotated one.
    w.set_rotation(&rotation, dense_rotation);
    b.kv("zodiv.hadamard.version", GgufValue::u32(o.tied_output ? 2 : 1))
        .kv("zodiv.hadamard.block_size", GgufValue::u32(o.hadamard_block))
        .kv("zodiv.hadamard.tied_output", GgufValue::boolean(o.tied_output))
        .kv("zodiv.hadamard.transform", GgufValue::str("normalized-sylvester-walsh-hadamard"))
        .kv("zodiv.hadamard.axis", GgufValue::str("input-last-dimension"))
        .kv("zodiv.hadamard.sign_mode", GgufValue::str("explicit"))
        .kv("zodiv.hadamard.sign_widths", GgufValue::arr(std::move(sign_widths)))
        .kv("zodiv.hadamard.sign_values", GgufValue::arr(std::move(sign_values)));
    // The rotated embedding is listed here and kept out of weight_names further down.
    if (dense_rotation) b.kv("zodiv.hadamard.inverse_weight_names", texts({"token_embd.weight"}));
    if (o.hadamard_grouped) b.kv("zodiv.hadamard.gdn_v_grouped", GgufValue::boolean(true));
    // weight_names follows once the tensors are known.
  }
  if (o.vocabulary) add_tiny_vocabulary(b, n_vocab);
  const std::uint32_t S = o.hc_n;
  if (S) {
    b.kv(key("hyper_connection.count"), GgufValue::u32(S)).kv(key("hyper_connection.low_rank"), GgufValue::u32(o.hc_rank));
  }
  if (o.mhc_streams) {
    GgufArray kinds;
    // Writes one kind per layer, with 0 for layers beyond the end of the option's list.
    for (std::uint32_t i = 0; i < o.n_layer; ++i)
      kinds.push_back(GgufValue::u8(i < o.mhc_kinds.size() ? o.mhc_kinds[i] : 0));
    b.kv(key("mhc.streams"), GgufValue::u32(o.mhc_streams)).kv(key("mhc.layer_kinds"), GgufValue::arr(std::move(kinds)));
  }
  if (o.loop_end > o.loop_start)
    b.kv(key("loop.start"), GgufValue::u32(o.loop_start)).kv(key("loop.end"), GgufValue::u32(o.loop_end));
  const std::uint32_t ple_heads = o.n_embd_ple ? o.n_embd / (2 * o.n_embd_ple) : 0;
  if (o.n_embd_ple) {
    GgufArray mult, offsets, sizes;
    for (std::uint64_t m : {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull})
      mult.push_back(GgufValue::u64(m));
    // Region starts are ple_rows_per_head + 1 apart, while sizes alternate between that option and
    // one more. For 10 rows the offsets are 0, 11, 22 and the sizes 10, 11, 10, so one row stays
    // unused after each even region.
    for (std::uint32_t k = 0; k < 2 * ple_heads; ++k) {
      // Regions of slightly different sizes, one after the other.
      offsets.push_back(GgufValue::u64(std::uint64_t{k} * (o.ple_rows_per_head + 1)));
      sizes.push_back(GgufValue::u64(o.ple_rows_per_head + (k % 2)));
    }
    b.kv(key("embedding_length_per_layer_input"), GgufValue::u32(o.n_embd_ple))
        .kv(key("ple.heads_per_ngram"), GgufValue::u32(ple_heads))
        .kv(key("ple.ngram_size"), GgufValue::u32(3))
        .kv(key("ple.conv_kernel"), GgufValue::u32(4))
        .kv(key("ple.layer_multipliers"), GgufValue::arr(std::move(mult)))
        .kv(key("ple.head_offsets"), GgufValue::arr(std::move(offsets)))
        .kv(key("ple.head_vocab_sizes"), GgufValue::arr(std::move(sizes)))
        .kv(key("ple.eos_token_id"), GgufValue::u32(o.ple_eos_token));
  }

  // Tensors.
  const std::string ffn_norm = uses_ffn_norm_name(arch) ? "ffn_norm.weight" : "post_attention_norm.weight";
  // Gated architectures store the gate in the same matrix as the query, which doubles its rows.
  // The cast makes the product 64-bit before it is multiplied out.
  const std::uint64_t q_rows = std::uint64_t{o.n_head} * o.head_dim * (has_q_gate(arch) ? 2 : 1);
  const std::uint64_t kv_rows = std::uint64_t{o.n_head_kv} * o.head_dim;
  // ssm_d_inner channels plus two sets of groups * state size: 256 with 8 groups of 16 gives 256 +
  // 2 * 128 = 512. attn_qkv and ssm_conv1d must agree on this number.
  const std::uint64_t conv_channels = o.ssm_d_inner + 2ull * o.ssm_n_group * o.ssm_d_state;
  w.matrix("token_embd.weight", {o.n_embd, n_vocab});
  // The table ends where its last region ends. With 2 heads and 10 rows per head, region 3 starts
  // at 33 and has 11 rows, so the table has 44.
  if (o.n_embd_ple) {
    // Rows up to the last region's end, the last region ending the table.
    const std::uint64_t rows = std::uint64_t{2 * ple_heads - 1} * (o.ple_rows_per_head + 1) + o.ple_rows_per_head +
                               ((2 * ple_heads - 1) % 2);
    w.matrix("per_layer_token_embd.weight", {o.n_embd_ple, rows});
  }
  // All streams side by side in one row; 0 when hyper-connections are off, in which case hc_mix is
  // not called.
  const std::uint64_t width = std::uint64_t{S} * o.n_embd;
  // The tensors of one hyper-connection mix.
  auto hc_mix = [&](const std::string& prefix) {
    // `down` and `up` form a low-rank pair, from the full width to hc_rank and back. The rows of
    // `up` are only hc_rank long, so it often falls back to a simpler type than `down`.
    w.vector(prefix + "norm.weight", {width}, 1.0f, 0.1f);
    w.matrix(prefix + "down.weight", {width, o.hc_rank});
    w.matrix(prefix + "up.weight", {o.hc_rank, width});
    if (o.hc_inject) w.matrix(prefix + "inject.weight", {width, S});
  };
  const std::string mhc_attn = arch == "sensenova_loop" ? "hc_attn_fn" : "mhc_attn";
  const std::string mhc_ffn = arch == "sensenova_loop" ? "hc_ffn_fn" : "mhc_ffn";
  // Two numbers per stream, plus a full stream-by-stream matrix with the residual mix: 4 streams
  // give 8, or 24 with the mix.
  const std::uint64_t mhc_logits =
      2ull * o.mhc_streams + (o.mhc_residual_mix ? std::uint64_t{o.mhc_streams} * o.mhc_streams : 0);
  // The feed-forward block of a layer (`t` names its tensors): dense, or
  // the router, the routed experts and the optional shared expert.
  auto ffn_block = [&](const auto& t, bool dense) {
    if (dense) {
      w.matrix(t("ffn_gate.weight"), {o.n_embd, o.n_ff});
      w.matrix(t("ffn_up.weight"), {o.n_embd, o.n_ff});
      w.matrix(t("ffn_down.weight"), {o.n_ff, o.n_embd});
      return;
    }
    // The router goes through vector(), so it stays F32 and is neither quantized nor rotated.
    w.vector(t("ffn_gate_inp.weight"), {o.n_embd, o.n_expert}, 0.0f, o.weight_range);
    w.matrix(t("ffn_gate_exps.weight"), {o.n_embd, o.n_ff_exp, o.n_expert});
    w.matrix(t("ffn_up_exps.weight"), {o.n_embd, o.n_ff_exp, o.n_expert});
    w.matrix(t("ffn_down_exps.weight"), {o.n_ff_exp, o.n_embd, o.n_expert});
    if (o.shared_expert) {
      w.vector(t("ffn_gate_inp_shexp.weight"), {o.n_embd, 1}, 0.0f, o.weight_range);
      w.matrix(t("ffn_gate_shexp.weight"), {o.n_embd, o.n_ff_shexp});
      w.matrix(t("ffn_up_shexp.weight"), {o.n_embd, o.n_ff_shexp});
      w.matrix(t("ffn_down_shexp.weight"), {o.n_ff_shexp, o.n_embd});
    }
  };
  for (std::uint32_t i = 0; i < o.n_layer; ++i) {
    // Layers from loop_end on still count in block_count and in the per-layer arrays, but have no
    // tensors. With 6 layers and a loop from 2 to 4, blk.0 to blk.3 are written.
    if (o.loop_end > o.loop_start && i >= o.loop_end) continue;  // a shared block
    auto t = [&](std::string_view name) { return fmt::format("blk.{}.{}", i, name); };
    // With hyper-connections the two mixes bring their own norms, so attn_norm here and the
    // feed-forward norm below are left out.
    if (S) {
      hc_mix(t("hc_attn_"));
      hc_mix(t("hc_ffn_"));
      if (std::find(o.ple_layers.begin(), o.ple_layers.end(), i) != o.ple_layers.end()) {
        w.matrix(t("ple_key.weight"), {o.n_embd, width});
        w.matrix(t("ple_value.weight"), {o.n_embd, o.n_embd});
        w.vector(t("ple_norm_key.weight"), {width}, 1.0f, 0.1f);
        w.vector(t("ple_norm_query.weight"), {width}, 1.0f, 0.1f);
        w.vector(t("ple_norm_conv.weight"), {width}, 1.0f, 0.1f);
        // The kernel length 4 must match the ple.conv_kernel key.
        w.vector(t("ple_conv1d.weight"), {4, width}, 0.0f, 0.3f);
      }
    } else {
      w.vector(t("attn_norm.weight"), {o.n_embd}, 1.0f, 0.1f);
    }
    // A layer of kind 0, or one past the end of the list, gets no stream tensors.
    if (o.mhc_streams && i < o.mhc_kinds.size() && o.mhc_kinds[i] != 0) {
      const std::uint64_t in = std::uint64_t{o.mhc_streams} * o.n_embd;
      w.matrix(t(mhc_attn + ".weight"), {in, mhc_logits});
      w.vector(t(mhc_attn + ".bias"), {mhc_logits}, 0.0f, 0.5f);
      w.matrix(t(mhc_ffn + ".weight"), {in, mhc_logits});
      w.vector(t(mhc_ffn + ".bias"), {mhc_logits}, 0.0f, 0.5f);
    }
    // A recurrent layer has the delta tensors in place of the attention ones, never both; the
    // norms and the feed-forward block around them are shared by the two kinds.
    if (recurrent[i]) {
      w.matrix(t("attn_qkv.weight"), {o.n_embd, conv_channels});
      w.matrix(t("attn_gate.weight"), {o.n_embd, o.ssm_d_inner});
      w.matrix(t("ssm_beta.weight"), {o.n_embd, o.ssm_dt_rank});
      w.matrix(t("ssm_alpha.weight"), {o.n_embd, o.ssm_dt_rank});
      w.vector(t("ssm_dt.bias"), {o.ssm_dt_rank}, 0.5f, 0.5f);
      w.vector(t("ssm_a"), {o.ssm_dt_rank}, -1.0f, 0.5f);
      w.vector(t("ssm_conv1d.weight"), {o.ssm_conv, conv_channels}, 0.0f, 0.3f);
      // One norm serves all heads, so its length is the width of a single head.
      w.vector(t("ssm_norm.weight"), {o.ssm_d_inner / o.ssm_dt_rank}, 1.0f, 0.1f);
      w.matrix(t("ssm_out.weight"), {o.ssm_d_inner, o.n_embd});
    } else {
      w.matrix(t("attn_q.weight"), {o.n_embd, q_rows});
      w.matrix(t("attn_k.weight"), {o.n_embd, kv_rows});
      w.matrix(t("attn_v.weight"), {o.n_embd, kv_rows});
      w.matrix(t("attn_output.weight"), {std::uint64_t{o.n_head} * o.head_dim, o.n_embd});
      w.vector(t("attn_q_norm.weight"), {o.head_dim}, 1.0f, 0.1f);
      w.vector(t("attn_k_norm.weight"), {o.head_dim}, 1.0f, 0.1f);
      if (o.attn_sinks) w.vector(t("attn_sinks.weight"), {o.n_head}, 0.0f, 1.0f);
      if (o.idx_top_k) {
        w.matrix(t("indexer.k_proj.weight"), {o.n_embd, o.idx_head_dim});
        w.matrix(t("indexer.q_proj.weight"), {o.n_embd, std::uint64_t{o.idx_n_head} * o.idx_head_dim});
        w.vector(t("indexer.k_norm.weight"), {o.idx_head_dim}, 1.0f, 0.1f);
        w.vector(t("indexer.q_norm.weight"), {o.idx_head_dim}, 1.0f, 0.1f);
      }
    }
    if (!S) w.vector(t(ffn_norm), {o.n_embd}, 1.0f, 0.1f);
    // Leading dense layers exist only without hyper-connections; with them, each layer gets
    // experts.
    ffn_block(t, !moe || (i < o.n_dense && !S));
  }
  if (o.mtp_head) {
    b.kv(key("nextn_predict_layers"), GgufValue::u32(1));
    // The head takes the index after the last layer, matching the extra block counted in
    // block_count. It has full attention even in a hybrid model, and experts whenever the model
    // has them.
    auto t = [&](std::string_view name) { return fmt::format("blk.{}.{}", o.n_layer, name); };
    w.vector(t("attn_norm.weight"), {o.n_embd}, 1.0f, 0.1f);
    w.matrix(t("attn_q.weight"), {o.n_embd, q_rows});
    w.matrix(t("attn_k.weight"), {o.n_embd, kv_rows});
    w.matrix(t("attn_v.weight"), {o.n_embd, kv_rows});
    w.matrix(t("attn_output.weight"), {std::uint64_t{o.n_head} * o.head_dim, o.n_embd});
    w.vector(t("attn_q_norm.weight"), {o.head_dim}, 1.0f, 0.1f);
    w.vector(t("attn_k_norm.weight"), {o.head_dim}, 1.0f, 0.1f);
    w.vector(t(ffn_norm), {o.n_embd}, 1.0f, 0.1f);
    ffn_block(t, !moe);
    // Its input is two vectors of n_embd values joined, hence the doubled row length.
    w.matrix(t("nextn.eh_proj.weight"), {2ull * o.n_embd, o.n_embd});
    w.vector(t("nextn.enorm.weight"), {o.n_embd}, 1.0f, 0.1f);
    w.vector(t("nextn.hnorm.weight"), {o.n_embd}, 1.0f, 0.1f);
    w.vector(t("nextn.shared_head_norm.weight"), {o.n_embd}, 1.0f, 0.1f);
  }
  w.vector("output_norm.weight", {o.n_embd}, 1.0f, 0.1f);
  if (S) hc_mix("output_hc_");
  // A tied model has no output matrix, and the token embedding serves in its place.
  if (!o.tied_output) w.matrix("output.weight", {o.n_embd, n_vocab});

  if (o.hadamard) {
    std::vector<std::string> names;
    // Reads the names from the finished tensors, so it has to stay after the last matrix call.
    // Scale companions do not match, as their names end in ".scale".
    for (const auto& t : b.tensors) {
      if (t.name != "token_embd.weight" && w.rotated(t.name)) names.push_back(t.name);
    }
    b.kv("zodiv.hadamard.weight_names", texts(names));
  }
  // `b` refers to the builder inside the local writer, so this returns a copy that outlives it.
  return b;
}

// The row lengths n_embd, n_ff, ssm_d_inner and n_head * 64 are multiples of 32, so matrices with
// these rows keep Q8_0 and do not fall back to F32. In the hybrid case an interval of 2 alternates
// recurrent and attention layers.
TinyModelOptions q8_step_options(bool hybrid) {
  TinyModelOptions o;
  o.vocabulary = false;
  o.arch = hybrid ? "qwen35" : "qwen3";
  o.hybrid = hybrid;
  o.full_attention_interval = 2;
  o.matrix_type = QuantType::Q8_0;
  o.n_embd = 256;
  o.n_ff = 512;
  o.head_dim = 64;
  o.ssm_d_inner = 256;
  return o;
}

// Returns the path of the file, or of the first part when the model is split.
std::string write_tiny_model(const TempDir& dir, const TinyModelOptions& o, std::string_view name) {
  GgufBuilder whole = tiny_model_builder(o);
  if (o.shards <= 1) return whole.write_to(dir, fmt::format("{}.gguf", name));
  // Metadata in the first part; tensors in contiguous runs, a ".scale"
  // companion always beside its tensor.
  std::vector<GgufBuilder> parts(o.shards);
  parts[0].metadata = whole.metadata;
  // Rounded up, so that the parts can hold all tensors: 10 tensors in 3 shards give runs of 4, 4
  // and 2. With more shards than tensors the last parts stay empty.
  const std::size_t per_part = (whole.tensors.size() + o.shards - 1) / o.shards;
  std::size_t part = 0, in_part = 0;
  for (auto& t : whole.tensors) {
    const bool companion = t.name.ends_with(".scale");
    // A companion never opens a new part, so a part may exceed its share by one. The last part
    // takes whatever is left.
    if (!companion && in_part >= per_part && part + 1 < o.shards) {
      ++part;
      in_part = 0;
    }
    parts[part].tensors.push_back(std::move(t));
    ++in_part;
  }
  return write_split_gguf(dir, name, parts).front();
}

}  // namespace torvex::fixture

namespace torvex::fixture {
namespace {

// n values uniform in [center - range, center + range].
std::vector<float> uniform_values(std::mt19937& rng, std::uint64_t n, float center, float range) {
  // Advances the caller's generator, so the order of calls fixes the values of each tensor.
  std::uniform_real_distribution<float> dist(center - range, center + range);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

}  // namespace

// Writes a draft model with a single block, all in F32 apart from the id table at the end.
std::string write_tiny_eagle3(const TempDir& dir, const TinyEagle3Options& o, std::string_view name) {
  std::mt19937 rng(o.seed);
  auto values = [&](std::uint64_t n, float center, float range) { return uniform_values(rng, n, center, range); };
  GgufBuilder b;
  GgufArray layers;
  for (std::uint32_t l : o.target_layers) layers.push_back(GgufValue::u32(l));
  b.kv("general.architecture", GgufValue::str("eagle3"))
      .kv("eagle3.attention.head_count", GgufValue::u32(o.n_head))
      .kv("eagle3.attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f))
      .kv("eagle3.rope.freq_base", GgufValue::f32(10000.0f))
      .kv("eagle3.norm_before_residual", GgufValue::boolean(o.norm_before_residual))
      .kv("eagle3.target_layers", GgufValue::arr(std::move(layers)));
  const std::uint64_t e = o.n_embd, qw = std::uint64_t{o.n_head} * o.head_dim, kvw = std::uint64_t{o.n_head_kv} * o.head_dim;
  auto matrix = [&](std::string tensor, std::uint64_t row_len, std::uint64_t rows) {
    b.f32_tensor(std::move(tensor), {row_len, rows}, values(row_len * rows, 0.0f, o.weight_range));
  };
  auto norm = [&](std::string tensor) { b.f32_tensor(std::move(tensor), {e}, values(e, 1.0f, 0.2f)); };
  // Takes three vectors of n_embd values joined into one and brings them back to n_embd; the
  // factor 3 does not follow the length of target_layers.
  matrix("fc.weight", 3 * e, e);
  norm("blk.0.attn_norm.weight");
  norm("blk.0.attn_norm_2.weight");
  // Query, key and value read two joined vectors of n_embd values, while attn_output returns to a
  // single one.
  matrix("blk.0.attn_q.weight", 2 * e, qw);
  matrix("blk.0.attn_k.weight", 2 * e, kvw);
  matrix("blk.0.attn_v.weight", 2 * e, kvw);
  matrix("blk.0.attn_output.weight", qw, e);
  norm("blk.0.ffn_norm.weight");
  matrix("blk.0.ffn_gate.weight", e, o.n_ff);
  matrix("blk.0.ffn_up.weight", e, o.n_ff);
  matrix("blk.0.ffn_down.weight", o.n_ff, e);
  norm("output_norm.weight");
  matrix("output.weight", e, o.draft_vocab);
  // Maps draft token i to target token 2 * i, in four bytes each. A draft vocabulary of 5 maps to
  // 0, 2, 4, 6 and 8, so the target vocabulary must have at least 9 tokens.
  std::vector<std::uint8_t> d2t(4 * std::uint64_t{o.draft_vocab});
  for (std::uint32_t i = 0; i < o.draft_vocab; ++i) {
    const std::int32_t t = static_cast<std::int32_t>(2 * i);
    std::memcpy(d2t.data() + 4 * i, &t, 4);
  }
  b.tensor("d2t", {o.draft_vocab}, 26, std::move(d2t));
  return b.write_to(dir, fmt::format("{}.gguf", name));
}

std::string write_tiny_dflash(const TempDir& dir, const TinyDflashOptions& o, std::string_view name) {
  std::mt19937 rng(o.seed);
  auto values = [&](std::uint64_t n, float center, float range) { return uniform_values(rng, n, center, range); };
  GgufBuilder b;
  GgufArray layers;
  for (std::int32_t l : o.target_layers) layers.push_back(GgufValue::i32(l));
  b.kv("general.architecture", GgufValue::str("dflash"))
      .kv("dflash.block_count", GgufValue::u32(o.n_layer))
      .kv("dflash.block_size", GgufValue::u32(o.block_size))
      .kv("dflash.mask_token_id", GgufValue::u32(o.mask_token))
      .kv("dflash.embedding_length", GgufValue::u32(o.n_embd))
      .kv("dflash.feed_forward_length", GgufValue::u32(o.n_ff))
      .kv("dflash.attention.head_count", GgufValue::u32(o.n_head))
      .kv("dflash.attention.head_count_kv", GgufValue::u32(o.n_head_kv))
      .kv("dflash.attention.key_length", GgufValue::u32(o.head_dim))
      .kv("dflash.attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f))
      .kv("dflash.rope.dimension_count", GgufValue::u32(o.head_dim))
      .kv("dflash.rope.freq_base", GgufValue::f32(10000.0f))
      .kv("dflash.input_embedding_scale", GgufValue::f32(o.embedding_scale))
      .kv("dflash.target_layers", GgufValue::arr(std::move(layers)));
  // Optional keys are written only when the option is in use, so a file from default-like options
  // shows how a reader copes without them.
  if (o.output_multiplier != 1.0f) b.kv("dflash.output_multiplier", GgufValue::f32(o.output_multiplier));
  if (o.conv_kernel_size != 0)
    b.kv("dflash.conv_kernel_size", GgufValue::u32(o.conv_kernel_size))
        .kv("dflash.conv_group_size", GgufValue::u32(o.conv_group_size));
  if (o.selector_rank != 0)
    b.kv("dflash.selector_rank", GgufValue::u32(o.selector_rank))
        .kv("dflash.selector_top_k", GgufValue::u32(o.selector_top_k));
  const std::uint64_t e = o.n_embd, qw = std::uint64_t{o.n_head} * o.head_dim,
                      kvw = std::uint64_t{o.n_head_kv} * o.head_dim;
  auto matrix = [&](std::string tensor, std::uint64_t row_len, std::uint64_t rows) {
    // Drawn before the type is looked at, so the same seed gives the same floats for each
    // matrix_type.
    const std::vector<float> v = values(row_len * rows, 0.0f, o.weight_range);
    if (o.matrix_type == QuantType::F32) {
      b.f32_tensor(std::move(tensor), {row_len, rows}, v);
      return;
    }
    // There is no fallback to another type here: encode_rows throws if the row length does not fit
    // the block or the type has no encoder.
    b.tensor(std::move(tensor), {row_len, rows}, *ggml_type_of(o.matrix_type), encode_rows(o.matrix_type, v, row_len));
  };
  auto norm = [&](std::string tensor, std::uint64_t n) { b.f32_tensor(std::move(tensor), {n}, values(n, 1.0f, 0.2f)); };
  // One n_embd-wide input per target layer, so the row length follows the length of target_layers.
  matrix("dflash.fc.weight", e * o.target_layers.size(), e);
  norm("dflash.hidden_norm.weight", e);
  norm("dflash.norm.weight", e);
  for (std::uint32_t i = 0; i < o.n_layer; ++i) {
    auto t = [&](std::string_view part) { return fmt::format("dflash.blk.{}.{}.weight", i, part); };
    norm(t("attn_norm"), e);
    norm(t("ffn_norm"), e);
    norm(t("attn_q_norm"), o.head_dim);
    norm(t("attn_k_norm"), o.head_dim);
    matrix(t("attn_q"), e, qw);
    matrix(t("attn_k"), e, kvw);
    matrix(t("attn_v"), e, kvw);
    matrix(t("attn_output"), qw, e);
    matrix(t("ffn_gate"), e, o.n_ff);
    matrix(t("ffn_up"), e, o.n_ff);
    matrix(t("ffn_down"), o.n_ff, e);
    // A group size of 0, or one that does not divide n_embd, leaves out the convolution tensors,
    // while the two keys above are written all the same.
    if (o.conv_kernel_size != 0 && o.conv_group_size != 0 && e % o.conv_group_size == 0)
      for (const char* conv : {"attn_conv", "mlp_conv"}) {
        // Each block has two convolutions, each with a base of `taps` values per channel and a
        // projection that yields `taps` values per group. With n_embd 64, kernel size 3 and groups
        // of 16, taps is 6 and the projection has 4 * 6 = 24 rows.
        const std::uint64_t taps = 2 * std::uint64_t{o.conv_kernel_size};
        b.f32_tensor(fmt::format("dflash.blk.{}.{}_base.weight", i, conv), {e, taps},
                     values(e * taps, 0.3f, 0.5f));
        matrix(fmt::format("dflash.blk.{}.{}_proj.weight", i, conv), e, e / o.conv_group_size * taps);
      }
  }
  if (o.selector_rank != 0) {
    matrix("dflash.selector.hidden_proj.weight", e, o.selector_rank);
    for (const char* book : {"dflash.selector.pred_codebook.weight", "dflash.selector.succ_codebook.weight"}) {
      // The codebooks are Q8_0 whatever matrix_type says, so selector_rank must be a multiple of
      // 32 or encode_rows throws.
      const std::vector<float> rows = values(std::uint64_t{o.selector_vocab} * o.selector_rank, 0.0f, 2.0f);
      b.tensor(book, {o.selector_rank, o.selector_vocab}, *ggml_type_of(QuantType::Q8_0),
               encode_rows(QuantType::Q8_0, rows, o.selector_rank));
    }
  }
  return b.write_to(dir, fmt::format("{}.gguf", name));
}

}  // namespace torvex::fixture
