/*
 * Builds a small, complete GGUF model in memory from a description of architecture, tensors and
 * vocabulary, and can write it into a test's folder. The token list comes first, because its
 * length fills the open dimensions and its order gives the ids. Keys, tokenizer entries and
 * tensors are then added to one GgufBuilder. Random weights come from a single seeded generator,
 * so the order of the tensors decides which numbers each one gets.
 */
#include "support/family_model.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

#include <fmt/core.h>

#include "support/byte_tokens.hpp"
#include "support/tiny_model.hpp"

namespace torvex::fixture {
namespace {

std::size_t merged_count() { return tiny_vocab_merges().size(); }

}  // namespace

// Ids follow from position: the base tokens first, then the special tokens in the order given.
std::vector<std::string> family_vocab_tokens(const FamilyModelOptions& o) {
  std::vector<std::string> tokens;
  if (o.vocabulary == FamilyVocabulary::ByteLevel) {
    tokens = tiny_vocab_tokens();
  } else {
    for (unsigned b = 0; b < 256; ++b) tokens.push_back(stand_in(static_cast<unsigned char>(b)));
  }
  for (const std::string& s : o.special_tokens) {
    // A repeated text would leave family_token_id finding only the first of two ids. With the
    // ByteLevel vocabulary this also refuses a special token that the tiny vocabulary already
    // holds.
    if (std::find(tokens.begin(), tokens.end(), s) != tokens.end())
      throw std::invalid_argument(fmt::format("family model: token {} given twice", s));
    tokens.push_back(s);
  }
  return tokens;
}

// Builds the whole list again and searches it from the front, so the id agrees with the list the
// builder writes.
std::uint32_t family_token_id(const FamilyModelOptions& o, std::string_view token) {
  const std::vector<std::string> tokens = family_vocab_tokens(o);
  auto it = std::find(tokens.begin(), tokens.end(), token);
  if (it == tokens.end()) throw std::invalid_argument(fmt::format("family model: no token {}", token));
  return static_cast<std::uint32_t>(it - tokens.begin());
}

GgufBuilder family_model_builder(const FamilyModelOptions& o) {
  if (o.arch.empty()) throw std::invalid_argument("family model: no architecture");
  if (o.matrix_type != QuantType::F32 && o.matrix_type != QuantType::F16 && o.matrix_type != QuantType::Q8_0 &&
      o.matrix_type != QuantType::Q4_0)
    throw std::invalid_argument("family model: matrices are F32, F16, Q8_0 or Q4_0");
  const std::vector<std::string> tokens = family_vocab_tokens(o);
  const auto n_vocab = static_cast<std::uint64_t>(tokens.size());

  GgufBuilder b;
  b.kv("general.architecture", GgufValue::str(o.arch));
  for (const auto& [key, value] : o.hparams) b.kv(o.arch + "." + key, value);

  // The vocabulary: byte tokens normal, merged tokens normal, every special
  // token a control token.
  const std::size_t normal = o.vocabulary == FamilyVocabulary::ByteLevel ? 256 + merged_count() : 256;
  GgufArray types;
  // Type 1 is a normal token and 3 a control token. In the Small vocabulary ids 0 to 255 get 1 and
  // id 256, the first special token, gets 3.
  for (std::size_t i = 0; i < tokens.size(); ++i) types.push_back(GgufValue::i32(i < normal ? 1 : 3));
  std::vector<std::string> merges;
  if (o.vocabulary == FamilyVocabulary::ByteLevel) merges = tiny_vocab_merges();
  GgufArray eog;
  for (const std::string& s : o.stop_tokens) eog.push_back(GgufValue::u32(family_token_id(o, s)));
  b.kv("tokenizer.ggml.model", GgufValue::str("gpt2"))
      .kv("tokenizer.ggml.pre", GgufValue::str("qwen2"))
      .kv("tokenizer.ggml.tokens", texts(tokens))
      .kv("tokenizer.ggml.token_type", GgufValue::arr(std::move(types)))
      .kv("tokenizer.ggml.merges", texts(merges))
      .kv("tokenizer.ggml.add_bos_token", GgufValue::boolean(false));
  // The first stop token becomes the single end-of-sequence id, so the order of stop_tokens
  // matters; the list holds all of them.
  if (!o.stop_tokens.empty()) {
    b.kv("tokenizer.ggml.eos_token_id", GgufValue::u32(family_token_id(o, o.stop_tokens.front())));
    b.kv("tokenizer.ggml.eog_token_ids", GgufValue::arr(std::move(eog)));
  }

  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<float> dist(-o.weight_range, o.weight_range);
  for (const FamilyTensor& t : o.tensors) {
    std::vector<std::uint64_t> dims = t.dims;
    std::uint64_t count = 1;
    for (std::uint64_t& d : dims) {
      // With the Small vocabulary and two special tokens, {64, 0} becomes {64, 258}, which makes
      // 16512 values.
      if (d == 0) d = n_vocab;
      count *= d;
    }
    std::vector<float> values(count);
    const bool norm = dims.size() == 1 && t.name.find("norm") != std::string::npos;
    // Random numbers are drawn even for a tensor whose values are given below, so giving values
    // does not shift the weights of the tensors after it.
    for (float& v : values) v = norm ? o.norm_value : dist(rng);
    if (!t.values.empty()) {
      if (t.values.size() != count)
        throw std::invalid_argument(fmt::format("family model: {} values given for the {} of {}", t.values.size(),
                                                count, t.name));
      values = t.values;
    }
    // Only whole blocks can be encoded: under Q8_0 a row of 64 values is encoded, while a row of
    // 48 leaves 16 over and stays F32.
    QuantType type = QuantType::F32;
    if (!t.keep_f32 && dims.size() >= 2 && o.matrix_type != QuantType::F32)
      type = dims[0] % block_size(o.matrix_type) != 0 ? QuantType::F32 : o.matrix_type;
    if (type == QuantType::F32)
      b.f32_tensor(t.name, dims, values);
    else
      b.tensor(t.name, dims, *ggml_type_of(type), encode_rows(type, values, dims[0]));
  }
  return b;
}

std::string write_family_model(const TempDir& dir, const FamilyModelOptions& o, std::string_view name) {
  return family_model_builder(o).write_to(dir, name);
}

}  // namespace torvex::fixture
