// Tiny synthetic model files of the family engines: the family's own
// architecture name and key prefix, the tensors the family's tables name
// (given by the test), small random weights in F32, F16, Q8_0 or Q4_0, and either
// the byte-level vocabulary of the tiny main-architecture models or a small
// vocabulary that carries the family's special tokens as single tokens.
//
//   fixture::TempDir dir;
//   fixture::FamilyModelOptions o;
//   o.arch = "hy_v4_flash";
//   o.hparams = {{"block_count", GgufValue::u32(2)}, {"embedding_length", GgufValue::u32(64)}};
//   o.tensors = {{"token_embd.weight", {64, 0}}, {"blk.0.attn_q.weight", {64, 64}}};
//   o.special_tokens = {"<｜hy_start:opensource｜>", "<｜hy_end:opensource｜>"};
//   std::string path = fixture::write_family_model(dir, o);
//
// A dimension of 0 stands for the vocabulary's size (embedding and output
// tables). The same options always give the same file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gguf/value.hpp"
#include "quant/quant_type.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::fixture {

enum class FamilyVocabulary : std::uint8_t {
  // The 256 byte tokens, the tiny models' merges and chat tokens, then the
  // family's special tokens (a gpt2 vocabulary).
  ByteLevel,
  // The 256 byte tokens and the family's special tokens only, no merges.
  Small,
};

struct FamilyTensor {
  std::string name;
  std::vector<std::uint64_t> dims;  // row length first; 0: the vocabulary's size
  bool keep_f32 = false;            // norms, biases, routers: never encoded
  std::vector<float> values = {};   // given values (all of them); empty: the builder's own
};

struct FamilyModelOptions {
  std::string arch;  // "general.architecture" and the key prefix
  // Hyper-parameters, keys without the "{arch}." prefix.
  std::vector<std::pair<std::string, GgufValue>> hparams;
  std::vector<FamilyTensor> tensors;
  // F32, F16, Q8_0 or Q4_0: the encoding of every tensor of two or more
  // dimensions not kept in F32; a row length that is no whole number of
  // blocks (32 values) stays F32.
  QuantType matrix_type = QuantType::F32;
  FamilyVocabulary vocabulary = FamilyVocabulary::ByteLevel;
  std::vector<std::string> special_tokens;     // control tokens, each one token
  std::vector<std::string> stop_tokens;        // of the special tokens: end-of-generation ids
  std::uint32_t seed = 1;
  float weight_range = 0.05f;                  // uniform in [-range, range]
  float norm_value = 1.0f;                     // one-dimensional "*norm*" tensors hold this
};

// The vocabulary's tokens, in id order.
std::vector<std::string> family_vocab_tokens(const FamilyModelOptions& o);
// The id of a token (throws when absent).
std::uint32_t family_token_id(const FamilyModelOptions& o, std::string_view token);
// The file's keys and tensors, for a caller that adds keys outside the
// family's prefix before writing.
GgufBuilder family_model_builder(const FamilyModelOptions& o);
// Writes dir/name and returns its path.
// Lists of 32-bit counts and floats as metadata values.
inline GgufValue u32_list(const std::vector<std::uint32_t>& v) {
  GgufArray a;
  for (std::uint32_t x : v) a.push_back(GgufValue::u32(x));
  return GgufValue::arr(std::move(a));
}

inline GgufValue f32_list(const std::vector<float>& v) {
  GgufArray a;
  for (float x : v) a.push_back(GgufValue::f32(x));
  return GgufValue::arr(std::move(a));
}

std::string write_family_model(const TempDir& dir, const FamilyModelOptions& o,
                               std::string_view name = "family.gguf");

}  // namespace torvex::fixture
