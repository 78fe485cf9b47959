// Loading the generic model: tensors found and checked against the
// configuration at load (errors name the tensor), the state of a sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "gguf/model_file.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using fixture::TinyModelOptions;

// The base options shared by the tests below; each test changes only the fields it is about.
TinyModelOptions small(std::string arch = "qwen35") {
  TinyModelOptions o;
  o.arch = std::move(arch);
  o.vocabulary = false;
  return o;
}

// Loads the model after `edit` changed its builder; the load's error text.
std::string load_error(const TinyModelOptions& o, const std::function<void(fixture::GgufBuilder&)>& edit) {
  fixture::TempDir dir;
  fixture::GgufBuilder b = fixture::tiny_model_builder(o);
  edit(b);
  // The edited file must still open: a failure here is not returned as text, only an error from
  // load_model is.
  GgufFile f = open_model_gguf(b.write_to(dir, "m.gguf")).value();
  auto m = load_model(f, false);
  // A load that succeeds gives the empty string, so a case expecting "" asserts that the edited
  // model loads.
  return m ? std::string() : m.error().full();
}

// A name that matches nothing leaves the builder as it was; the load then succeeds and the case
// fails on an empty error text.
void drop(fixture::GgufBuilder& b, std::string_view name) {
  std::erase_if(b.tensors, [&](const auto& t) { return t.name == name; });
}

// Replaces a tensor by zeros of the new shape. Type, dimensions and bytes change together, so the
// file stays consistent and only the loader's shape check can object. The size is dims[0] *
// dims[1], so dims needs two entries, with a vector written as {8, 1}. For {64, 100} that is 6400
// floats, or 25600 bytes.
void reshape(fixture::GgufBuilder& b, std::string_view name, std::vector<std::uint64_t> dims) {
  for (auto& t : b.tensors)
    if (t.name == name) {
      std::vector<float> zeros(dims[0] * dims[1], 0.0f);
      t.dims = dims;
      // Type 0 is F32 in ggml, matching the float data written below whatever type the tensor had
      // before.
      t.ggml_type = 0;
      t.data.assign(reinterpret_cast<const std::uint8_t*>(zeros.data()),
                    reinterpret_cast<const std::uint8_t*>(zeros.data() + zeros.size()));
    }
}

TEST(ModelLoad, RefusesMissingAndMisshapenTensorsNamingThem) {
  TinyModelOptions moe = small("qwen35moe");
  moe.n_expert = 4;
  struct Case {
    const char* what;
    TinyModelOptions opts;
    std::function<void(fixture::GgufBuilder&)> edit;
    const char* error;
  };
  // Each case breaks one tensor, so the error can only name that one. Layer 3 is the attention
  // layer of the small model and layers 0 to 2 are recurrent, hence the layer numbers in the
  // attention and recurrent edits. For the expert stack, 64 outputs times 4 experts make the 256
  // rows expected.
  const Case cases[] = {
      {"attention query", small(), [](auto& b) { drop(b, "blk.3.attn_q.weight"); }, "missing tensor blk.3.attn_q.weight"},
      {"recurrent taps", small(), [](auto& b) { drop(b, "blk.0.ssm_conv1d.weight"); },
       "missing tensor blk.0.ssm_conv1d.weight"},
      {"output norm", small(), [](auto& b) { drop(b, "output_norm.weight"); }, "missing tensor output_norm.weight"},
      {"query width", small(), [](auto& b) { reshape(b, "blk.3.attn_q.weight", {64, 100}); },
       "tensor blk.3.attn_q.weight: 64 x 100 values, expected 64 x 128"},
      {"output rows", small(), [](auto& b) { reshape(b, "output.weight", {32, 10}); },
       "tensor output.weight: rows of 32 values, expected 64"},
      {"recurrent projection", small(), [](auto& b) { reshape(b, "blk.1.attn_qkv.weight", {64, 100}); },
       "tensor blk.1.attn_qkv.weight: 64 x 100 values, expected 64 x 128"},
      {"convolution taps", small(), [](auto& b) { reshape(b, "blk.1.ssm_conv1d.weight", {3, 128}); },
       "tensor blk.1.ssm_conv1d.weight: 3 x 128 values, expected 4 x 128"},
      {"short norm of a head", small(), [](auto& b) { reshape(b, "blk.3.attn_k_norm.weight", {8, 1}); },
       "tensor blk.3.attn_k_norm.weight: 8 values, expected at least 16"},
      {"router", moe, [](auto& b) { reshape(b, "blk.0.ffn_gate_inp.weight", {64, 3}); },
       "tensor blk.0.ffn_gate_inp.weight: 64 x 3 values, expected 64 x 4"},
      {"expert stack", moe, [](auto& b) { reshape(b, "blk.0.ffn_down_exps.weight", {32, 200}); },
       "tensor blk.0.ffn_down_exps.weight: 32 x 200 values, expected 32 x 256"},
  };
  // The whole text is compared, so a reworded loader message has to be changed here too. EXPECT
  // lets the remaining cases run after a failure.
  for (const Case& c : cases) EXPECT_EQ(load_error(c.opts, c.edit), c.error) << c.what;
}

GgufValue counts(std::vector<std::uint32_t> v) {
  GgufArray a;
  for (std::uint32_t x : v) a.push_back(GgufValue::u32(x));
  return GgufValue::arr(std::move(a));
}

// The per-layer-embedding description: a table of 3 heads per n-gram order
// (6 offsets and sizes, n_embd = 6 x 16 values), with one key changed.
TEST(ModelLoad, PerLayerEmbeddingGeometryIsChecked) {
  struct Case {
    const char* what;
    std::function<void(fixture::GgufBuilder&)> edit;
    const char* error;
  };
  // Builds an edit that overwrites the value of a key already in the metadata; an absent key is
  // not added. The value is captured by copy because the edit runs after this call has returned.
  auto set = [](const char* key, GgufValue v) {
    return [key, v](fixture::GgufBuilder& b) {
      for (auto& [k, old] : b.metadata)
        if (k == key) old = v;
    };
  };
  // An empty error means the model must load. Dropping the output norm is accepted here, though
  // the same edit is an error for the model without per-layer embeddings. In the bigram case the
  // three multipliers stay, and the geometry error is the one expected.
  const Case cases[] = {
      {"valid", [](auto&) {}, ""},
      {"no output norm", [](auto& b) { drop(b, "output_norm.weight"); }, ""},
      {"bigrams", set("qwen35.ple.ngram_size", GgufValue::u32(2)), "unsupported PLE geometry"},
      {"no heads", set("qwen35.ple.heads_per_ngram", GgufValue::u32(0)), "unsupported PLE geometry"},
      {"short kernel", set("qwen35.ple.conv_kernel", GgufValue::u32(3)), "unsupported PLE geometry"},
      {"a size 0", set("qwen35.ple.head_vocab_sizes", counts({5, 5, 0, 5, 5, 5})), "bad PLE metadata"},
      {"two multipliers", set("qwen35.ple.layer_multipliers", counts({3, 5})), "bad PLE metadata"},
      {"text eos", set("qwen35.ple.eos_token_id", GgufValue::str("x")), "qwen35.ple.eos_token_id"},
  };
  TinyModelOptions o = small();
  // The width must equal 6 table heads times 16 values, which is 96. Six attention heads keep 16
  // values per head.
  o.n_embd = 96;
  o.n_head = 6;
  o.n_head_kv = 3;
  for (const Case& c : cases) {
    const std::string error = load_error(o, [&](fixture::GgufBuilder& b) {
      b.kv("qwen35.embedding_length_per_layer_input", GgufValue::u32(16));
      b.kv("qwen35.ple.heads_per_ngram", GgufValue::u32(3));
      b.kv("qwen35.ple.ngram_size", GgufValue::u32(3));
      b.kv("qwen35.ple.conv_kernel", GgufValue::u32(4));
      b.kv("qwen35.ple.layer_multipliers", counts({3, 5, 7}));
      // The offsets are running sums of the sizes: six heads of 5 rows start at 0, 5, 10, 15, 20
      // and 25 and end at 30, the row count of the table below.
      b.kv("qwen35.ple.head_offsets", counts({0, 5, 10, 15, 20, 25}));
      b.kv("qwen35.ple.head_vocab_sizes", counts({5, 5, 5, 5, 5, 5}));
      b.kv("qwen35.ple.eos_token_id", GgufValue::u32(2));
      std::vector<float> table(16 * 30, 0.0f);
      b.f32_tensor("per_layer_token_embd.weight", {16, 30}, table);
      // The edit runs last because set only changes keys that are already there.
      c.edit(b);
    });
    EXPECT_EQ(error, c.error) << c.what;
  }
}

TEST(ModelLoad, TiedOutputUsesTheEmbeddingTable) {
  fixture::TempDir dir;
  TinyModelOptions o = small();
  o.tied_output = true;
  GgufFile f = open_model_gguf(fixture::write_tiny_model(dir, o)).value();
  Model m = load_model(f, false).value();
  // Equal pointers show that the output shares the table's storage; equal contents alone would
  // also pass for a copy.
  EXPECT_EQ(m.output.data, m.token_embd.data);
  EXPECT_EQ(host_ram_bytes(m), 0u);
}

TEST(ModelLoad, StateHoldsEmptyAttentionRowsAndZeroedRecurrentState) {
  fixture::TempDir dir;
  TinyModelOptions o = small();
  GgufFile f = open_model_gguf(fixture::write_tiny_model(dir, o)).value();
  Model m = load_model(f, false).value();
  SequenceState s = alloc_layer_caches(m);
  ASSERT_EQ(s.layers.size(), 4u);
  // std::get throws if the layer holds the other kind of cache, so this loop also checks that
  // layers 0 to 2 are recurrent.
  for (int i = 0; i < 3; ++i) {
    const auto& d = std::get<DeltaCache>(s.layers[i]);
    // The 3 rows are one fewer than the 4 convolution taps, as the current input supplies the last
    // one: 128 * 3 gives 384 values.
    EXPECT_EQ(d.conv.size(), 128u * 3);  // (64 + 2 * 2 * 16) channels, 3 rows
    EXPECT_EQ(d.state.size(), 16u * 4 * 16);
    EXPECT_TRUE(std::all_of(d.state.begin(), d.state.end(), [](float v) { return v == 0.0f; }));
  }
  const auto& a = std::get<AttnCache>(s.layers[3]);
  EXPECT_TRUE(a.k.empty() && a.v.empty() && a.idx_k.empty());
  EXPECT_EQ(s.n_past, 0u);
  EXPECT_TRUE(s.ple_conv_state.empty());
  // History starts at -1 rather than 0, since 0 could be a real token id.
  EXPECT_EQ(s.ple_history[0], -1);
}

TEST(ModelLoad, AStateOfAnotherModelIsRefused) {
  fixture::TempDir dir;
  TinyModelOptions o = small();
  GgufFile f = open_model_gguf(fixture::write_tiny_model(dir, o)).value();
  Model m = load_model(f, false).value();
  SequenceState s = alloc_layer_caches(m);
  // Leaves 3 caches for 4 layers, so the count check refuses the state.
  s.layers.pop_back();
  auto r = forward_step(m, s, embed_token(m, 1).value(), s.next_pos, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "the sequence state holds 3 layers for a model of 4");
  std::swap(s.layers[0], s.layers[1]);
  // The shortened state is replaced by a full one; otherwise the count error would come up again
  // before the kinds are looked at.
  s = alloc_layer_caches(m);
  // The count stays 4, so only the check of each layer's kind can refuse this state. Layer 0 now
  // holds the attention cache of layer 3 and is the first mismatch reported.
  std::swap(s.layers[0], s.layers[3]);
  r = forward_step(m, s, embed_token(m, 1).value(), s.next_pos, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "layer 0: the state holds an attention cache for a recurrent layer");
}

}  // namespace
}  // namespace torvex
