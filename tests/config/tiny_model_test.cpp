// The tiny-model builder of the test fixtures: every variant opens, reads
// its configuration and carries the tensors and encodings it promises.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "config/model_config.hpp"
#include "gguf/model_file.hpp"
#include "quant/dequant.hpp"
#include "support/tiny_model.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using fixture::TinyModelOptions;
constexpr LayerKind A = LayerKind::Attn;
constexpr LayerKind D = LayerKind::Delta;

struct Opened {
  // Declared first and so destroyed last, after the file that was opened from it.
  fixture::TempDir dir;
  GgufFile file;
  ModelConfig config;
};

// Writes the model, opens it and reads its configuration. A failing step is recorded with its
// message and gives null, so callers must assert the pointer before using it.
std::unique_ptr<Opened> open_tiny(const TinyModelOptions& o) {
  auto out = std::make_unique<Opened>();
  auto file = open_model_gguf(fixture::write_tiny_model(out->dir, o));
  EXPECT_TRUE(file) << file.error().full();
  if (!file) return nullptr;
  out->file = std::move(*file);
  auto config = read_model_config(out->file);
  EXPECT_TRUE(config) << config.error().full();
  if (!config) return nullptr;
  out->config = std::move(*config);
  return out;
}

// The values of a whole tensor as 32-bit floats.
std::vector<float> tensor_values(const GgufFile& file, const std::string& name) {
  // The lookup throws when the name is missing, which ends the test with an exception.
  const TensorInfo& info = file.tensors.at(name);
  const QuantType type = *quant_type_from_ggml(info.ggml_type);
  auto bytes = *tensor_bytes(file, info);
  std::uint64_t count = 1;
  for (auto d : info.dims) count *= d;
  std::vector<float> out(count);
  // The tensor is decoded as one long row of count values. This works because a row fills whole
  // encoding blocks, so the rows follow each other without padding.
  dequantize_row(type, bytes, out);
  return out;
}

QuantType type_of(const GgufFile& file, const std::string& name) {
  return *quant_type_from_ggml(file.tensors.at(name).ggml_type);
}

TEST(TinyModel, EncodingsRoundTripThroughTheDecoders) {
  // The fixed seed repeats the same values from run to run, so a tolerance failure can be
  // reproduced.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
  // Two rows of 256, the row length that Q4K needs for one whole block.
  std::vector<float> values(2 * 256);
  for (float& v : values) v = dist(rng);
  struct Case {
    QuantType type;
    float tolerance;
  };
  // The tolerances follow the coarseness of each encoding for values up to 0.05. F32 must be
  // exact; Q8_0 steps by about 0.05 / 127 = 0.0004, and Q4_0 by about 0.05 / 8 = 0.006, so each
  // limit sits just above one step.
  const Case cases[] = {{QuantType::F32, 0.0f},   {QuantType::F16, 1e-4f},  {QuantType::BF16, 5e-4f},
                        {QuantType::Q8_0, 5e-4f}, {QuantType::Q4_0, 7e-3f}, {QuantType::Q4K, 5e-3f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(quant_type_name(c.type));
    const auto bytes = fixture::encode_rows(c.type, values, 256);
    EXPECT_EQ(bytes.size(), 2 * row_bytes(c.type, 256));
    std::vector<float> back(values.size());
    dequantize_row(c.type, bytes, back);
    float worst = 0.0f;
    for (std::size_t i = 0; i < values.size(); ++i) worst = std::max(worst, std::fabs(back[i] - values[i]));
    EXPECT_LE(worst, c.tolerance);
  }
  // The builder has no encoder for this type and has to say so instead of writing wrong bytes.
  EXPECT_THROW(fixture::encode_rows(QuantType::Q5K, values, 256), std::invalid_argument);
  // The type falls back until the row length fits its blocks: 64 is no multiple of 256 but is one
  // of 32, 16 is neither, and 512 is two blocks of 256.
  EXPECT_EQ(fixture::tiny_matrix_type(QuantType::Q4K, 64), QuantType::Q8_0);
  EXPECT_EQ(fixture::tiny_matrix_type(QuantType::Q4K, 16), QuantType::F32);
  EXPECT_EQ(fixture::tiny_matrix_type(QuantType::Q4K, 512), QuantType::Q4K);
}

TEST(TinyModel, VariantsLoadWithTheirConfiguration) {
  struct Case {
    std::string name;
    TinyModelOptions o;
    std::vector<LayerKind> layers;
  };
  std::vector<Case> cases;
  // Starts from fresh default options for each case, so one edit cannot leak into the next. The
  // edit parameter is auto because each lambda has its own type.
  auto add = [&](std::string name, auto edit, std::vector<LayerKind> layers) {
    TinyModelOptions o;
    edit(o);
    cases.push_back({std::move(name), o, std::move(layers)});
  };
  // An empty edit tests the defaults themselves: a dense hybrid with four layers.
  add("dense hybrid", [](TinyModelOptions&) {}, {D, D, D, A});
  add("dense attention-only", [](TinyModelOptions& o) { o.hybrid = false; }, {A, A, A, A});
  add("hybrid interval 2", [](TinyModelOptions& o) { o.full_attention_interval = 2; }, {D, A, D, A});
  add("moe hybrid with shared expert",
      [](TinyModelOptions& o) {
        o.arch = "qwen35moe";
        o.n_layer = 8;
        o.n_expert = 4;
        o.shared_expert = true;
        // Layer 0 stays dense while layers 1 to 7 have experts, which exercises both branches of
        // the feed-forward check below.
        o.n_dense = 1;
      },
      {D, D, D, A, D, D, D, A});
  add("qwen3 attention-only", [](TinyModelOptions& o) { o.arch = "qwen3"; o.hybrid = false; }, {A, A, A, A});
  add("qwen3moe attention-only",
      [](TinyModelOptions& o) {
        o.arch = "qwen3moe";
        o.hybrid = false;
        o.n_expert = 4;
      },
      {A, A, A, A});
  // Flint is attention-only unless the file has recurrent flags, so the D layers here show that
  // the builder wrote them.
  add("flint hybrid by flags", [](TinyModelOptions& o) { o.arch = "flint"; o.full_attention_interval = 2; },
      {D, A, D, A});
  add("qwen3next", [](TinyModelOptions& o) { o.arch = "qwen3next"; }, {D, D, D, A});
  add("qwen4exp", [](TinyModelOptions& o) { o.arch = "qwen4exp"; }, {D, D, D, A});
  add("sensenova_loop", [](TinyModelOptions& o) { o.arch = "sensenova_loop"; }, {D, D, D, A});
  for (QuantType t : {QuantType::F16, QuantType::BF16, QuantType::Q8_0, QuantType::Q4_0}) {
    // Captures t by value; the loop variable changes with each pass.
    add(fmt::format("dense {}", quant_type_name(t)), [t](TinyModelOptions& o) { o.matrix_type = t; }, {D, D, D, A});
  }
  add("moe Q4_K",
      [](TinyModelOptions& o) {
        o.arch = "qwen35moe";
        // The sizes are raised to 256 so that the matrix rows fill whole Q4K blocks. With shorter
        // rows the builder would fall back to another encoding and the case would not test Q4K.
        o.n_embd = 256;
        o.n_ff = 256;
        o.n_expert = 4;
        o.n_ff_exp = 256;
        o.ssm_d_inner = 256;
        o.matrix_type = QuantType::Q4K;
      },
      {D, D, D, A});
  add("scale companions", [](TinyModelOptions& o) { o.scale_companion = true; }, {D, D, D, A});
  add("tied output", [](TinyModelOptions& o) { o.tied_output = true; }, {D, D, D, A});
  add("rotated dense", [](TinyModelOptions& o) { o.hadamard = true; }, {D, D, D, A});
  add("rotated dense tied", [](TinyModelOptions& o) { o.hadamard = true; o.tied_output = true; }, {D, D, D, A});
  add("rotated moe",
      [](TinyModelOptions& o) {
        o.arch = "qwen35moe";
        o.n_expert = 4;
        o.shared_expert = true;
        o.hadamard = true;
      },
      {D, D, D, A});
  // Scale companions are switched on as well, so the split also has to place those extra tensors.
  add("three shards", [](TinyModelOptions& o) { o.shards = 3; o.scale_companion = true; }, {D, D, D, A});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = open_tiny(c.o);
    // ASSERT, because the lines below dereference m.
    ASSERT_TRUE(m);
    const ModelConfig& cfg = m->config;
    const GgufFile& f = m->file;
    EXPECT_EQ(cfg.arch, c.o.arch);
    EXPECT_EQ(cfg.layers, c.layers);
    EXPECT_EQ(cfg.n_embd, c.o.n_embd);
    EXPECT_EQ(cfg.head_dim, c.o.head_dim);
    // The configuration takes this number from the embedding table, so the check ties the table's
    // rows to the builder's vocabulary.
    EXPECT_EQ(cfg.n_vocab, fixture::tiny_vocab_size());
    EXPECT_EQ(cfg.n_expert, c.o.n_expert);
    EXPECT_EQ(cfg.n_dense, c.o.n_dense);
    EXPECT_EQ(cfg.hadamard.has_value(), c.o.hadamard);
    EXPECT_EQ(f.shards.size(), c.o.shards);
    // A tied model has no output matrix of its own in the file.
    EXPECT_EQ(f.tensors.contains("output.weight"), !c.o.tied_output);

    // The feed-forward norm carries the name the architecture's files use.
    const bool ffn_norm = c.o.arch == "qwen3" || c.o.arch == "qwen3moe" || c.o.arch == "flint";
    EXPECT_EQ(f.tensors.contains("blk.0.ffn_norm.weight"), ffn_norm);
    EXPECT_EQ(f.tensors.contains("blk.0.post_attention_norm.weight"), !ffn_norm);

    // Per-layer mixer tensors follow the layer kinds, feed-forward tensors
    // the dense / expert choice.
    for (std::size_t i = 0; i < c.layers.size(); ++i) {
      // Attention layers have separate query tensors and delta layers a joint qkv tensor with
      // ssm_a. Checking both presence and absence catches a layer that carries the tensors of both
      // kinds.
      const bool attn = c.layers[i] == A;
      EXPECT_EQ(f.tensors.contains(fmt::format("blk.{}.attn_q.weight", i)), attn) << i;
      EXPECT_EQ(f.tensors.contains(fmt::format("blk.{}.attn_qkv.weight", i)), !attn) << i;
      EXPECT_EQ(f.tensors.contains(fmt::format("blk.{}.ssm_a", i)), !attn) << i;
      // The first n_dense layers keep the dense feed-forward even in an expert model. With n_dense
      // at 1, layer 0 has ffn_up and layer 1 the expert tensors.
      const bool experts = c.o.n_expert > 0 && i >= c.o.n_dense;
      EXPECT_EQ(f.tensors.contains(fmt::format("blk.{}.ffn_gate_exps.weight", i)), experts) << i;
      EXPECT_EQ(f.tensors.contains(fmt::format("blk.{}.ffn_up.weight", i)), !experts) << i;
      EXPECT_EQ(f.tensors.contains(fmt::format("blk.{}.ffn_up_shexp.weight", i)), experts && c.o.shared_expert) << i;
    }

    // Shapes, row length first.
    const std::size_t attn_layer = 3;
    // Architectures with a query gate store the gate beside the query in the same matrix, which
    // doubles its rows. Layer 3 is attention in all the variants above, so the tensor exists.
    const std::uint64_t q_rows = cfg.q_gate ? 2 * c.o.n_head * c.o.head_dim : c.o.n_head * c.o.head_dim;
    EXPECT_EQ(f.tensors.at("token_embd.weight").dims, (std::vector<std::uint64_t>{c.o.n_embd, cfg.n_vocab}));
    EXPECT_EQ(f.tensors.at(fmt::format("blk.{}.attn_q.weight", attn_layer)).dims,
              (std::vector<std::uint64_t>{c.o.n_embd, q_rows}));
    if (c.o.n_expert > 0) {
      // The down projection maps from the expert width back to the embedding width, so the row
      // length is n_ff_exp; the expert index is the last dimension.
      EXPECT_EQ(f.tensors.at("blk.3.ffn_down_exps.weight").dims,
                (std::vector<std::uint64_t>{c.o.n_ff_exp, c.o.n_embd, c.o.n_expert}));
    }
    // Attention-only variants have no delta tensors to measure.
    if (cfg.layers[0] == D) {
      // The joint projection holds one part of the inner size and two parts of groups times state
      // size. An inner size of 64 with 2 groups and a state size of 16 gives 64 + 2 * 2 * 16 = 128
      // channels.
      const std::uint64_t channels = cfg.ssm_d_inner + 2 * cfg.ssm_n_group * cfg.ssm_d_state;
      EXPECT_EQ(f.tensors.at("blk.0.attn_qkv.weight").dims, (std::vector<std::uint64_t>{c.o.n_embd, channels}));
      EXPECT_EQ(f.tensors.at("blk.0.ssm_conv1d.weight").dims, (std::vector<std::uint64_t>{c.o.ssm_conv, channels}));
    }

    // Encodings: the asked one where the row length allows it; vectors F32.
    const QuantType want = fixture::tiny_matrix_type(c.o.matrix_type, c.o.n_embd);
    EXPECT_EQ(type_of(f, "token_embd.weight"), want);
    EXPECT_EQ(type_of(f, "blk.3.attn_k.weight"), want);
    EXPECT_EQ(type_of(f, "output_norm.weight"), QuantType::F32);
    EXPECT_EQ(f.tensors.contains("blk.3.attn_k.scale"), c.o.scale_companion);

    // Every value is finite and small.
    for (const std::string name : {"token_embd.weight", "blk.3.attn_output.weight", "blk.0.attn_norm.weight"}) {
      for (float v : tensor_values(f, name)) {
        ASSERT_TRUE(std::isfinite(v)) << name;
        // With a companion the stored values are the plain ones divided by the scale, so the limit
        // is divided by it too: a scale of 0.5 allows values up to 4.
        ASSERT_LT(std::fabs(v), 2.0f / c.o.companion_scale) << name;
      }
    }
  }
}

TEST(TinyModel, TheVocabularyBuildsATokenizerWithTheChatTokens) {
  TinyModelOptions o;
  const auto m = open_tiny(o);
  ASSERT_TRUE(m);
  auto tok = load_tokenizer(m->file);
  ASSERT_TRUE(tok) << tok.error().full();
  EXPECT_EQ(tok->vocab_size(), fixture::tiny_vocab_size());
  auto ids = tok->encode("<|im_start|>user\nsay the tin<|im_end|>");
  ASSERT_TRUE(ids) << ids.error().full();
  // The first id is the chat marker itself, so the marker was matched as one token and no start
  // token was put before it.
  EXPECT_EQ(ids->front(), fixture::tiny_token_id("<|im_start|>"));
  EXPECT_EQ(ids->back(), fixture::tiny_token_id("<|im_end|>"));
  // The two bytes are the UTF-8 form of U+0120, which byte-level vocabularies use for a leading
  // space. Finding this token shows that " the" was merged into one piece.
  EXPECT_NE(std::find(ids->begin(), ids->end(), fixture::tiny_token_id("\xC4\xA0the")), ids->end());
  // Decoding has to give back the exact text, markers and newline included.
  EXPECT_EQ(tok->decode(*ids), "<|im_start|>user\nsay the tin<|im_end|>");
  for (std::string_view s : fixture::kTinySpecialTokens) EXPECT_TRUE(tok->is_special(fixture::tiny_token_id(s))) << s;
  const auto& stops = tok->stop_ids();
  // Both the end of a chat turn and the end of the text have to stop generation.
  EXPECT_NE(std::find(stops.begin(), stops.end(), fixture::tiny_token_id("<|im_end|>")), stops.end());
  EXPECT_NE(std::find(stops.begin(), stops.end(), fixture::tiny_token_id("<|endoftext|>")), stops.end());
  const GgufValue& tmpl = m->file.metadata.at("tokenizer.chat_template");
  // Checks that the value is text before the next line dereferences it.
  ASSERT_TRUE(tmpl.str());
  EXPECT_NE(tmpl.str()->find("<function="), std::string::npos);
}

// A table larger than the vocabulary (benchmark models of real sizes): the
// vocabulary is padded with unused tokens to one per row, so the file loads
// a tokenizer whose size matches the tables and whose text encodes as the
// plain vocabulary's does.
TEST(TinyModel, ALargerTablePadsTheVocabularyToItsRows) {
  TinyModelOptions o;
  // 37 more rows than the vocabulary has tokens, so the builder must add 37 unused ones.
  o.n_vocab = fixture::tiny_vocab_size() + 37;
  o.silent_control_tokens = true;
  const auto m = open_tiny(o);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->config.n_vocab, o.n_vocab);
  EXPECT_EQ(m->file.tensors.at("output.weight").dims, (std::vector<std::uint64_t>{o.n_embd, o.n_vocab}));
  auto tok = load_tokenizer(m->file);
  ASSERT_TRUE(tok) << tok.error().full();
  EXPECT_EQ(tok->vocab_size(), o.n_vocab);
  const auto plain = open_tiny(TinyModelOptions{});
  ASSERT_TRUE(plain);
  const std::string text = "The river town woke before dawn. In 1874 the bridge washed away; ";
  auto ids = tok->encode(text);
  ASSERT_TRUE(ids) << ids.error().full();
  // The ids must equal those of the plain model: padding goes behind the existing tokens and must
  // not change how text is merged or numbered.
  EXPECT_EQ(*ids, load_tokenizer(plain->file).value().encode(text).value());
  EXPECT_EQ(tok->decode(*ids), text);
  // The highest id falls in the padding. Its text carries its own id, and it is an ordinary token,
  // so decoding prints it.
  const std::uint32_t last = o.n_vocab - 1;
  EXPECT_FALSE(tok->is_special(last));
  EXPECT_EQ(tok->decode(std::vector<std::uint32_t>{last}), fmt::format("[UNUSED_{}]", last));
  // The markers stay special even with silent_control_tokens set.
  EXPECT_TRUE(tok->is_special(fixture::tiny_token_id("<|im_end|>")));
}

TEST(TinyModel, VariantsShareTheirUnderlyingWeights) {
  TinyModelOptions plain;
  plain.arch = "qwen35moe";
  plain.n_expert = 4;
  TinyModelOptions rotated = plain;
  rotated.hadamard = true;
  TinyModelOptions scaled = plain;
  scaled.scale_companion = true;
  TinyModelOptions split = plain;
  split.shards = 3;
  const auto p = open_tiny(plain);
  const auto r = open_tiny(rotated);
  const auto s = open_tiny(scaled);
  const auto t = open_tiny(split);
  // All four models must have opened before any of them is dereferenced below.
  ASSERT_TRUE(p && r && s && t);

  // The rotated file stores R·row for every routed expert row, and the
  // plain rows elsewhere.
  const Hadamard& h = *r->config.hadamard;
  // In an expert model the rotation covers the routed expert matrices, not the dense ones, which
  // is why attn_qkv is compared for equality further down.
  EXPECT_FALSE(h.dense);
  for (const std::string name : {"blk.1.ffn_gate_exps.weight", "blk.1.ffn_down_exps.weight"}) {
    const auto a = tensor_values(p->file, name);
    const auto b = tensor_values(r->file, name);
    const std::uint64_t ne0 = p->file.tensors.at(name).dims[0];
    // Walks the tensor row by row, since the rotation acts on one row of ne0 values at a time.
    // Running over the flat data takes in the rows of all the experts.
    for (std::size_t at = 0; at < a.size(); at += ne0) {
      auto want = hadamard_rotate(h, std::span<const float>(a.data() + at, ne0));
      ASSERT_TRUE(want);
      for (std::size_t i = 0; i < ne0; ++i) ASSERT_NEAR(b[at + i], (*want)[i], 1e-6) << name;
    }
  }
  EXPECT_EQ(tensor_values(p->file, "blk.1.attn_qkv.weight"), tensor_values(r->file, "blk.1.attn_qkv.weight"));

  // Scaled values times the companion scale are the plain values.
  const auto a = tensor_values(p->file, "blk.3.attn_q.weight");
  const auto b = tensor_values(s->file, "blk.3.attn_q.weight");
  const float scale = tensor_values(s->file, "blk.3.attn_q.scale").at(0);
  EXPECT_EQ(scale, 0.5f);
  // Exact equality is possible because the scale is a power of two: dividing and multiplying by
  // 0.5 changes only the exponent of a float.
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(b[i] * scale, a[i]);

  // A split model holds the same tensors, spread over the parts.
  EXPECT_EQ(t->file.tensors.size(), p->file.tensors.size());
  // Collects the part number of each tensor. A size of 3 shows that no part was left without
  // tensors.
  std::set<std::uint32_t> shards_used;
  for (const auto& [name, info] : t->file.tensors) shards_used.insert(info.shard);
  EXPECT_EQ(shards_used.size(), 3u);
  EXPECT_EQ(tensor_values(t->file, "output.weight"), tensor_values(p->file, "output.weight"));
  // Splitting must not affect anything that the reader derives from metadata or the tensor
  // directory.
  EXPECT_EQ(t->config, p->config);
}

TEST(TinyModel, RotatedDenseFileRotatesItsMatricesAndEmbeddings) {
  TinyModelOptions plain;
  TinyModelOptions rotated = plain;
  rotated.hadamard = true;
  const auto p = open_tiny(plain);
  const auto r = open_tiny(rotated);
  ASSERT_TRUE(p && r);
  const Hadamard& h = *r->config.hadamard;
  EXPECT_TRUE(h.dense);
  // An embedding row turns back with the blockwise transform, then the signs.
  const auto a = tensor_values(p->file, "token_embd.weight");
  auto b = tensor_values(r->file, "token_embd.weight");
  // A view of row 7 inside b, so the transform below works in place; b is not const for this
  // reason.
  std::span<float> row(b.data() + 64 * 7, 64);
  // Rotating applies the signs first and the block transform second. The transform is its own
  // inverse, so undoing it means transform, then signs, in the reverse order.
  hadamard_blocks(row, h.block);
  const auto& signs = *hadamard_signs(h, 64);
  // The signs are 1 or -1, so multiplying by them a second time cancels them. The small tolerance
  // covers float rounding.
  for (std::size_t i = 0; i < 64; ++i) EXPECT_NEAR(row[i] * signs[i], a[64 * 7 + i], 1e-6);
  // Norms and the recurrent beta projection are not rotated.
  EXPECT_EQ(tensor_values(p->file, "blk.0.ssm_beta.weight"), tensor_values(r->file, "blk.0.ssm_beta.weight"));
  // Guards against a builder that sets the rotation metadata but stores the plain matrix.
  EXPECT_NE(tensor_values(p->file, "blk.0.ssm_out.weight"), tensor_values(r->file, "blk.0.ssm_out.weight"));

  // Grouped value heads: an ssm_out row of the file times the scan output
  // as the model turns it (permuted head by head, then rotated) is the
  // plain row times the plain output.
  TinyModelOptions grouped = rotated;
  grouped.hadamard_grouped = true;
  const auto g = open_tiny(grouped);
  ASSERT_TRUE(g);
  const Hadamard& hg = *g->config.hadamard;
  ASSERT_TRUE(hg.grouped);
  // The permutation has to exist for this width and head layout before the rotation below can
  // apply it.
  ASSERT_TRUE(hadamard_group_perm(hg, 64, grouped.ssm_n_group, grouped.ssm_dt_rank));
  std::vector<float> y(64);
  // A varied input whose entries differ, so that a wrong permutation changes the products. With a
  // constant vector the order of the entries would not matter.
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = std::sin(0.7f * static_cast<float>(i) + 0.3f);
  // A copy, since the rotation works in place and y is still needed for the plain product.
  std::vector<float> turned = y;
  ASSERT_TRUE(hadamard_rotate_in_place(hg, turned, grouped.ssm_n_group, grouped.ssm_dt_rank));
  const auto plain_out = tensor_values(p->file, "blk.0.ssm_out.weight");
  const auto grouped_out = tensor_values(g->file, "blk.0.ssm_out.weight");
  for (std::size_t at = 0; at < plain_out.size(); at += 64) {
    // Permutation and rotation both preserve dot products, so turning the row and the vector alike
    // leaves the result unchanged. The sums are kept in double so that adding up 64 terms stays
    // well within the tolerance.
    double want = 0, got = 0;
    for (std::size_t i = 0; i < 64; ++i) {
      want += static_cast<double>(plain_out[at + i]) * y[i];
      got += static_cast<double>(grouped_out[at + i]) * turned[i];
    }
    ASSERT_NEAR(got, want, 1e-5) << "row " << at / 64;
  }
}

TEST(TinyModel, RefusesOptionsThatDoNotFit) {
  fixture::TempDir dir;
  // Applies one edit to fresh default options and expects the builder to throw. The directory is
  // shared by the calls.
  auto bad = [&](auto edit) {
    TinyModelOptions o;
    edit(o);
    EXPECT_THROW(fixture::write_tiny_model(dir, o), std::invalid_argument);
  };
  // The default model has no experts, so a shared expert has nothing to go beside.
  bad([](TinyModelOptions& o) { o.shared_expert = true; });
  // 48 is not a power of two, which the block transform needs.
  bad([](TinyModelOptions& o) { o.hadamard = true; o.hadamard_block = 48; });
  // 3 experts cannot be chosen out of 2.
  bad([](TinyModelOptions& o) { o.n_expert = 2; o.n_expert_used = 3; });
  // Only the combination is refused: a rotated dense model may be tied, and a rotated expert model
  // loads with its own output matrix.
  bad([](TinyModelOptions& o) { o.n_expert = 2; o.hadamard = true; o.tied_output = true; });
  // The inner size of 64 does not divide by 3 value heads; the reader refuses such sizes as well.
  bad([](TinyModelOptions& o) { o.ssm_dt_rank = 3; });
  // One row fewer than the vocabulary would leave the last token without an embedding.
  bad([](TinyModelOptions& o) { o.n_vocab = fixture::tiny_vocab_size() - 1; });
}

}  // namespace
}  // namespace torvex
