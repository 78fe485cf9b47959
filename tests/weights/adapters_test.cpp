/*
 * Checks reading LoRA adapter files and attaching them to a model. The tests write small GGUF
 * files to a temporary directory, load them, and compare products, notes on stderr or error texts.
 * The flag given to attach_lora picks the road: false merges the deltas into copies of the
 * weights, true records them in the LoraSet under the tensor's data pointer, to be added after the
 * base product. Stacked expert tensors are not merged on either road; their deltas are added by
 * name and expert index.
 */
#include "weights/adapters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"
#include "support/random.hpp"
#include "weights/products.hpp"

namespace torvex {
namespace {

using fixture::GgufBuilder;
using fixture::random_floats;
using fixture::ScopedEnv;
using fixture::TempDir;

// Adds "{target}.lora_a" [in, rank(, experts)] and "{target}.lora_b"
// [rank, out(, experts)] with random values.
void add_pair(GgufBuilder& b, const std::string& target, std::uint64_t in, std::uint64_t rank, std::uint64_t out,
              std::uint32_t seed, std::uint64_t experts = 1) {
  // Dimensions run innermost first: A is rank rows of in values, B is out rows of rank values.
  // With in 64, rank 4 and out 3 that is 256 and 12 values.
  std::vector<std::uint64_t> da = {in, rank}, db = {rank, out};
  // A pair for one expert stays two-dimensional, the plain form of an adapter; the third dimension
  // appears for real stacks.
  if (experts != 1) {
    da.push_back(experts);
    db.push_back(experts);
  }
  b.f32_tensor(target + ".lora_a", da, random_floats(in * rank * experts, seed));
  // The next seed keeps B from repeating A's values, so callers space their seeds by at least two
  // where pairs must differ.
  b.f32_tensor(target + ".lora_b", db, random_floats(rank * out * experts, seed + 1));
}

// A model with F32 and Q8_0 matrices of 64 x 3 (row length 64, 3 rows) and
// stacked experts of 4 x (64 x 2).
struct Fixture {
  // Members are built in declaration order, so both variables are in place before the constructor
  // writes the model and are released last.
  ScopedEnv preload{"TORVEX_PRELOAD", "0"};
  ScopedEnv ple{"TORVEX_PLE", nullptr};
  TempDir dir;
  std::string model_path;

  Fixture() {
    GgufBuilder b;
    b.f32_tensor("blk.0.attn_q.weight", {64, 3}, random_floats(64 * 3, 1));
    b.filled_tensor("blk.0.attn_v.weight", {64, 3}, QuantType::Q8_0, 0x11);
    // Eight rows are 4 experts of 2 rows each; load() must set n_expert to the same 4 for the
    // stack to divide this way.
    b.filled_tensor("blk.0.ffn_down_exps.weight", {64, 8}, QuantType::Q8_0, 0);
    model_path = b.write_to(dir, "m.gguf");
  }
  // The weights are built from the file beside them. Declared second, they are destroyed first,
  // and the heap allocation in load() keeps the file at one address.
  struct Loaded {
    GgufFile file;
    ModelWeights weights;
  };
  // Each call opens the file again and builds fresh weights, so one test can hold a merged and an
  // unmerged model side by side.
  std::unique_ptr<Loaded> load() const {
    auto l = std::make_unique<Loaded>();
    l->file = open_model_gguf(model_path).value();
    ModelConfig c;
    c.n_layer = 1;
    c.n_expert = 4;
    l->weights = build_model_weights(l->file, nullptr, c).value();
    return l;
  }
};

// Attaches the same adapters on both roads and expects (W + sBA)x to match Wx plus the separately
// added deltas.
TEST(LoraAdapters, RunTimeDeltasEqualMergedWeights) {
  Fixture f;
  GgufBuilder first, second;
  first.kv("adapter.lora.alpha", GgufValue::f32(8.0f));  // rank 4: s = 2 x scale
  add_pair(first, "blk.0.attn_q.weight", 64, 4, 3, 10);
  add_pair(first, "blk.0.attn_v.weight", 64, 4, 3, 20);
  add_pair(second, "blk.0.attn_q.weight", 64, 2, 3, 30);
  // The first adapter's factor is 0.5 x 8 / 4 = 1; the second has no alpha, so its scale of 0.25
  // counts alone. attn_q takes both adapters, attn_v just the first.
  const std::vector<std::pair<std::string, float>> list = {{first.write_to(f.dir, "a.gguf"), 0.5f},
                                                           {second.write_to(f.dir, "b.gguf"), 0.25f}};
  const std::vector<float> x = random_floats(64, 99);

  for (const char* name : {"blk.0.attn_q.weight", "blk.0.attn_v.weight"}) {
    SCOPED_TRACE(name);
    auto merged = f.load();
    LoraSet merged_set;
    ASSERT_TRUE(attach_lora(merged->weights, false, 4, list, merged_set));
    // A merged tensor must leave no delta behind, or the adapter would count twice.
    EXPECT_TRUE(merged_set.deltas.empty());
    EXPECT_TRUE(merged->weights.merged_names.contains(name));
    std::vector<float> want(3);
    tensor_matvec(weights_tensor(merged->weights, name).value(), x, want);

    auto fast = f.load();
    LoraSet fast_set;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(attach_lora(fast->weights, true, 4, list, fast_set));
    const std::string notes = testing::internal::GetCapturedStderr();
    // There are three pairs but two distinct tensors: the two pairs on attn_q count once.
    EXPECT_NE(notes.find("lora: 2 tensors take their deltas at run time"), std::string::npos) << notes;
    EXPECT_TRUE(fast->weights.merged_names.empty());
    const TensorView view = weights_tensor(fast->weights, name).value();
    std::vector<float> got(3);
    tensor_matvec(view, x, got);
    // Taken before the next call, which adds the deltas to got in place; afterwards the plain
    // product would be lost.
    const std::vector<float> base = got;
    // Deltas are looked up by data pointer, so the view has to come from the model this set was
    // attached to.
    add_tensor_lora(fast_set, view.data, x, got);
    for (std::size_t o = 0; o < 3; ++o) {
      // The two roads round in a different order, so equality is relative: for a value of 9 the
      // margin is 0.001.
      EXPECT_NEAR(got[o], want[o], 1e-4f * (1.0f + std::fabs(want[o]))) << o;
      EXPECT_GT(std::fabs(got[o] - base[o]), 1e-3f) << o;  // the delta is not trivial
    }
  }
}

TEST(LoraAdapters, AlphaAndScale) {
  Fixture f;
  struct Case {
    const char* what;
    std::optional<GgufValue> alpha;
    float expect;
  };
  // Numbers of the listed types become a float. A negative integer, a string, even one that spells
  // a number, and a missing key give 0, which leaves the scale undivided by the rank.
  const Case cases[] = {
      {"f32", GgufValue::f32(16.0f), 16.0f},     {"u64", GgufValue::u64(7), 7.0f},
      {"negative i32", GgufValue::i32(-3), 0.0f}, {"bool", GgufValue::boolean(true), 1.0f},
      {"string", GgufValue::str("16"), 0.0f},    {"absent", std::nullopt, 0.0f},
      {"f64", GgufValue::f64(2.5), 2.5f},
  };
  // Numbers the file names so that no case overwrites the file of an earlier one.
  int i = 0;
  for (const Case& c : cases) {
    GgufBuilder b;
    if (c.alpha) b.kv("adapter.lora.alpha", *c.alpha);
    add_pair(b, "blk.0.attn_q.weight", 64, 8, 3, 1);
    auto a = load_lora_adapter(b.write_to(f.dir, fmt::format("a{}.gguf", i++)), 1.0f);
    ASSERT_TRUE(a) << c.what << ": " << a.error().full();
    EXPECT_EQ(a->alpha, c.expect) << c.what;
  }
  // alpha 16, rank 8, scale 1: s = 2.
  GgufBuilder b;
  b.kv("adapter.lora.alpha", GgufValue::f32(16.0f));
  add_pair(b, "blk.0.attn_q.weight", 64, 8, 3, 1);
  const std::string path = b.write_to(f.dir, "s.gguf");
  auto a = load_lora_adapter(path, 1.0f).value();
  EXPECT_EQ(lora_factor(a, a.targets.begin()->second), 2.0f);
  // The same file loaded with scale 1 above, so the refusal can come from the scale alone.
  for (float bad : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    auto e = load_lora_adapter(path, bad);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), fmt::format("lora: {}: scale must be finite", path));
  }
}

TEST(LoraAdapters, LoadErrors) {
  Fixture f;
  const std::string t = "blk.0.attn_q.weight";
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> build;
    std::string message;
  };
  // Each case writes one malformed pair, and the whole message is compared, so a change of wording
  // or of the order of the checks shows up here.
  const std::vector<Case> cases = {
      {"no lora_b", [&](GgufBuilder& b) { b.f32_tensor(t + ".lora_a", {4, 2}, random_floats(8, 1)); },
       "missing lora_b"},
      {"no lora_a", [&](GgufBuilder& b) { b.f32_tensor(t + ".lora_b", {2, 3}, random_floats(6, 1)); },
       "missing lora_a"},
      {"one dimension",
       [&](GgufBuilder& b) {
         // One dimension gives a row length but no rank.
         b.f32_tensor(t + ".lora_a", {8}, random_floats(8, 1));
         b.f32_tensor(t + ".lora_b", {2, 3}, random_floats(6, 1));
       },
       "lora: blk.0.attn_q.weight: rank or dimensions missing"},
      {"zero rank",
       [&](GgufBuilder& b) {
         // A rank of 0 makes both tensors hold zero values, hence the empty data.
         b.f32_tensor(t + ".lora_a", {4, 0}, {});
         b.f32_tensor(t + ".lora_b", {0, 3}, {});
       },
       "lora: blk.0.attn_q.weight: empty dimension"},
      {"ranks differ",
       [&](GgufBuilder& b) {
         // B's first dimension is its rank: 3 here, against the 2 of A's second dimension.
         b.f32_tensor(t + ".lora_a", {4, 2}, random_floats(8, 1));
         b.f32_tensor(t + ".lora_b", {3, 3}, random_floats(9, 1));
       },
       "lora: blk.0.attn_q.weight: lora_b rank 3 != lora_a rank 2"},
      {"experts differ",
       [&](GgufBuilder& b) {
         // A has a third dimension of 2; B has none, which counts as one expert.
         b.f32_tensor(t + ".lora_a", {4, 2, 2}, random_floats(16, 1));
         b.f32_tensor(t + ".lora_b", {2, 3}, random_floats(6, 1));
       },
       "lora: blk.0.attn_q.weight: expert count differs between lora_a and lora_b"},
      {"truncated a",
       [&](GgufBuilder& b) {
         // The first three dimensions describe a sound matrix of 8 values, so the shape checks
         // pass. The 0 in the fourth leaves the tensor without data, and the length check has to
         // catch it.
         b.f32_tensor(t + ".lora_a", {4, 2, 1, 0}, {});
         b.f32_tensor(t + ".lora_b", {2, 3}, random_floats(6, 1));
       },
       "lora: blk.0.attn_q.weight: truncated lora_a"},
  };
  int i = 0;
  for (const Case& c : cases) {
    GgufBuilder b;
    c.build(b);
    auto a = load_lora_adapter(b.write_to(f.dir, fmt::format("e{}.gguf", i++)), 1.0f);
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error().message(), c.message) << c.what;
  }
}

// A target that is absent or of the wrong shape costs a note, not the attachment: the call
// succeeds and the remaining pair still takes effect.
TEST(LoraAdapters, FastPathNotesAndSkips) {
  Fixture f;
  GgufBuilder b;
  add_pair(b, "blk.0.attn_q.weight", 64, 2, 3, 1);
  add_pair(b, "blk.0.attn_k.weight", 64, 2, 3, 2);  // not in the model
  add_pair(b, "blk.0.attn_v.weight", 32, 2, 3, 3);  // wrong row length
  const std::vector<std::pair<std::string, float>> list = {{b.write_to(f.dir, "a.gguf"), 1.0f}};
  auto m = f.load();
  LoraSet set;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(attach_lora(m->weights, true, 4, list, set));
  const std::string notes = testing::internal::GetCapturedStderr();
  EXPECT_NE(notes.find("lora: target blk.0.attn_k.weight not found, skipping"), std::string::npos) << notes;
  // Notes give rows x row length, the reverse of the file's dimension order: {64, 3} reads as
  // 3x64.
  EXPECT_NE(notes.find("lora: target blk.0.attn_v.weight is 3x64, adapter is 3x32 with 1 experts; skipping"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("lora: 1 tensors take their deltas at run time"), std::string::npos) << notes;
  ASSERT_EQ(set.deltas.size(), 1u);
  // The adapter is kept with its skipped pairs too, which is why the byte count below includes
  // them.
  EXPECT_EQ(set.adapters.size(), 1u);
  const auto q = weights_tensor(m->weights, "blk.0.attn_q.weight").value();
  EXPECT_EQ(set.deltas.at(q.data).size(), 1u);
  // Pairs of 64, 64 and 32 inputs and 3 outputs, one matrix each.
  EXPECT_EQ(lora_host_ram_bytes(set), 4u * ((64 + 3) + (64 + 3) + (32 + 3)));

  // A missing adapter file ends the attachment, keeping nothing new.
  const std::vector<std::pair<std::string, float>> missing = {{f.dir.file("none.gguf"), 1.0f}};
  EXPECT_FALSE(attach_lora(m->weights, true, 4, missing, set));
}

TEST(LoraAdapters, ReattachingUndoesEarlierMerges) {
  Fixture f;
  GgufBuilder b;
  add_pair(b, "blk.0.attn_q.weight", 64, 2, 3, 1);
  const std::vector<std::pair<std::string, float>> list = {{b.write_to(f.dir, "a.gguf"), 1.0f}};
  auto m = f.load();
  // Kept for its data pointer. Comparing pointers, not values, shows whether the name resolves to
  // a merged copy or to the model's own bytes.
  const TensorView original = weights_tensor(m->weights, "blk.0.attn_q.weight").value();
  LoraSet set;
  ASSERT_TRUE(attach_lora(m->weights, false, 4, list, set));
  EXPECT_NE(weights_tensor(m->weights, "blk.0.attn_q.weight").value().data, original.data);
  // An empty list detaches: the call first undoes what the earlier one merged and then has nothing
  // to add.
  ASSERT_TRUE(attach_lora(m->weights, false, 4, {}, set));
  EXPECT_EQ(weights_tensor(m->weights, "blk.0.attn_q.weight").value().data, original.data);
  EXPECT_TRUE(m->weights.merged.empty());
  EXPECT_TRUE(m->weights.merged_names.empty());
  EXPECT_TRUE(set.adapters.empty());
}

// Checks the deltas of a stacked expert tensor against a product written out in double precision.
TEST(LoraAdapters, ExpertDeltas) {
  Fixture f;
  const std::string name = "blk.0.ffn_down_exps.weight";
  const std::vector<float> x = random_floats(64, 5);
  // One expert: the same delta for every routed expert; four: expert e's.
  for (std::uint64_t experts : {1u, 4u}) {
    SCOPED_TRACE(experts);
    GgufBuilder b;
    add_pair(b, name, 64, 2, 2, 7, experts);
    const std::vector<std::pair<std::string, float>> list = {
        {b.write_to(f.dir, fmt::format("x{}.gguf", experts)), 0.5f}};
    auto m = f.load();
    LoraSet set;
    // Merging is asked for here, yet the expert stack is left to run time.
    ASSERT_TRUE(attach_lora(m->weights, false, 4, list, set));
    EXPECT_TRUE(m->weights.merged_names.empty());  // never merged
    const LoraPair& p = set.adapters[0].targets.at(name);
    for (std::uint64_t e = 0; e < 4; ++e) {
      // Starting from nonzero values shows that the delta is added to y and does not replace it.
      std::vector<float> y = {1.0f, -1.0f};
      add_lora_delta(set, name, x, y, true, e);
      // An adapter with one expert has a single matrix pair, at index 0, which serves every routed
      // expert.
      const std::uint64_t k = experts == 1 ? 0 : e;
      for (std::uint64_t o = 0; o < 2; ++o) {
        double want = o == 0 ? 1.0 : -1.0;
        // Adds s x B[o][r] x (A[r] . x) for each r. A is indexed by rank row, B by output row, and
        // s is the bare scale 0.5 because the file has no alpha.
        for (std::uint64_t r = 0; r < 2; ++r) {
          double t = 0;
          for (std::uint64_t j = 0; j < 64; ++j) t += double(p.a[k][r * 64 + j]) * x[j];
          want += t * 0.5 * p.b[k][o * 2 + r];
        }
        EXPECT_NEAR(y[o], want, 1e-4) << "expert " << e;
      }
    }
    // An expert index past the adapter's experts adds nothing.
    if (experts == 4) {
      std::vector<float> y = {1.0f, -1.0f};
      add_lora_delta(set, name, x, y, true, 9);
      EXPECT_EQ(y, (std::vector<float>{1.0f, -1.0f}));
    }
  }
  // Two experts on a four-expert model fail at attachment.
  GgufBuilder b;
  add_pair(b, name, 64, 2, 2, 7, 2);
  const std::vector<std::pair<std::string, float>> list = {{b.write_to(f.dir, "two.gguf"), 1.0f}};
  auto m = f.load();
  LoraSet set;
  // Two is neither 1 nor the model's 4, so no rule maps adapter experts to routed ones. Unlike a
  // wrong row length, this is an error and not a skipped target.
  auto r = attach_lora(m->weights, true, 4, list, set);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "lora: target blk.0.ffn_down_exps.weight is 2x64 with 4 experts, adapter is 2x64 with 2");
}

}  // namespace
}  // namespace torvex
