// The inkling2 engine: the configuration's and the loader's refusals, the
// layer run map and the tensors reordered at load, the host kernels against
// their defining formulas, the step path against chunked prefill in both
// metadata dialects, the context and vocabulary refusals of the forward,
// roll-back and replay, the reasoning effort and the trace line.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <filesystem>
#include <functional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "base/half.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "families/inkling2/entries.hpp"
#include "family_ops/attention_f16.hpp"
#include "families/inkling2/forward.hpp"
#include "families/inkling2/inkling2_model.hpp"
#include "families/inkling2/kernels.hpp"
#include "families/inkling2/step.hpp"
#include "families/inkling2/inkling2.hpp"
#include "gguf/model_file.hpp"
#include "family_ops/expert_split.hpp"
#include "mat/products.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

// Hands the parsed file to the caller by move. The check is EXPECT rather than ASSERT because
// gtest's fatal assertions can only be used in functions that return void; the full error text
// goes into the failure message.
GgufFile open_model(const std::string& path) {
  auto f = open_model_gguf(path);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().full());
  return std::move(*f);
}

// Overwrites the first entry with this key in place and appends one when the key is new, so a case
// can change a default or add a key the defaults lack without writing the key twice.
void set_hparam(fixture::FamilyModelOptions& o, const std::string& key, GgufValue v) {
  for (auto& [k, value] : o.hparams)
    if (k == key) {
      value = std::move(v);
      return;
    }
  o.hparams.push_back({key, std::move(v)});
}

// Erases each entry with this key. A key that is not there leaves the options unchanged, so a
// misspelt name would show up as the case loading or failing with another message.
void drop_hparam(fixture::FamilyModelOptions& o, const std::string& key) {
  std::erase_if(o.hparams, [&](const auto& kv) { return kv.first == key; });
}

// Removes the tensor from the options before the file is written, so the loader meets a file in
// which that name does not exist, not one with an empty tensor.
void drop_tensor(fixture::FamilyModelOptions& o, const std::string& name) {
  std::erase_if(o.tensors, [&](const fixture::FamilyTensor& t) { return t.name == name; });
}

// Goes the whole way through a real file: write, open, load with a context request of 0. A model
// that loads comes back as the word "loaded", so a refusal that stops working shows up as a plain
// string mismatch. The directory is declared before the file and so outlives it.
std::string load_error(const fixture::FamilyModelOptions& o) {
  fixture::TempDir dir;
  const GgufFile file = open_model(fixture::write_family_model(dir, o));
  auto m = inkling2_load_model(file, 0);
  return m ? std::string("loaded") : m.error().full();
}

// Each case makes one change to options that otherwise load, and the whole message is compared,
// not a part of it. Rewording a message, or moving one check ahead of another that the same change
// also trips, therefore fails here.
TEST(Inkling2Load, RefusesEachBadConfigurationWithItsMessage) {
  struct Case {
    // The label is used only in the failure output; the change edits the options before the file
    // is written.
    const char* what;
    std::function<void(fixture::FamilyModelOptions&)> change;
    std::string message;
  };
  // The default model has nine layer runs from five physical layers: the two-layer core runs three
  // times, which adds 2 * 2 = 4 runs. That is why the pattern is refused as 2 entries for 9 and
  // why a block_count of 3 is too small.
  const std::vector<Case> cases = {
      {"no num_loops", [](auto& o) { drop_hparam(o, "num_loops"); },
       "inkling2 files without a looped core are not supported: missing GGUF key inkling2.num_loops"},
      {"zero loops", [](auto& o) { set_hparam(o, "num_loops", GgufValue::u32(0)); }, "bad loop range"},
      {"empty core", [](auto& o) { set_hparam(o, "loop.core_end", GgufValue::u32(1)); }, "bad loop range"},
      {"pattern length", [](auto& o) { set_hparam(o, "attention.sliding_window_pattern", test::ink_u32_array({1, 0})); },
       "sliding_window_pattern: 2 entries for 9 layers"},
      {"block_count below runs", [](auto& o) { set_hparam(o, "block_count", GgufValue::u32(3)); },
       "block_count is below the layer runs of the loop"},
      {"head_count plain number", [](auto& o) { set_hparam(o, "attention.head_count", GgufValue::u32(4)); },
       "inkling2.attention.head_count"},
      {"head_count differs",
       [](auto& o) { set_hparam(o, "attention.head_count", test::ink_u32_array({4, 4, 4, 4, 4, 4, 4, 4, 2})); },
       "inkling2.attention.head_count: layers differ"},
      {"zero kv heads", [](auto& o) { set_hparam(o, "attention.head_count_kv", test::ink_u32_array(std::vector<std::uint32_t>(9, 0))); },
       "head_count 4 is not a multiple of head_count_kv 0"},
      {"short conv", [](auto& o) { set_hparam(o, "shortconv.l_cache", GgufValue::u32(1)); },
       "bad shortconv, block or window size"},
      {"zero window", [](auto& o) { set_hparam(o, "attention.sliding_window", GgufValue::u32(0)); },
       "bad shortconv, block or window size"},
      {"value width", [](auto& o) { set_hparam(o, "attention.value_length", GgufValue::u32(16)); },
       "key and value head widths differ"},
      {"qk clip", [](auto& o) { set_hparam(o, "attention.qk_clip", GgufValue::f32(-0.5f)); },
       "attention.qk_clip must be positive (got -0.5)"},
      {"loop varying", [](auto& o) { set_hparam(o, "loop.varying", GgufValue::boolean(true)); },
       "loop.varying is not supported"},
      {"missing expert count", [](auto& o) { drop_hparam(o, "expert_count"); },
       "missing GGUF key inkling2.expert_count"},
      {"expert count of another kind", [](auto& o) { set_hparam(o, "expert_count", GgufValue::str("4")); },
       "inkling2.expert_count"},
      {"no vocabulary size", [](auto& o) { drop_hparam(o, "vocab_size"); }, "missing GGUF key inkling2.vocab_size"},
      {"zero context", [](auto& o) { set_hparam(o, "context_length", GgufValue::u32(0)); },
       "inkling2.context_length is 0; the model needs a context of at least one position (give --ctx)"},
      {"relative clip", [](auto& o) { set_hparam(o, "attention.relative_clip", GgufValue::f32(0.0f)); },
       "attention.relative_clip must be positive (got 0); such files are not supported"},
      {"missing conv projection", [](auto& o) { drop_tensor(o, "blk.1.attn_k_conv_proj.weight"); },
       "missing tensor blk.1.attn_k_conv_proj.weight"},
      {"kv res query absent", [](auto& o) { drop_tensor(o, "loop_kv_res_query.weight"); },
       "missing tensor loop_kv_res_query.weight"},
      {"loop res query short",
       [](auto& o) {
         // Only the shape changes. The width stays at 64, so the refusal comes from the row count
         // and not from a width check.
         for (auto& t : o.tensors)
           if (t.name == "loop_res_query.weight") t.dims = {64, 2};
       },
       "loop_res_query: too few rows for the core layers"},
      {"rel bias count",
       [](auto& o) {
         // Six distances of four values need 24 entries. 20 is still a multiple of four, so a test
         // for divisibility alone would let it through; the count itself has to be compared.
         for (auto& t : o.tensors)
           if (t.name == "blk.2.attn_rel_bias.weight") t.dims = {20};
       },
       "attn_rel_bias: 20 values for 6 distances of 4"},
      {"query width",
       [](auto& o) {
         // The second dimension covers the query heads together: 128 is four heads of 32, while 96
         // would hold three. The message gives both shapes, so this case also fixes how shapes are
         // printed.
         for (auto& t : o.tensors)
           if (t.name == "blk.0.attn_q.weight") t.dims = {64, 96};
       },
       "tensor blk.0.attn_q.weight has shape [64, 96], expected [64, 128]"},
  };
  for (const Case& c : cases) {
    // The options are built anew for each case, so one case's change cannot reach the next.
    fixture::FamilyModelOptions o = test::inkling2_options();
    c.change(o);
    EXPECT_EQ(load_error(o), c.message) << c.what;
  }
}

// A file lists flags per layer run, while the model keeps them per physical layer. Caches stay per
// run, since each pass over the core has its own keys, values and histories: 5 layers + 2 further
// passes * 2 core layers = 9 caches, but just two loop blocks.
TEST(Inkling2Load, ReadsBothDialectsAndDropsTheRepeatedRunsFlags) {
  for (bool own : {true, false}) {
    fixture::TempDir dir;
    test::Inkling2Shape s;
    s.own_dialect = own;
    // The flags after the core differ from those inside it on purpose. In running order the nine
    // flags are 1 0 0 0 0 0 0 1 1, and taking the first five of such a list would give 1 0 0 0 0
    // instead of the expected 1 0 0 1 1.
    s.swa = {1, 0, 0, 1, 1};
    const GgufFile file = open_model(fixture::write_family_model(dir, test::inkling2_options(s)));
    auto m = inkling2_load_model(file, 0);
    ASSERT_TRUE(m.has_value()) << m.error().full();
    EXPECT_EQ(m->hparams.n_layer, 5u);
    EXPECT_EQ(m->hparams.swa, (std::vector<bool>{true, false, false, true, true}));
    EXPECT_EQ(m->run_caches.size(), 9u);
    EXPECT_EQ(m->loop_blocks.size(), 2u);
  }
}

// A request of 0 means the file's own context length, here 4096. A smaller request is kept as
// given, and a larger one comes down to 4096 without an error.
TEST(Inkling2Load, ContextRequestIsClampedAndExplicitLimitsHold) {
  fixture::TempDir dir;
  const GgufFile file = open_model(fixture::write_family_model(dir, test::inkling2_options()));
  EXPECT_EQ(inkling2_load_model(file, 0)->n_ctx_limit, 4096u);
  EXPECT_EQ(inkling2_load_model(file, 100)->n_ctx_limit, 100u);
  EXPECT_EQ(inkling2_load_model(file, 100000)->n_ctx_limit, 4096u);
}

// Both tensors are stored in one order and kept in another. A mistake in either would still load
// and give plausible numbers, so the test checks single positions with values that tell the orders
// apart.
TEST(Inkling2Load, RelativeBiasIsReorderedAndLoopGainsTransposed) {
  fixture::TempDir dir;
  test::Inkling2Shape s;
  s.R = 2;
  s.X = 3;
  fixture::FamilyModelOptions o = test::inkling2_options(s);
  const std::vector<float> stored = {0, 1, 10, 11, 20, 21};  // d0q0 d0q1 d1q0 d1q1 d2q0 d2q1
  // The remainder by 97 does not repeat along a row of 8 or of 64, so a table left untransposed
  // cannot match. Dividing by 64 gives at most 96 / 64 = 1.5 with few enough bits for f16 to hold
  // each value exactly.
  std::vector<float> gain(8 * 64);
  for (std::size_t i = 0; i < gain.size(); ++i) gain[i] = static_cast<float>(i % 97) / 64.0f;
  // Layer 0 gets the bias table. Layer 1 gets the gain because it is the first layer of the core,
  // which the loader keeps as loop block 0.
  for (auto& t : o.tensors) {
    if (t.name == "blk.0.attn_rel_bias.weight") t.values = stored;
    if (t.name == "blk.1.loop_attn_ctrl_gain.weight") t.values = gain;
  }
  const GgufFile file = open_model(fixture::write_family_model(dir, o));
  auto m = inkling2_load_model(file, 0);
  ASSERT_TRUE(m.has_value()) << m.error().full();
  // The value for distance d and bias q moves from d * 2 + q to q * 3 + (2 - d): one run per bias,
  // farthest distance first. The stored 20 (d = 2, q = 0) moves from index 4 to index 0. The
  // nearest distance ends up last, where the attention test below reads it for a token's own row.
  EXPECT_EQ(m->layers[0].attn_rel_bias, (std::vector<float>{20, 10, 0, 21, 11, 1}));
  // The stored 64 rows of 8 values become 8 rows of 64.
  const auto& kept = m->loop_blocks[0].gain[0];
  // Stored index c * 8 + r becomes r * 64 + c. For r = 1 and c = 2 the value 17 / 64 at index 17
  // must turn up at index 66, where an untransposed table would hold 66 / 64.
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t c = 0; c < 64; ++c) ASSERT_EQ(f16_to_f32(kept[r * 64 + c]), f16_to_f32(f32_to_f16(gain[c * 8 + r])));
}

// With one expert, a per-expert scale tensor holds a single value and looks just like a scale for
// the whole matrix. If the loader took it as both, the gate-up product would be multiplied by 3
// twice, giving 9.
TEST(Inkling2Load, PerExpertScalesAreNotAppliedTwiceWithOneExpert) {
  fixture::TempDir dir;
  test::Inkling2Shape s;
  s.N = 1;
  s.used = 1;
  // Turns off the fixture's own scale tensors, so the two pushed below are the only ones and sit
  // on layer 1 alone.
  s.scales = false;
  fixture::FamilyModelOptions o = test::inkling2_options(s);
  o.tensors.push_back({"blk.1.ffn_gate_up_exps.scale", {1}, true, {3.0f}});
  o.tensors.push_back({"blk.1.ffn_down_exps.scale", {1}, true, {0.5f}});
  const GgufFile file = open_model(fixture::write_family_model(dir, o));
  auto m = inkling2_load_model(file, 0);
  ASSERT_TRUE(m.has_value()) << m.error().full();
  EXPECT_EQ(m->layers[1].gate_up_scale, std::vector<float>{3.0f});
  EXPECT_EQ(m->layers[1].down_scale, std::vector<float>{0.5f});
  // The matrix's own factor must stay at 1, because the value is already kept in the per-expert
  // list and is applied from there.
  EXPECT_EQ(m->layers[1].ffn_gate_up_exps.scale, 1.0f);
  EXPECT_EQ(m->layers[1].ffn_down_exps.scale, 1.0f);
  // Layer 2 has no scale tensor and gets a neutral list of 1 per expert, so code that indexes the
  // list needs no test for its absence.
  EXPECT_EQ(m->layers[2].gate_up_scale, std::vector<float>{1.0f});
}

// A first pass uses the physical layer's index as its slot, so layers 4 and 5 keep slots 4 and 5
// even though they run last. Later core passes take slots from n_layer on: pass p (from 0) of
// layer l gets 6 + (p - 1) * 2 + (l - 2), so the third pass of layer 3 gets 9.
TEST(Inkling2Load, LayerRunMapGivesLaterCoreRunsTheirOwnSlots) {
  Inkling2Hparams hp;
  hp.n_layer = 6;
  hp.core_start = 2;
  hp.core_end = 4;
  hp.n_loops = 3;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
  // The pairs are collected in running order, so the comparison checks the order of execution as
  // well as the slot numbers.
  for (const Inkling2Run& r : inkling2_layer_run_map(hp)) got.push_back({r.slot, r.layer});
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {6, 2},
                                                                     {7, 3}, {8, 2}, {9, 3}, {4, 4}, {5, 5}};
  EXPECT_EQ(got, want);
}

// ---- kernels ---------------------------------------------------------------

std::vector<float> random_vec(std::size_t n, std::uint32_t seed) {
  // Seeding on each call makes the result depend on nothing but size and seed. Calls for different
  // inputs pass different seeds, since equal seeds would make two inputs start with the same
  // values and could hide a swap.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// The batch form and the one-token form must agree exactly in their outputs and in the history
// they leave, because a sequence may be fed partly by one and partly by the other.
TEST(Inkling2Kernels, ShortConvRunEqualsSuccessiveSteps) {
  const std::uint64_t L = 4, n = 6;
  const std::vector<float> w = random_vec(n * L, 1);
  for (bool dynamic : {false, true}) {
    // The history holds L - 1 = 3 rows. Runs of 1 and 2 tokens keep part of the old history, while
    // a run of 5 replaces it completely, so both ways of building the new history are covered.
    for (std::size_t T : {1u, 2u, 5u}) {
      std::vector<std::vector<float>> xs, dyns;
      for (std::size_t t = 0; t < T; ++t) {
        xs.push_back(random_vec(n, 10 + t));
        if (dynamic) dyns.push_back(random_vec(2 * L, 20 + t));  // two tap rows: three channels each
      }
      // Both paths start from the same non-zero history. Each call rewrites its history argument,
      // so they need separate copies.
      std::vector<float> h_run = random_vec((L - 1) * n, 3), h_step = h_run;
      const auto run = short_conv_run(xs, w, dyns, h_run, L);
      for (std::size_t t = 0; t < T; ++t) {
        // An empty span stands for having no dynamic taps, which also selects the other divisor,
        // as the next test spells out.
        const auto y = short_conv_step(xs[t], w, dynamic ? std::span<const float>(dyns[t]) : std::span<const float>(),
                                       h_step, L);
        ASSERT_EQ(y, run[t]) << "token " << t;
      }
      // Equal outputs alone would miss a wrong row left behind for the next call, so the final
      // histories are compared too.
      EXPECT_EQ(h_run, h_step);
    }
  }
}

// The expected value is computed by plain scalar loops that add in a fixed order, and the
// comparison is by bits: a kernel that adds the taps in another order would round differently and
// fail.
TEST(Inkling2Kernels, ShortConvStepHasThePlainLoopsBits) {
  // Widths with a tail past whole vectors and tap rows that do and do not
  // fall on vector boundaries.
  struct Case {
    std::uint64_t L;
    std::size_t n, tap_rows;
  };
  // The tap cases give each row 64 / 4 = 16, 30 / 3 = 10, 8 / 1 = 8 and 12 / 3 = 4 channels, so a
  // row changes both on and inside a group of eight. The width of 37 leaves five channels after
  // whole groups of eight.
  for (const Case k : {Case{3, 64, 0}, Case{3, 64, 4}, Case{3, 37, 0}, Case{4, 30, 3}, Case{2, 8, 1},
                       Case{3, 12, 3}}) {
    const std::vector<float> w = random_vec(k.n * k.L, 5), x = random_vec(k.n, 6);
    const std::vector<float> dyn = random_vec(k.tap_rows * k.L, 7);
    std::vector<float> hist = random_vec((k.L - 1) * k.n, 8);
    // The step overwrites the history, so the loops below read this copy of what it was before the
    // call.
    const std::vector<float> h0 = hist;
    const auto y = short_conv_step(x, w, dyn, hist, k.L);
    // Channels per tap row. Without tap rows the value is not used for indexing, and 1 avoids a
    // division by zero.
    const std::size_t per = k.tap_rows == 0 ? 1 : k.n / k.tap_rows;
    // The divisor is the root of the number of terms added: the input itself plus L fixed taps,
    // and L more when dynamic taps are present. For L = 3 that is sqrt(4) = 2 or sqrt(7).
    const float norm = std::sqrt(static_cast<float>(k.tap_rows == 0 ? k.L + 1 : 2 * k.L + 1));
    // Reads the window from oldest to newest: indices 0 to L - 2 come from the history, and L - 1
    // is the current input.
    const auto tap = [&](std::uint64_t j, std::size_t c) { return j + 1 == k.L ? x[c] : h0[j * k.n + c]; };
    for (std::size_t c = 0; c < k.n; ++c) {
      float acc = 0.0f;
      for (std::uint64_t j = 0; j < k.L; ++j) acc += w[c * k.L + j] * tap(j, c);
      // Dynamic taps count back from the current input, the opposite of the fixed weights. With L
      // = 3, lag 0 reads window index 2 and lag 2 reads index 0.
      for (std::uint64_t lag = 0; k.tap_rows > 0 && lag < k.L; ++lag)
        acc += dyn[c / per * k.L + lag] * tap(k.L - 1 - lag, c);
      const float want = (x[c] + acc) / norm;
      // Comparing bit patterns is stricter than comparing floats: it also tells 0 from -0.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(y[c]), std::bit_cast<std::uint32_t>(want))
          << "L " << k.L << ", n " << k.n << ", " << k.tap_rows << " tap rows, channel " << c;
    }
  }
}

// Small numbers that can be worked out by hand pin the layout: three weights per channel with the
// newest last, and history kept as whole rows with the oldest first.
TEST(Inkling2Kernels, ShortConvStepFollowsItsFormula) {
  const std::uint64_t L = 3;
  const std::vector<float> x = {1.0f, -2.0f};
  const std::vector<float> w = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  std::vector<float> hist;  // empty: zeros
  const auto y = short_conv_step(x, w, {}, hist, L);
  // With no earlier tokens just the newest weight of each channel counts: (1 + 0.3) / 2 = 0.65 for
  // channel 0, and (-2 - 1.2) / 2 = -1.6 for channel 1.
  EXPECT_FLOAT_EQ(y[0], (1.0f + 0.3f * 1.0f) / 2.0f);
  EXPECT_FLOAT_EQ(y[1], (-2.0f + 0.6f * -2.0f) / 2.0f);
  // An empty history is filled out to L - 1 = 2 rows on the first call: a row of zeros, then the
  // input just seen.
  EXPECT_EQ(hist, (std::vector<float>{0.0f, 0.0f, 1.0f, -2.0f}));
  // Dynamic taps: one row for both channels; tap 0 the current input, tap 1
  // one step back; divided by sqrt(2L + 1).
  const std::vector<float> dyn = {2.0f, 3.0f, 5.0f};
  const std::vector<float> x2 = {0.5f, 1.0f};
  const auto y2 = short_conv_step(x2, w, dyn, hist, L);
  // Channel 0 now sees 0, 1, 0.5 from oldest to newest. The fixed taps give 0.2 + 0.15 = 0.35 and
  // the dynamic ones 1 + 3 + 0 = 4, so the result is (0.5 + 4.35) / sqrt(7), about 1.833.
  const float acc0 = 0.1f * 0.0f + 0.2f * 1.0f + 0.3f * 0.5f + 2.0f * 0.5f + 3.0f * 1.0f + 5.0f * 0.0f;
  EXPECT_NEAR(y2[0], (0.5f + acc0) / std::sqrt(7.0f), 1e-6f);
}

// With the current input as the sole candidate its softmax weight is 1 whatever the query says, so
// each whole query row returns the normalised input.
TEST(Inkling2Kernels, ResidualMixWithoutBlocksIsTheNormalisedInputAndPartialRowsStayZero) {
  const std::vector<float> cur = random_vec(8, 5);
  // The query holds two whole rows of 8 and three values more. The output has the query's length,
  // 19, but the three left over do not make a row and their places stay 0.
  const std::vector<float> query = random_vec(8 * 2 + 3, 6);
  const auto out = attn_res_mix({}, cur, query);
  const auto r = ink_rms(cur, 1e-6f);
  ASSERT_EQ(out.size(), 19u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_FLOAT_EQ(out[i], r[i]);
    EXPECT_FLOAT_EQ(out[8 + i], r[i]);
  }
  for (std::size_t i = 16; i < 19; ++i) EXPECT_EQ(out[i], 0.0f);
  // With a block the weights follow a softmax of the scaled scores.
  const std::vector<std::vector<float>> blocks = {random_vec(8, 7)};
  const auto mixed = attn_res_mix(blocks, cur, std::span(query).subspan(0, 8));
  const auto b = ink_rms(blocks[0], 1e-6f);
  double s0 = 0, s1 = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    s0 += b[i] * query[i];
    s1 += r[i] * query[i];
  }
  s0 /= std::sqrt(8.0);
  s1 /= std::sqrt(8.0);
  // For two candidates the softmax reduces to a sigmoid of the score difference, so the block's
  // weight can be written directly and the current input gets the remainder.
  const double w0 = 1.0 / (1.0 + std::exp(s1 - s0));
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(mixed[i], w0 * b[i] + (1 - w0) * r[i], 1e-5);
}

// The residual mix written as plain loops: every candidate's norm, score and
// weighted sum one value at a time.
std::vector<float> plain_res_mix(const std::vector<std::vector<float>>& blocks, std::span<const float> cur,
                                 std::span<const float> query) {
  const std::size_t b = cur.size();
  std::vector<std::vector<float>> cand;
  // A candidate is normalised over its own length but copied only up to the common width: a block
  // of 42 values in a mix of width 37 has all 42 in its norm and loses its last five. An empty
  // block becomes a zero row, which still scores 0 and takes a share of the softmax.
  const auto add = [&](std::span<const float> x) {
    std::vector<float> r(b, 0.0f);
    if (!x.empty()) {
      float ss = 0.0f;
      for (float v : x) ss += v * v;
      const float sc = 1.0f / std::sqrt(ss / static_cast<float>(x.size()) + 1e-6f);
      for (std::size_t i = 0; i < std::min(b, x.size()); ++i) r[i] = x[i] * sc;
    }
    cand.push_back(std::move(r));
  };
  // Candidates go in from the newest block to the oldest, with the current input last. The order
  // does not change the mathematical sum, but it decides the rounding, and the kernel is compared
  // by bits.
  for (std::size_t i = blocks.size(); i-- > 0;) add(blocks[i]);
  add(cur);
  std::vector<float> out(query.size(), 0.0f);
  const float inv = 1.0f / std::sqrt(static_cast<float>(b));
  std::vector<float> score(cand.size());
  // Integer division leaves out a partial last row; its output keeps the zeros it was filled with.
  for (std::size_t j = 0; j < query.size() / b; ++j) {
    // The largest score is subtracted before the exponential, so the biggest term is exp(0) = 1.
    // The exponentials cannot overflow and Z is at least 1.
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < cand.size(); ++k) {
      float s = 0.0f;
      for (std::size_t i = 0; i < b; ++i) s += cand[k][i] * query[j * b + i];
      score[k] = s * inv;
      m = std::max(m, score[k]);
    }
    float Z = 0.0f;
    for (float& s : score) {
      s = std::exp(s - m);
      Z += s;
    }
    // The weight is divided by Z before it multiplies the value. Dividing the finished sum instead
    // would be equal on paper but not in the last bit.
    for (std::size_t k = 0; k < cand.size(); ++k)
      for (std::size_t i = 0; i < b; ++i) out[j * b + i] += score[k] / Z * cand[k][i];
  }
  return out;
}

// The current input counts as a candidate too, so the block counts 0, 6, 7, 8 and 16 give 1, 7, 8,
// 9 and 17 candidates: below, at and above whole groups of eight.
TEST(Inkling2Kernels, ResidualMixGivesThePlainLoopsBitsForEveryCandidateCount) {
  // Widths with and without a partial group of eight, candidate counts
  // around the groups of eight, a block of another width and an empty one.
  for (const std::size_t b : {std::size_t{37}, std::size_t{64}})
    for (const std::size_t nb : {std::size_t{0}, std::size_t{6}, std::size_t{7}, std::size_t{8}, std::size_t{16}}) {
      std::vector<std::vector<float>> blocks;
      for (std::size_t i = 0; i < nb; ++i) blocks.push_back(random_vec(b, static_cast<std::uint32_t>(100 + i)));
      // The longer block and the empty one are placed among 16 ordinary ones, so they fall inside
      // groups that also hold candidates of the normal width.
      if (nb == 16) {
        blocks[3] = random_vec(b + 5, 60);
        blocks[9].clear();
      }
      const std::vector<float> cur = random_vec(b, 7);
      const std::vector<float> query = random_vec(3 * b, 8);
      const std::vector<float> want = plain_res_mix(blocks, cur, query);
      // The query's rows one after another and on the pool.
      for (const bool pooled : {false, true}) {
        const std::vector<float> got = attn_res_mix(blocks, cur, query, pooled);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
              << "width " << b << ", " << nb << " blocks, " << (pooled ? "pooled, " : "") << "value " << i;
      }
      // With a second query of one row (and its partial tail) in the same pass.
      const std::vector<float> other = random_vec(b + 3, 9);
      // Two queries of different length share one pass over the candidates. Each must come out as
      // if it had been asked alone, including the zeros for the second one's three trailing
      // values.
      const std::vector<std::span<const float>> queries = {query, other};
      const auto each = attn_res_mix_each(blocks, cur, queries);
      ASSERT_EQ(each.size(), 2u);
      for (std::size_t q = 0; q < 2; ++q) {
        const std::vector<float> alone = plain_res_mix(blocks, cur, queries[q]);
        ASSERT_EQ(each[q].size(), alone.size());
        for (std::size_t i = 0; i < alone.size(); ++i)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(each[q][i]), std::bit_cast<std::uint32_t>(alone[i]))
              << "width " << b << ", " << nb << " blocks, query " << q << ", value " << i;
      }
    }
}

// Attention here has one more choice beside the cached rows: a sink that has a score but adds no
// value. With a single visible row the softmax over the two is a sigmoid of the row's score minus
// the sink's.
TEST(Inkling2Kernels, AttentionOverOnePositionWeighsItBySigmoidAndHonoursTheWindow) {
  const std::uint64_t hd = 32, H = 2, G = 1, R = 1, X = 2;
  const std::vector<float> q = random_vec(H * hd, 8);
  // Six rows of keys and values are prepared although token 0 sees just the first; the sliding
  // part below uses the rest.
  const std::vector<float> kf = random_vec(hd * 6, 9), vf = random_vec(hd * 6, 10);
  std::vector<std::vector<std::uint16_t>> k(1), v(1);
  for (float x : kf) k[0].push_back(f32_to_f16(x));
  for (float x : vf) v[0].push_back(f32_to_f16(x));
  // The second head's coefficient is 0, so the distance table must not affect it, while the first
  // head does pick up its bias.
  const std::vector<float> sink = {0.3f, -0.2f}, coef = {0.7f, 0.0f}, table = {0.25f, 0.5f};
  InkAttention a{.q = q, .k_rows = k, .v_rows = v, .r0 = 0, .sink = sink, .coef = coef, .table = table,
                 .sliding = false, .window = 4, .R = R, .X = X, .H = H, .G = G, .hd = hd,
                 .scale = 1.0f / std::sqrt(32.0f)};
  std::vector<float> out(H * hd, 0.0f);
  attend_head_group(a, 0, 0, out);
  for (std::uint64_t h = 0; h < H; ++h) {
    double dot = 0;
    for (std::uint64_t d = 0; d < hd; ++d) dot += q[h * hd + d] * f16_to_f32(k[0][d]);
    // The last table entry is the one for distance 0, in keeping with the reversed order the
    // loader produces. Reading the first entry would add 0.25 * 0.7 for head 0 in place of 0.5 *
    // 0.7.
    const double s = dot / std::sqrt(32.0) - sink[h] + coef[h] * table[X - 1];
    const double p = 1.0 / (1.0 + std::exp(-s));
    for (std::uint64_t d = 0; d < hd; ++d) EXPECT_NEAR(out[h * hd + d], p * f16_to_f32(v[0][d]), 1e-5);
  }
  // Token 5 of a sliding layer with a window of 4 sees rows 2..5 only: the
  // result does not depend on rows 0 and 1.
  a.sliding = true;
  a.q = std::span<const float>(q);
  // Token 5 reads its query, sink and coefficients at offsets that grow with the token index, so
  // these arrays need entries for six tokens. Repeating one query is enough, as just token 5 is
  // evaluated.
  std::vector<float> q6(6 * H * hd);
  for (std::size_t t = 0; t < 6; ++t) std::copy(q.begin(), q.end(), q6.begin() + t * H * hd);
  std::vector<float> sink6(6 * H, 0.1f), coef6(6 * H * R, 0.2f);
  a.q = q6;
  a.sink = sink6;
  a.coef = coef6;
  std::vector<float> o1(H * hd, 0.0f), o2(H * hd, 0.0f);
  attend_head_group(a, 5, 0, o1);
  // Copies with rows 0 and 1 replaced by large constants, which would visibly move the result if
  // either row took any weight.
  auto k2 = k;
  auto v2 = v;
  for (std::size_t i = 0; i < 2 * hd; ++i) {
    k2[0][i] = f32_to_f16(5.0f);
    v2[0][i] = f32_to_f16(-5.0f);
  }
  a.k_rows = k2;
  a.v_rows = v2;
  attend_head_group(a, 5, 0, o2);
  // Exact equality is right here: the rows outside the window must not be read into the result at
  // all, rather than be given a tiny weight.
  EXPECT_EQ(o1, o2);
}

// Any consecutive part of a group must give exactly the bits it has inside the whole group. That
// lets the heads be divided between workers at any point without changing a result.
TEST(Inkling2Kernels, AttentionOfOneQueryHeadIsItsPartOfTheGroupsBits) {
  // Six query heads over two K/V heads make groups of three. With 37 rows cached before the three
  // tokens, the sliding case has older rows to leave out and the full case does not have a round
  // number of rows.
  const std::uint64_t hd = 40, H = 6, G = 2, R = 2, X = 3, T = 3, rows = 37;
  const std::vector<float> q = random_vec(T * H * hd, 80), sink = random_vec(T * H, 81);
  const std::vector<float> coef = random_vec(T * H * R, 82), table = random_vec(R * X, 83);
  std::vector<std::vector<std::uint16_t>> k(G), v(G);
  for (std::uint64_t h = 0; h < G; ++h) {
    // The tripled keys spread the scores further apart, so the weights are far from equal and a
    // mistake in one row's score shows in the sum.
    for (float x : random_vec((rows + T) * hd, 90 + h)) k[h].push_back(f32_to_f16(3.0f * x));
    for (float x : random_vec((rows + T) * hd, 95 + h)) v[h].push_back(f32_to_f16(x));
  }
  for (bool sliding : {false, true}) {
    const InkAttention a{.q = q, .k_rows = k, .v_rows = v, .r0 = rows, .sink = sink, .coef = coef,
                         .table = table, .sliding = sliding, .window = 16, .R = R, .X = X, .H = H, .G = G,
                         .hd = hd, .scale = 0.2f};
    const std::uint64_t g = H / G;
    for (std::uint64_t t = 0; t < T; ++t)
      for (std::uint64_t kv = 0; kv < G; ++kv) {
        std::vector<float> group(g * hd, 0.0f);
        attend_head_group(a, t, kv, group);
        // For a group of three this covers the parts 0+1, 0+2, 0+3, 1+1, 1+2 and 2+1 (first head +
        // count).
        for (std::uint64_t first = 0; first < g; ++first)
          for (std::uint64_t count = 1; first + count <= g; ++count) {
            std::vector<float> part(count * hd, 0.0f);
            // The part's buffer starts at its own first head, so value i is compared with the
            // group's value at first * hd + i.
            attend_heads(a, t, kv, first, count, part);
            for (std::size_t i = 0; i < part.size(); ++i)
              ASSERT_EQ(std::bit_cast<std::uint32_t>(part[i]), std::bit_cast<std::uint32_t>(group[first * hd + i]))
                  << (sliding ? "sliding, " : "") << "token " << t << ", K/V head " << kv << ", heads " << first
                  << " + " << count << ", value " << i;
          }
      }
  }
}

// Processing several items together must not change any of them. The batch of seven is compared
// with each item run alone, and item 0 also with the written-out formula.
TEST(Inkling2Kernels, LoopControllerResultsDoNotDependOnTheOtherItems) {
  const std::size_t E = 32, M = 4;
  Inkling2LoopBlock b;
  for (std::size_t j = 0; j < 4; ++j) {
    // Each down matrix is twice as wide as the gain and forget matrices, since it reads the
    // normalised state and the normalised message side by side.
    for (float x : random_vec(M * 2 * E, 30 + j)) b.down[j].push_back(f32_to_f16(x));
    for (float x : random_vec(M * E, 40 + j)) b.gain[j].push_back(f32_to_f16(x));
    for (float x : random_vec(M * E, 50 + j)) b.forget[j].push_back(f32_to_f16(x));
  }
  std::vector<std::vector<float>> cur, msg;
  std::vector<LoopItem> items;
  for (std::size_t i = 0; i < 7; ++i) {
    cur.push_back(random_vec(E, 60 + i));
    msg.push_back(random_vec(E, 70 + i));
  }
  for (std::size_t i = 0; i < 7; ++i) items.push_back({cur[i], msg[i]});
  const auto all = loop_controllers(items, b, 2);
  for (std::size_t i = 0; i < 7; ++i) {
    const LoopItem one{cur[i], msg[i]};
    const auto alone = loop_controllers(std::span(&one, 1), b, 2);
    ASSERT_EQ(alone[0], all[i]) << "item " << i;
  }
  // The formula, for item 0.
  const auto rc = ink_rms(cur[0], 1e-6f), rm = ink_rms(msg[0], 1e-6f);
  std::vector<double> gate(M, 0.0);
  // The first E columns multiply the state and the next E the message. Both are normalised for the
  // gate only; the update below uses the raw vectors.
  for (std::size_t r = 0; r < M; ++r)
    for (std::size_t i = 0; i < 2 * E; ++i) gate[r] += f16_to_f32(b.down[2][r * 2 * E + i]) * (i < E ? rc[i] : rm[i - E]);
  for (std::size_t c = 0; c < E; ++c) {
    double gv = 0, fv = 0;
    for (std::size_t r = 0; r < M; ++r) {
      gv += gate[r] * f16_to_f32(b.gain[2][r * E + c]);
      fv += gate[r] * f16_to_f32(b.forget[2][r * E + c]);
    }
    // The forget value takes away a share of the state and the gain value adds a share of the
    // message. When both are 0 the state passes through unchanged; the tanh keeps each share
    // between -1 and 1.
    const double want = cur[0][c] - cur[0][c] * std::tanh(std::clamp(fv, -10.0, 10.0)) +
                        std::tanh(std::clamp(gv, -10.0, 10.0)) * msg[0][c];
    EXPECT_NEAR(all[0][c], want, 1e-4);
  }
}

TEST(Inkling2Kernels, LoopControllersAtOnceHaveTheSerialLoopsBitsAtAnyThreadCount) {
  // One item per controller (a token's step, its values split over the
  // threads) and enough items for whole groups a chunk, at 1, 3 and 8
  // threads, against the controller written out one item at a time.
  const std::size_t E = 200, M = 5;
  Inkling2LoopBlock b;
  for (std::size_t j = 0; j < 4; ++j) {
    for (float x : random_vec(M * 2 * E, 130 + j)) b.down[j].push_back(f32_to_f16(x));
    // Gain and forget weights are four times larger here than in the test above, so the summed
    // values regularly go past the clamp at 10 and both sides of it are exercised.
    for (float x : random_vec(M * E, 140 + j)) b.gain[j].push_back(f32_to_f16(4.0f * x));
    for (float x : random_vec(M * E, 150 + j)) b.forget[j].push_back(f32_to_f16(4.0f * x));
  }
  std::vector<std::vector<float>> cur, msg;
  for (std::size_t i = 0; i < 40; ++i) {
    cur.push_back(random_vec(E, 160 + i));
    msg.push_back(random_vec(E, 200 + i));
  }
  // Controller j for cur[ci] and msg[mi], one item alone on this thread.
  const auto serial = [&](std::size_t ci, std::size_t mi, std::size_t j) {
    // The reference goes through the plain scalar kernels, so it depends neither on grouping nor
    // on the pool.
    const std::vector<float> c = ink_rms(cur[ci], 1e-6f), m = ink_rms(msg[mi], 1e-6f);
    std::vector<float> u(c);
    u.insert(u.end(), m.begin(), m.end());
    std::vector<float> gate(M, 0.0f), gv(E, 0.0f), fv(E, 0.0f);
    attention_f16_detail::scores_plain(gate, 1.0f, b.down[j], M, u);
    attention_f16_detail::values_plain(gv, gate, b.gain[j], M);
    attention_f16_detail::values_plain(fv, gate, b.forget[j], M);
    std::vector<float> o(E);
    for (std::size_t k = 0; k < E; ++k)
      o[k] = cur[ci][k] - cur[ci][k] * std::tanh(std::clamp(fv[k], -10.0f, 10.0f)) +
             std::tanh(std::clamp(gv[k], -10.0f, 10.0f)) * msg[mi][k];
    return o;
  };
  for (std::size_t threads : {1u, 3u, 8u}) {
    set_pool_threads(threads);
    for (std::size_t n : {1u, 40u}) {
      std::array<std::vector<LoopItem>, 3> items;
      std::array<LoopJob, 3> jobs;
      for (std::size_t j = 0; j < 3; ++j) {
        // Each controller gets the states shifted by its own index, so no two jobs see the same
        // pairs, and results delivered to the wrong job cannot pass.
        for (std::size_t i = 0; i < n; ++i) items[j].push_back({cur[(i + j) % 40], msg[i]});
        // The jobs use controllers 1 to 3 and leave out 0, so a job's position and its controller
        // index differ; mixing up the two would fail.
        jobs[j] = {items[j], j + 1};
      }
      const auto got = loop_controllers_each(jobs, b);
      for (std::size_t j = 0; j < 3; ++j)
        for (std::size_t i = 0; i < n; ++i) {
          const std::vector<float> want = serial((i + j) % 40, i, j + 1);
          ASSERT_EQ(got[j][i].size(), E);
          for (std::size_t k = 0; k < E; ++k)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[j][i][k]), std::bit_cast<std::uint32_t>(want[k]))
                << threads << " threads, " << n << " items, controller " << j + 1 << ", item " << i << ", value " << k;
        }
    }
  }
  // The thread count belongs to the shared pool, not to this test, so it is set back to 0 instead
  // of staying at 8 for the tests that follow.
  set_pool_threads(0);
}

// A row holds the gate half and then the value half, here two and two, and the row's scale
// multiplies both. Row 1 has gates -1 and 0.5, values 1 and 1 and scale 2, which gives the pairs
// (-2, 2) and (1, 2) expected below.
TEST(Inkling2Kernels, SituRowsTakeWholeRowsPairedWithScales) {
  Inkling2Hparams hp;
  hp.n_ff_exp = 2;
  hp.situ_beta = 1.5f;
  hp.situ_linear_beta = 0.0f;
  // Ten values are two whole rows of four and half a row. The half row gives no output, so the
  // third scale is left without a partner.
  const std::vector<float> rows = {1.0f, 0.0f, 2.0f, 3.0f, -1.0f, 0.5f, 1.0f, 1.0f, 9.0f, 9.0f};  // 2.5 rows
  const std::vector<float> scales = {1.0f, 2.0f, 3.0f};
  const auto out = situ_rows(rows, scales, hp);
  ASSERT_EQ(out.size(), 4u);
  // The formula on already scaled inputs. For a gate of 1 and a value of 2: 0.731 * 1.5 *
  // tanh(0.667) * 2, about 1.278.
  const auto f = [&](float g, float u) {
    return (1.0f / (1.0f + std::exp(-g))) * 1.5f * std::tanh(g / 1.5f) * u;  // λ = 0: u linear
  };
  EXPECT_FLOAT_EQ(out[0], f(1.0f, 2.0f));
  EXPECT_EQ(out[1], 0.0f);  // g = 0
  EXPECT_FLOAT_EQ(out[2], f(-2.0f, 2.0f));
  EXPECT_FLOAT_EQ(out[3], f(1.0f, 2.0f));
}

// Splitting the experts' work over threads must not change a bit compared with the simpler passes.
// The expected sum is computed once per expert count and then held against three thread counts.
TEST(Inkling2Forward, AStepsHostExpertsHaveTheMultiProductPassBitsAtAnyThreadCount) {
  // Q8_0 expert stacks of whole eight-row groups, F = 32 (one block of rows
  // per expert) and F = 96 (a short last block), two and four experts, at 1,
  // 3 and 8 threads, against the kit's shared-input pass, SiTU over every
  // row and the per-input pass, summed in route order.
  for (const std::uint32_t F : {32u, 96u}) {
    fixture::TempDir dir;
    test::Inkling2Shape s;
    s.matrix_type = QuantType::Q8_0;
    s.F = F;
    const GgufFile file = open_model(fixture::write_family_model(dir, test::inkling2_options(s)));
    auto m = inkling2_load_model(file, 0);
    ASSERT_TRUE(m.has_value()) << m.error().full();
    const Inkling2Layer& ly = m->layers[1];
    const std::vector<float> x = random_vec(s.E, 300 + F);
    for (const std::size_t n : {2u, 4u}) {
      std::vector<Inkling2ExpertRoute> routes;
      std::vector<Mat> gus, downs;
      std::vector<float> scales;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t e = (i * 3 + 1) % s.N;
        // Each route carries its own mixing weight (0.25, 0.75, 1.25, 1.75), so giving an output
        // the weight of another route changes the sum.
        routes.push_back({expert_host_view(ly.ffn_gate_up_exps, e, s.N), expert_host_view(ly.ffn_down_exps, e, s.N),
                          0.25f + 0.5f * static_cast<float>(i), ly.gate_up_scale[e]});
        gus.push_back(routes.back().gate_up);
        downs.push_back(routes.back().down);
        scales.push_back(routes.back().gate_up_scale);
      }
      // All the gate-up products share one input and come back end to end, 2 * F values per
      // expert. The activation halves that to F per expert, which is how the inputs for the down
      // products are cut out below.
      const auto g = cpu_mat_vec_batch(gus, x);
      ASSERT_TRUE(g.has_value());
      const std::vector<float> h = situ_rows(*g, scales, m->hparams);
      std::vector<std::span<const float>> hs;
      for (std::size_t i = 0; i < n; ++i) hs.push_back(std::span(h).subspan(i * F, F));
      const auto d = cpu_mat_vec_multi(downs, hs);
      ASSERT_TRUE(d.has_value());
      std::vector<float> want(s.E, 0.0f);
      // The sum runs in route order, starting from zero. Float addition depends on its order, so
      // the threaded version has to add in this order too, whichever expert finishes first.
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < s.E; ++j) want[j] = want[j] + routes[i].weight * (*d)[i * s.E + j];
      for (const std::size_t threads : {1u, 3u, 8u}) {
        set_pool_threads(threads);
        const std::vector<float> got = inkling2_cpu_experts(routes, x, *m);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t j = 0; j < want.size(); ++j)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[j]), std::bit_cast<std::uint32_t>(want[j]))
              << "F " << F << ", " << n << " experts, " << threads << " threads, value " << j;
      }
    }
  }
  set_pool_threads(0);
}

// ---- the forward -----------------------------------------------------------

std::vector<std::uint32_t> prompt_ids(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint32_t> ids(n);
  // Ids run from 32 to 121, inside the fixture's vocabulary; repeats are allowed.
  for (auto& t : ids) t = 32 + rng() % 90;
  return ids;
}

// The logits of every position, one token a step.
std::vector<std::vector<float>> step_logits(Inkling2Model& m, std::span<const std::uint32_t> ids) {
  // Continues from whatever sequence the model already holds and leaves the new tokens in it. A
  // caller that wants a fresh start resets the session first.
  std::vector<std::vector<float>> out;
  for (std::uint32_t t : ids) out.push_back(*inkling2_decode_step(m, t));
  return out;
}

std::vector<std::vector<float>> chunk_logits(Inkling2Model& m, std::span<const std::uint32_t> ids, std::size_t chunk) {
  // Feeds the ids in runs of at most the given size; the last may be shorter, as with 21 ids in
  // chunks of 2, where the eleventh call has one. The empty second member of an input means that
  // the token's own embedding is used.
  std::vector<std::vector<float>> out;
  for (std::size_t at = 0; at < ids.size(); at += chunk) {
    std::vector<Inkling2Input> items;
    for (std::size_t i = at; i < std::min(ids.size(), at + chunk); ++i) items.push_back({ids[i], {}});
    auto r = inkling2_forward_run(m, items, {.want_logits = true, .all_logits = true, .feature_runs = {}, .want_normed = false});
    EXPECT_TRUE(r.has_value());
    for (auto& l : r->logits) out.push_back(std::move(l));
  }
  return out;
}

void expect_close(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b, double rel,
                  const std::string& what) {
  // The tolerance is relative to the largest logit of the position in the first argument, but
  // never drops below the bare factor. With 1e-4 and a largest logit of 20 a difference of 0.002
  // passes; with 0.3 it is 0.0001. The reference therefore belongs in the first place.
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t p = 0; p < a.size(); ++p) {
    ASSERT_EQ(a[p].size(), b[p].size()) << what;
    double scale = 0;
    for (float x : a[p]) scale = std::max(scale, std::fabs(static_cast<double>(x)));
    for (std::size_t i = 0; i < a[p].size(); ++i)
      ASSERT_NEAR(a[p][i], b[p][i], rel * std::max(1.0, scale)) << what << " position " << p << " logit " << i;
  }
}

// Feeding tokens one by one must agree with feeding them in chunks of various sizes. The results
// are close rather than equal because the two ways add in different orders.
TEST(Inkling2Forward, StepPathEqualsChunkedPrefillInBothDialects) {
  struct Variant {
    const char* name;
    test::Inkling2Shape shape;
    double tolerance;
  };
  std::vector<Variant> variants;
  variants.push_back({"inkling2 f32", {}, 1e-4});
  {
    test::Inkling2Shape s;
    s.own_dialect = false;
    // The cut makes the logits seven entries shorter than the token list, which the size check
    // further down takes into account.
    s.unpadded_cut = 7;
    s.softcap = 0.0f;
    variants.push_back({"inkling2_loop f32", s, 1e-4});
  }
  {
    test::Inkling2Shape s;
    s.matrix_type = QuantType::Q8_0;
    // Quantised products round their inputs, so small differences between the two ways grow
    // larger; hence a tolerance twenty times wider than for f32.
    variants.push_back({"inkling2 q8_0", s, 2e-3});
  }
  const std::vector<std::uint32_t> ids = prompt_ids(21, 3);
  for (const Variant& v : variants) {
    fixture::TempDir dir;
    const fixture::FamilyModelOptions o = test::inkling2_options(v.shape);
    const GgufFile file = open_model(fixture::write_family_model(dir, o));
    Inkling2Model m = *inkling2_load_model(file, 0);
    const auto steps = step_logits(m, ids);
    ASSERT_EQ(steps[0].size(), fixture::family_vocab_tokens(o).size() - v.shape.unpadded_cut) << v.name;
    // The sizes cover one token at a time through the run interface, small chunks with and without
    // a shorter last one, and the whole prompt of 21 in one call.
    for (std::size_t chunk : {1u, 2u, 3u, 512u}) {
      reset_inkling2_session(m);
      expect_close(steps, chunk_logits(m, ids, chunk), v.tolerance, fmt::format("{} chunk {}", v.name, chunk));
      // The recorded sequence must not depend on how it was cut up.
      EXPECT_EQ(m.tokens, ids);
    }
    // The prefill driver gives the last position's logits.
    reset_inkling2_session(m);
    const auto last = *inkling2_prefill(m, ids);
    expect_close({steps.back()}, {last}, v.tolerance, v.name);
  }
}

// A token alone takes the one-token road (every layer run as phases of
// claimed items in one pool loop); a dump forces the general passes. Both give the
// same bits: the logits, the hidden vectors of chosen layer runs and every
// run's cached rows and convolution histories, on one thread and on
// several, over enough positions to cross the sliding window (the cache
// drops rows at twice its length), attention-residual blocks and a run of
// score rows of the full layers. The shapes: plain f32 matrices (each
// product whole in an item), a wide Q8_0 model whose query, gate and
// output projections take the fast road beside key and value projections
// that do not, with fast experts, and a head width that is not a whole
// number of value column blocks.
TEST(Inkling2Step, OneTokenRoadKeepsTheGeneralPassesBits) {
  fixture::TempDir dir;
  const std::string folder = dir.file("dump");
  std::filesystem::create_directory(folder);
  test::Inkling2Shape wide;
  wide.matrix_type = QuantType::Q8_0;
  wide.E = 512;
  wide.H = 8;
  wide.G = 4;
  wide.hd = 64;
  wide.F = 64;
  wide.W = 5;
  test::Inkling2Shape narrow;
  narrow.matrix_type = QuantType::Q8_0;
  narrow.hd = 40;
  narrow.W = 6;
  const std::pair<const char*, test::Inkling2Shape> cases[] = {{"f32", {}}, {"wide q8_0", wide}, {"hd 40", narrow}};
  // Seventy positions make the sliding caches drop rows several times, so the comparison covers
  // the state after trimming and not just a growing cache.
  const std::vector<std::uint32_t> ids = prompt_ids(70, 5);
  const std::uint64_t runs[] = {0, 3, 8};
  struct Seen {
    std::vector<float> logits, features;
    std::vector<Inkling2RunCache> caches;
  };
  for (const auto& [name, shape] : cases) {
    SCOPED_TRACE(name);
    // The case name doubles as the file name, which keeps the three models apart in one directory.
    const GgufFile file = open_model(fixture::write_family_model(dir, test::inkling2_options(shape), name));
    Inkling2Model m = *inkling2_load_model(file, 0);
    const auto decode = [&](bool general) {
      if (general) set_run_switch("TORVEX_DS_DUMP", folder);
      // Confirms that the switch really selects the other road. Without this check both decodes
      // could take the same one and the comparison would prove nothing.
      EXPECT_EQ(inkling2_step_fits(m), !general);
      reset_inkling2_session(m);
      Seen seen;
      for (std::uint32_t id : ids) {
        const Inkling2Input item{id, {}};
        auto r = inkling2_forward_run(m, std::span(&item, 1),
                                      {.want_logits = true, .all_logits = false, .feature_runs = runs, .want_normed = false});
        EXPECT_TRUE(r.has_value());
        // Stops at the first failure, because the lines below read from the result.
        if (!r) break;
        seen.logits.insert(seen.logits.end(), r->logits[0].begin(), r->logits[0].end());
        for (const auto& f : r->features) {
          EXPECT_EQ(f.size(), 1u);
          for (const auto& row : f) seen.features.insert(seen.features.end(), row.begin(), row.end());
        }
      }
      // A copy, since the next decode resets the session and reuses the model's own caches.
      seen.caches = m.run_caches;
      // The switch has to be cleared before the next thread count, whose first decode expects the
      // one-token road.
      if (general) set_run_switch("TORVEX_DS_DUMP", std::nullopt);
      return seen;
    };
    // Compares sizes first and then raw bytes, which works for both the f32 and the f16 vectors
    // and is stricter than comparing floats.
    const auto same = [](const auto& a, const auto& b) {
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
    };
    for (const std::size_t threads : {1u, 3u, 8u}) {
      set_pool_threads(threads);
      const Seen fast = decode(false), general = decode(true);
      EXPECT_TRUE(same(fast.logits, general.logits)) << threads << " threads";
      // Guards against comparing two empty lists: 70 tokens * 3 runs * the model width values must
      // be there, which is 107520 for the wide model.
      EXPECT_EQ(fast.features.size(), ids.size() * std::size(runs) * shape.E);
      EXPECT_TRUE(same(fast.features, general.features)) << threads << " threads";
      ASSERT_EQ(fast.caches.size(), general.caches.size());
      for (std::size_t r = 0; r < fast.caches.size(); ++r) {
        const Inkling2RunCache &a = fast.caches[r], &b = general.caches[r];
        ASSERT_EQ(a.k_rows.size(), b.k_rows.size()) << "run " << r;
        for (std::size_t h = 0; h < a.k_rows.size(); ++h) {
          EXPECT_TRUE(same(a.k_rows[h], b.k_rows[h])) << "run " << r << " head " << h;
          EXPECT_TRUE(same(a.v_rows[h], b.v_rows[h])) << "run " << r << " head " << h;
        }
        EXPECT_TRUE(same(a.k_conv_hist, b.k_conv_hist) && same(a.v_conv_hist, b.v_conv_hist) &&
                    same(a.attn_post_hist, b.attn_post_hist) && same(a.ffn_post_hist, b.ffn_post_hist))
            << "run " << r;
      }
    }
    set_pool_threads(0);
  }
}

// The embedding table is a host view of the stored rows: a ".scale"
// companion in the file changes nothing.
TEST(Inkling2Forward, EmbeddingIgnoresAScaleCompanion) {
  fixture::TempDir dir;
  fixture::FamilyModelOptions o = test::inkling2_options();
  const std::vector<std::uint32_t> ids = prompt_ids(5, 4);
  const GgufFile plain = open_model(fixture::write_family_model(dir, o, "plain.gguf"));
  Inkling2Model a = *inkling2_load_model(plain, 0);
  const std::vector<float> want = *inkling2_prefill(a, ids);
  o.tensors.push_back({"token_embd.scale", {1}, true, {3.0f}});
  const GgufFile scaled = open_model(fixture::write_family_model(dir, o, "scaled.gguf"));
  // Checks that the extra tensor really reached the file; otherwise the equality below would hold
  // for the wrong reason.
  ASSERT_TRUE(scaled.tensors.contains("token_embd.scale"));
  Inkling2Model b = *inkling2_load_model(scaled, 0);
  EXPECT_EQ(*inkling2_prefill(b, ids), want);
}

TEST(Inkling2Forward, SoftCapBoundsTheLogits) {
  fixture::TempDir dir;
  test::Inkling2Shape s;
  // The cap is set very low so that it acts on ordinary logits; with a generous cap the bound
  // would hold even if it were never applied.
  s.softcap = 0.05f;
  const GgufFile file = open_model(fixture::write_family_model(dir, test::inkling2_options(s)));
  Inkling2Model m = *inkling2_load_model(file, 0);
  const auto logits = *inkling2_prefill(m, prompt_ids(5, 4));
  for (float x : logits) ASSERT_LE(std::fabs(x), 0.05f);
}

// A refused call must leave the sequence as it was. The token count is checked after each refusal,
// and the accepted step afterwards shows that the model can still go on.
TEST(Inkling2Forward, RefusesPastTheContextAndOutsideTheVocabularyWithoutChangingTheSequence) {
  fixture::TempDir dir;
  const GgufFile file = open_model(fixture::write_family_model(dir, test::inkling2_options()));
  Inkling2Model m = *inkling2_load_model(file, 4);
  const std::vector<std::uint32_t> ids = prompt_ids(4, 5);
  ASSERT_TRUE(inkling2_prefill(m, std::span(ids).subspan(0, 3)).has_value());
  // Three tokens are in and the limit is 4, so two more would make 5. The call is refused as a
  // whole; the one that would still fit is not taken either.
  auto bad = inkling2_prefill(m, std::span(ids).subspan(0, 2));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().full(), "context is limited to 4 tokens");
  EXPECT_EQ(m.tokens.size(), 3u);
  auto out = inkling2_decode_step(m, 1'000'000);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().full(), "token 1000000 is outside the vocabulary");
  EXPECT_EQ(m.tokens.size(), 3u);
  EXPECT_TRUE(inkling2_decode_step(m, ids[3]).has_value());  // reaching the limit is allowed
  // One value short of the model width of 64.
  const std::vector<float> row(63, 0.0f);
  const Inkling2Input wide{1, row};
  // The sequence is at its limit by now, so it is emptied first; otherwise there would be no room
  // for another token and the width check might not be what refuses.
  reset_inkling2_session(m);
  auto w = inkling2_host_forward(m, std::span(&wide, 1), true);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().full(), "embedding width mismatch");
}

// Feeds the normalised embedding of token 77 under the id 5. The logits must be those of 77 while
// the record shows 5: the row decides the computation and the id is what the sequence remembers.
TEST(Inkling2Forward, AnEmbeddingRowStandsInForTheTokenAndTheIdIsKept) {
  fixture::TempDir dir;
  const GgufFile file = open_model(fixture::write_family_model(dir, test::inkling2_options()));
  Inkling2Model m = *inkling2_load_model(file, 0);
  std::vector<float> row(64);
  ASSERT_TRUE(inkling2_embed_token_normed(m, 77, row).has_value());
  const auto by_id = *inkling2_decode_step(m, 77);
  reset_inkling2_session(m);
  const Inkling2Input item{5, row};
  const auto by_row = *inkling2_host_forward(m, std::span(&item, 1), true);
  EXPECT_EQ(by_id, by_row);
  EXPECT_EQ(m.tokens, std::vector<std::uint32_t>{5});
}

// Going back to a mark must restore the state completely. Equal logits after the replay show that
// the convolution histories came back as well as the token count.
TEST(Inkling2Forward, RollbackAndReplayGiveTheSameLogitsAndRefuseAfterATrim) {
  fixture::TempDir dir;
  const GgufFile file = open_model(fixture::write_family_model(dir, test::inkling2_options()));
  Inkling2Model m = *inkling2_load_model(file, 0);
  const std::vector<std::uint32_t> ids = prompt_ids(9, 6);
  ASSERT_TRUE(inkling2_prefill(m, std::span(ids).subspan(0, 3)).has_value());
  const Inkling2Mark mark = inkling2_mark(m);
  const auto first = step_logits(m, std::span(ids).subspan(3, 2));
  ASSERT_TRUE(inkling2_rollback(m, mark));
  EXPECT_EQ(m.tokens.size(), 3u);
  const auto again = step_logits(m, std::span(ids).subspan(3, 2));
  EXPECT_EQ(first, again);
  // Feeding past twice the window trims the sliding caches: no way back.
  ASSERT_TRUE(inkling2_rollback(m, mark));
  for (std::size_t i = 3; i < 9; ++i) ASSERT_TRUE(inkling2_decode_step(m, ids[i]).has_value());
  // The refusal is reported through the return value, and the sequence stays at its nine tokens
  // instead of being left half rolled back.
  EXPECT_FALSE(inkling2_rollback(m, mark));
  EXPECT_EQ(m.tokens.size(), 9u);
}

// One call returns two kinds of inner result: the hidden vectors after chosen layer runs, and the
// normalised input of the output head for each position.
TEST(Inkling2Forward, FeaturesOfRequestedRunsAreTheHiddenVectorsTheRunLeaves) {
  fixture::TempDir dir;
  const GgufFile file = open_model(fixture::write_family_model(dir, test::inkling2_options()));
  Inkling2Model m = *inkling2_load_model(file, 0);
  const std::vector<std::uint32_t> ids = prompt_ids(3, 7);
  std::vector<Inkling2Input> items;
  for (std::uint32_t t : ids) items.push_back({t, {}});
  const std::vector<std::uint64_t> runs = {0, 6};
  auto r = inkling2_forward_run(m, items,
                                {.want_logits = false, .all_logits = false, .feature_runs = runs, .want_normed = true});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->logits.empty());
  // The head's input: the head over it gives the logits of a plain run.
  ASSERT_EQ(r->normed.size(), 3u);
  reset_inkling2_session(m);
  const auto plain = *inkling2_host_forward(m, items, true);
  // The order matters: the product fills all rows of the output matrix, then the result is cut to
  // the length the forward returns, and the soft-cap comes last.
  std::vector<float> head(m.output.rows);
  mat_vec(m.output, r->normed[2], head);
  head.resize(plain.size());
  softcap_logits(head, m.hparams.final_logit_softcap);
  EXPECT_EQ(head, plain);
  ASSERT_EQ(r->features.size(), 2u);
  ASSERT_EQ(r->features[1].size(), 3u);
  EXPECT_EQ(r->features[1][0].size(), 64u);
  // Differing vectors show that each requested run was captured at its own time, rather than one
  // buffer being returned twice.
  EXPECT_NE(r->features[0][0], r->features[1][0]);
}


// ---- against the NumPy oracle ----------------------------------------------

bool numpy_available() {
  // The exit status of the import decides. A machine without NumPy skips the oracle test instead
  // of failing it.
  return test::run_command("/usr/bin/python3 -c 'import numpy' 2>/dev/null").status == 0;
}

std::vector<std::vector<float>> oracle_logits(const fixture::TempDir& dir, const std::string& model,
                                              std::span<const std::uint32_t> ids, const std::string& extra) {
  // Runs the reference script on the same model file and reads back its raw f64 values, one row
  // per position. The number of logits is not passed on but follows from the file size: bytes / 8
  // / positions.
  std::string list;
  for (std::uint32_t t : ids) list += fmt::format("{}{}", list.empty() ? "" : ",", t);
  const std::string out = dir.file("oracle.f64");
  // The extra options are added directly after the quoted output path, so a non-empty string has
  // to begin with a space.
  const std::string cmd = fmt::format("/usr/bin/python3 {}/tests/reference/inkling2.py '{}' --tokens {} --out '{}'{}",
                                      torvex::test::built(TORVEX_SOURCE_DIR), model, list, out, extra);
  const auto r = test::run_command(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  const std::vector<std::uint8_t> raw = fixture::read_bytes(out);
  const std::size_t width = ids.empty() ? 0 : raw.size() / 8 / ids.size();
  std::vector<std::vector<float>> rows(ids.size(), std::vector<float>(width));
  for (std::size_t p = 0; p < ids.size(); ++p)
    for (std::size_t i = 0; i < width; ++i) {
      double v;
      // The bytes are copied into a double because a byte buffer may not be read through a double
      // pointer.
      std::memcpy(&v, raw.data() + (p * width + i) * 8, 8);
      rows[p][i] = static_cast<float>(v);
    }
  return rows;
}

// Logits of every position, for models of both dialects that cover every
// layer kind: sliding and full layers, the looped core with messages, the
// relative bias, dynamic taps, experts with and without their scales, a
// core ending at the last layer, the soft-cap on and off. The oracle
// computes in f64 and the engine in f32; both round keys and values to f16,
// and a value that lands on a rounding tie one way in f64 and the other in
// f32 moves later positions by about 1e-4 of the largest logit, hence 5e-4.
TEST(Inkling2Oracle, LogitsAtEveryPositionMatch) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  // The defaults at the end let most variants leave out the position count and the reference
  // switch.
  struct Variant {
    const char* name;
    test::Inkling2Shape shape;
    double tolerance;
    std::string extra;
    std::size_t positions = 14;
    bool reference_road = false;
  };
  std::vector<Variant> variants;
  variants.push_back({"inkling2 f32", {}, 5e-4, ""});
  {
    test::Inkling2Shape s;
    s.own_dialect = false;
    s.unpadded_cut = 7;
    s.softcap = 0.0f;
    variants.push_back({"inkling2_loop f32", s, 5e-4, ""});
  }
  {
    test::Inkling2Shape s;
    // Four layers with the core as the last two, run twice: 4 + 2 = 6 runs, and no layer after the
    // loop.
    s.swa = {0, 1, 1, 0};
    s.core_start = 2;
    s.core_end = 4;
    s.loops = 2;
    s.block = 3;
    variants.push_back({"core at the end", s, 5e-4, ""});
  }
  {
    test::Inkling2Shape s;
    s.matrix_type = QuantType::Q8_0;
    s.f32_flagged = true;
    // The Q8_0 products of these rows round their input by blocks of 32, as
    // the oracle's switch does. An input on a rounding tie in f64 but not in
    // f32 moves by a step of its block; further along, such steps move other
    // inputs across ties, so only the first positions are held to 1e-2.
    variants.push_back({"inkling2 q8_0", s, 1e-2, " --q8-activations", 8});
  }
  {
    // Every matrix Q8_0 on the reference road of the matrix layer
    // (TORVEX_CPU_REF): each input rounded by blocks of 32; ties as above.
    test::Inkling2Shape s;
    s.matrix_type = QuantType::Q8_0;
    variants.push_back({"inkling2 q8_0 reference road", s, 1e-3, " --cpu-ref", 5, true});
  }
  for (const Variant& v : variants) {
    const std::vector<std::uint32_t> ids = prompt_ids(v.positions, 11);
    fixture::TempDir dir;
    const std::string path = fixture::write_family_model(dir, test::inkling2_options(v.shape));
    const GgufFile file = open_model(path);
    Inkling2Model m = *inkling2_load_model(file, 0);
    // The switch is set just around the engine's two passes. It is cleared before the script
    // starts and before the next variant, because environment variables are inherited by child
    // processes and last until removed.
    if (v.reference_road) setenv("TORVEX_CPU_REF", "1", 1);
    const auto steps = step_logits(m, ids);
    reset_inkling2_session(m);
    const auto chunks = chunk_logits(m, ids, 512);
    unsetenv("TORVEX_CPU_REF");
    const auto want = oracle_logits(dir, path, ids, v.extra);
    // The oracle's rows come first, so its largest logit sets the tolerance. Steps and chunks are
    // both held against it, which keeps an error common to the two from passing unseen.
    expect_close(want, steps, v.tolerance, v.name);
    expect_close(want, chunks, v.tolerance, std::string(v.name) + " chunked");
  }
}

// ---- commands' small services ---------------------------------------------

TEST(Inkling2Commands, ReasoningEffortTable) {
  struct Case {
    std::optional<std::string> effort;
    std::optional<bool> think;
    std::string want;
  };
  // The text is trimmed but not lowercased, so " High " is refused as "High". A given effort wins
  // over the think flag: "none" gives 0 even with thinking on. A blank text counts as not given
  // and falls back to the default of 0.9.
  const std::vector<Case> cases = {
      {" High ", {}, "error: Unknown reasoning_effort: High"},
      {"high", {}, "0.9"},
      {"0.5", {}, "0.5"},
      {"0.35", {}, "0.35"},
      {"1", {}, "error: reasoning_effort must be in [0.0, 0.99]"},
      {"nan", {}, "error: reasoning_effort must be in [0.0, 0.99]"},
      {"0", {}, "0"},
      {"none", true, "0"},
      {"xhigh", {}, "0.99"},
      {"max", {}, "0.99"},
      {"minimal", {}, "0.1"},
      {std::nullopt, true, "0.9"},
      {std::nullopt, false, "0"},
      {"  ", std::nullopt, "0.9"},
  };
  for (const Case& c : cases) {
    // Success and failure are put into one string, so the table can list refusals next to values.
    auto r = inkling2_reasoning_effort(c.effort, c.think, true);
    EXPECT_EQ(r ? *r : "error: " + r.error().full(), c.want) << c.effort.value_or("(none)");
  }
}

TEST(Inkling2Commands, TraceLineFormat) {
  // The line shows the first three and the last three values, which overlap when there are fewer
  // than six: four values print as 1 2 3 ... 2 3 4. The sum covers each value once, here 10, and
  // not the printed ones.
  EXPECT_EQ(inkling2_trace_line("x", 5, std::vector<float>{1, 2, 3, 4}), "TRACE x-5 [1 2 3 ... 2 3 4] sum=10.000000");
  EXPECT_EQ(inkling2_trace_line("x", 5, std::vector<float>{1, 2, 3}), "TRACE x-5 [1 2 3 ... 1 2 3] sum=6.000000");
  // Small values are written out in full, not with an exponent, while the sum is rounded to six
  // decimals and so loses the 0.0000001.
  EXPECT_EQ(inkling2_trace_line("q", 0, std::vector<float>{0.25f, 1e-7f, -3.5f}),
            "TRACE q-0 [0.25 0.0000001 -3.5 ... 0.25 0.0000001 -3.5] sum=-3.250000");
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

// The profile line: the eight section timers in milliseconds, the routing's
// counts, the model's expert figures; the timers and counts go back to 0
// when it prints, and add up while it does not.
TEST(Inkling2Profile, LinePrintsAndZeroesItsFigures) {
  fixture::TempDir dir;
  const GgufFile file = open_model(fixture::write_family_model(dir, test::inkling2_options()));
  Inkling2Model m = *inkling2_load_model(file, 0);
  // Timer i gets i + 1 milliseconds, so each section prints a different number and two swapped
  // labels would be noticed. The byte count is 3 MB and 5 bytes, which has to print as 3.
  const auto fill = [&] {
    for (std::size_t i = 0; i < m.timers.size(); ++i) m.timers[i] = 0.001 * static_cast<double>(i + 1);
    m.route_counts = {.cpu_expert_bytes = (3u << 20) + 5, .cpu_expert_count = 2, .copied_expert_count = 1,
                      .device_expert_count = 4};
  };
  // These two are figures the model keeps, not counters. They are set outside the fill because
  // printing must leave them alone.
  m.expert_cpu_secs = 0.00125f;
  m.cpu_share_chunk = 0.25f;
  fill();
  {
    // With the switch unset nothing is printed and nothing is cleared, so the figures filled above
    // are still there for the printing call below.
    const fixture::ScopedEnv unset("TORVEX_DS_PROF", nullptr);
    testing::internal::CaptureStderr();
    inkling2_print_profile(m, 7, 3, std::chrono::steady_clock::now());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m.timers[7], 0.008);
    EXPECT_EQ(m.route_counts.cpu_expert_count, 2u);
  }
  // An empty value is enough to switch the profile on: what matters is that the variable is set,
  // not what it holds.
  const fixture::ScopedEnv empty("TORVEX_DS_PROF", "");
  testing::internal::CaptureStderr();
  inkling2_print_profile(m, 7, 3, std::chrono::steady_clock::now());
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("PROF pos 7, 3 tokens: ")) << line;
  // The line is checked in pieces because the elapsed time in front of this part differs from run
  // to run.
  EXPECT_NE(line.find(" ms (mix 1.0, proj 2.0, scores 3.0, out-proj 4.0, route 5.0, experts-gpu 6.0, experts-cpu 7.0, "
                      "logits 8.0), expert cache hit "),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with(", expert ms cpu 1.25 copy 0.00, chunk share 0.25, CPU experts 3 MB in 2, copied up 1 of "
                             "the GPU's 4, admitted 0\n"))
      << line;
  // Printing clears the timers, so each line covers the work since the one before; the expert
  // figure checked next survives.
  for (double t : m.timers) EXPECT_EQ(t, 0.0);
  EXPECT_EQ(m.expert_cpu_secs, 0.00125f);
  testing::internal::CaptureStderr();
  // A second print straight after the first shows the cleared state in the text itself: zero
  // timers and zero counts.
  inkling2_print_profile(m, 8, 1, std::chrono::steady_clock::now());
  line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("(mix 0.0, proj 0.0, scores 0.0, out-proj 0.0, route 0.0, experts-gpu 0.0, experts-cpu 0.0, "
                      "logits 0.0)"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("CPU experts 0 MB in 0, copied up 0 of the GPU's 0"), std::string::npos) << line;
}

// Every forward call prints one line with its position and token count,
// and the single-token path counts its routed experts: on the host every
// chosen expert runs on the CPU.
TEST(Inkling2Profile, EveryForwardCallPrintsItsLine) {
  fixture::TempDir dir;
  const GgufFile file = open_model(fixture::write_family_model(dir, test::inkling2_options()));
  Inkling2Model m = *inkling2_load_model(file, 0);
  const fixture::ScopedEnv empty("TORVEX_DS_PROF", "");
  const std::vector<std::uint32_t> ids = {5, 9, 12, 3};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(inkling2_prefill(m, ids).has_value());
  ASSERT_TRUE(inkling2_decode_step(m, 7).has_value());
  const std::string out = testing::internal::GetCapturedStderr();
  // The second call starts at position 4, after the four prompt tokens. Its offset is also where
  // the search for the expert count begins, so text from the first line cannot satisfy it.
  const std::size_t first = out.find("PROF pos 0, 4 tokens: "), second = out.find("PROF pos 4, 1 tokens: ");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  // Five physical layers and two more runs of a two-layer core, 2 experts each.
  EXPECT_NE(out.find("CPU experts 0 MB in 18, copied up 0 of the GPU's 0", second), std::string::npos) << out;
}

}  // namespace
}  // namespace torvex

#include "families/inkling2/checkpoint.hpp"

namespace torvex {
namespace {

// A checkpoint taken after a prompt brings the sequence back there after
// more was fed (the sliding runs had dropped rows since): the next prompt
// part then gives the logits a sequence that never left gives.
TEST(Inkling2Checkpoint, RestoreGoesBackToTheSavedPrompt) {
  fixture::TempDir dir;
  const GgufFile file = open_model(fixture::write_family_model(dir, test::inkling2_options()));
  // Two models from one file: the first leaves the prompt and comes back, the second never leaves
  // it and supplies the expected logits.
  Inkling2Model m = *inkling2_load_model(file, 0), fresh = *inkling2_load_model(file, 0);
  const std::vector<std::uint32_t> a = {5, 9, 12, 3, 7, 1}, b = {2, 4, 6, 8, 10, 11, 13}, c = {14, 15, 16};
  ASSERT_TRUE(inkling2_prefill(m, a).has_value());
  // The checkpoint holds its own state. It stays valid while the model goes on, and it is restored
  // twice in this test.
  const Inkling2Checkpoint saved = *save_checkpoint(m);
  EXPECT_EQ(saved.tokens, a);
  // Eight more tokens follow the six saved ones, enough for the sliding runs to drop rows that a
  // plain roll-back would need.
  ASSERT_TRUE(inkling2_prefill(m, b).has_value());
  ASSERT_TRUE(inkling2_decode_step(m, 3).has_value());
  ASSERT_TRUE(restore_checkpoint(m, saved).has_value());
  EXPECT_EQ(m.tokens, a);
  const std::vector<float> got = *inkling2_prefill(m, c);
  ASSERT_TRUE(inkling2_prefill(fresh, a).has_value());
  const std::vector<float> want = *inkling2_prefill(fresh, c);
  ASSERT_EQ(got.size(), want.size());
  // Exact equality: the restored state has to be the same state, not a close recomputation.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
  // Restoring into a reset sequence works the same.
  reset_inkling2_session(m);
  ASSERT_TRUE(restore_checkpoint(m, saved).has_value());
  EXPECT_EQ(*inkling2_prefill(m, c), want);
}

// The host prefill's chunk takes TORVEX_DS_CHUNK as every family reads a
// count: "+16" is 16 and 0 runs one token at a time (neither fell back to
// the default before); what is no count keeps 512; dumping or tracing runs
// one token at a time whatever is set.
TEST(Inkling2Forward, HostChunkFromTheSwitches) {
  // A null pointer means the variable is unset, which differs from an empty string: the empty dump
  // value in the seventh row still counts as set and forces a chunk of 1.
  struct Case {
    const char* chunk;
    const char* dump;
    bool trace;
    std::size_t want;
  } cases[] = {{nullptr, nullptr, false, 512}, {"64", nullptr, false, 64}, {"+16", nullptr, false, 16},
               {"0", nullptr, false, 1},       {"-4", nullptr, false, 512}, {"8 ", nullptr, false, 512},
               {"64", "", false, 1},           {"64", nullptr, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.chunk ? c.chunk : "(unset)") << " dump " << (c.dump ? "set" : "unset")
                                    << " trace " << c.trace);
    // Both variables are set or removed for each case, so values from the surrounding environment
    // cannot leak in, and the guards end with the loop pass.
    fixture::ScopedEnv chunk("TORVEX_DS_CHUNK", c.chunk);
    fixture::ScopedEnv dump("TORVEX_DS_DUMP", c.dump);
    // No file is loaded: the chunk size follows from the switches and the trace flag, so an
    // otherwise empty model is enough.
    Inkling2Model model;
    model.trace = c.trace;
    EXPECT_EQ(inkling2_host_chunk(model), c.want);
  }
}

}  // namespace
}  // namespace torvex
