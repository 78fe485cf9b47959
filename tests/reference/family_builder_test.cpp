// The family model builder: files open, the vocabulary carries the family's
// special tokens as single ids and its stop ids, the keys carry the family
// prefix, and the four encodings store the same weights.
#include <gtest/gtest.h>

#include <cmath>

#include "gguf/model_file.hpp"
#include "quant/dequant.hpp"
#include "support/family_model.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using fixture::FamilyModelOptions;
using fixture::FamilyVocabulary;

// Builds small family models from one set of options and reads them back through the project's own
// loader, tokenizer and row decoder. hy4_like describes the model, and the tests vary its matrix
// encoding and vocabulary. The first test writes a file per combination, checks its keys, tokens
// and tensor types, and stores the decoded attn_q weights by encoding; once the loops end, these
// are compared with the F32 copy. The second test passes options that the builder must reject with
// std::invalid_argument.
FamilyModelOptions hy4_like(QuantType type, FamilyVocabulary vocabulary) {
  FamilyModelOptions o;
  o.arch = "hy_v4_flash";
  o.hparams = {{"block_count", GgufValue::u32(1)}, {"embedding_length", GgufValue::u32(64)}};
  // The 0 is filled in with the vocabulary size when the file is written. The `true` further down
  // keeps ffn_gate_inp in F32 whatever matrix_type says.
  o.tensors = {{"token_embd.weight", {64, 0}},
               {"blk.0.attn_norm.weight", {64}},
               {"blk.0.attn_q.weight", {64, 32}},
               {"blk.0.ffn_gate_inp.weight", {64, 4}, true},
               {"blk.0.odd.weight", {48, 2}}};
  o.matrix_type = type;
  o.vocabulary = vocabulary;
  o.special_tokens = {"<｜hy_start:opensource｜>", "<｜hy_end:opensource｜>", "<think:opensource>"};
  o.stop_tokens = {"<｜hy_end:opensource｜>"};
  return o;
}

// Decodes the whole tensor in one call, treating its rows as one long row. A missing name or an
// unsupported type throws, which fails the running test.
std::vector<float> values_of(const GgufFile& file, const std::string& name) {
  const TensorInfo& t = file.tensors.at(name);
  const QuantType type = quant_type_from_ggml(t.ggml_type).value();
  std::uint64_t count = 1;
  for (std::uint64_t d : t.dims) count *= d;
  std::vector<float> out(count);
  const auto bytes = tensor_bytes(file, t).value();
  dequantize_row(type, bytes, out);
  return out;
}

TEST(FamilyBuilder, WritesTheFamilysFile) {
  fixture::TempDir dir;
  std::map<QuantType, std::vector<float>> q_values;
  for (const QuantType type : {QuantType::F32, QuantType::F16, QuantType::Q8_0, QuantType::Q4_0}) {
    // Both vocabularies use the same file name and the same q_values entry, so the values compared
    // at the end come from the Small run.
    for (const FamilyVocabulary vocabulary : {FamilyVocabulary::ByteLevel, FamilyVocabulary::Small}) {
      const FamilyModelOptions o = hy4_like(type, vocabulary);
      const std::string path = fixture::write_family_model(dir, o, fmt::format("m{}.gguf", quant_type_name(type)));
      auto file = open_model_gguf(path);
      ASSERT_TRUE(file) << file.error().full();
      EXPECT_EQ(gguf_architecture(*file), "hy_v4_flash");
      EXPECT_TRUE(file->metadata.contains("hy_v4_flash.block_count"));

      auto tok = load_tokenizer(*file);
      ASSERT_TRUE(tok) << tok.error().full();
      const std::uint32_t end = fixture::family_token_id(o, "<｜hy_end:opensource｜>");
      auto ids = tok->encode("hi<｜hy_end:opensource｜><think:opensource>");
      ASSERT_TRUE(ids);
      // "hi" gives two ids and the special tokens one each, which puts the end token at index 2. A
      // special token split into pieces would raise the count.
      EXPECT_EQ(ids->size(), 4u);
      EXPECT_EQ((*ids)[2], end);
      EXPECT_NE(std::find(tok->stop_ids().begin(), tok->stop_ids().end(), end), tok->stop_ids().end());

      // Vocabulary-sized dimensions, encodings as asked, F32 kept where asked.
      const std::uint64_t n_vocab = fixture::family_vocab_tokens(o).size();
      EXPECT_EQ(file->tensors.at("token_embd.weight").dims, (std::vector<std::uint64_t>{64, n_vocab}));
      EXPECT_EQ(quant_type_from_ggml(file->tensors.at("blk.0.attn_q.weight").ggml_type).value(), type);
      EXPECT_EQ(quant_type_from_ggml(file->tensors.at("blk.0.ffn_gate_inp.weight").ggml_type).value(), QuantType::F32);
      EXPECT_EQ(quant_type_from_ggml(file->tensors.at("blk.0.attn_norm.weight").ggml_type).value(), QuantType::F32);
      // 48 is no whole number of blocks
      const QuantType odd = type == QuantType::Q8_0 || type == QuantType::Q4_0 ? QuantType::F32 : type;
      // 48 values are one and a half blocks of 32, so the block encodings fall back to F32, while
      // F16 has no blocks and stays.
      EXPECT_EQ(quant_type_from_ggml(file->tensors.at("blk.0.odd.weight").ggml_type).value(), odd);
      for (float v : values_of(*file, "blk.0.attn_norm.weight")) EXPECT_EQ(v, 1.0f);
      q_values[type] = values_of(*file, "blk.0.attn_q.weight");
    }
  }
  // The same weights in every encoding, within the encoding's rounding.
  const auto& exact = q_values[QuantType::F32];
  float max_abs = 0;
  for (float v : exact) max_abs = std::max(max_abs, std::fabs(v));
  // Without a lower bound, weights near zero would meet the tolerances below whatever the decoder
  // did. The upper bound is the 0.05 from which those tolerances are worked out.
  EXPECT_GT(max_abs, 0.01f);
  EXPECT_LE(max_abs, 0.05f);
  for (std::size_t i = 0; i < exact.size(); ++i) {
    EXPECT_NEAR(q_values[QuantType::F16][i], exact[i], 1e-4);
    // A Q8_0 step is the block's largest magnitude over 127, at most about 0.0004 here. Rounding
    // costs half a step, so a full one leaves room.
    EXPECT_NEAR(q_values[QuantType::Q8_0][i], exact[i], 0.05f / 127 + 1e-6);
    // Q4_0: sixteen steps of an eighth of the block's largest magnitude, the
    // side opposite it ending a step short.
    EXPECT_NEAR(q_values[QuantType::Q4_0][i], exact[i], 0.05f / 8 + 1e-6);
  }
}

TEST(FamilyBuilder, RefusesWhatItCannotWrite) {
  fixture::TempDir dir;
  // Q4_1 is a valid QuantType but not one of the encodings the builder writes.
  FamilyModelOptions o = hy4_like(QuantType::Q4_1, FamilyVocabulary::Small);
  EXPECT_THROW(fixture::write_family_model(dir, o), std::invalid_argument);
  // Starts again from valid options, so that the repeated special token is the one reason left to
  // throw.
  o = hy4_like(QuantType::F32, FamilyVocabulary::Small);
  o.special_tokens.push_back("<think:opensource>");
  EXPECT_THROW(fixture::write_family_model(dir, o), std::invalid_argument);
}

}  // namespace
}  // namespace torvex
