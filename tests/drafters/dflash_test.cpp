// The DFlash drafter's loading, its checks against the target, and the
// properties of context and block drafting that need no reference numbers.
#include "drafters/dflash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "drafters/dflash_fixture.hpp"
#include "gguf/model_file.hpp"

namespace torvex {
namespace {

using fixture::DraftShape;

// The file is declared first and so destroyed last; whatever the drafter may refer to in it stays
// valid for the drafter's whole life.
struct Loaded {
  GgufFile file;
  DFlashDrafter d;
};

// Writes the builder out, opens it and loads it. A refusal is recorded as a test failure with its
// full text, and the caller then gets a default drafter.
Loaded load(const fixture::TempDir& dir, const fixture::GgufBuilder& b) {
  Loaded l;
  l.file = open_model_gguf(b.write_to(dir, "draft.gguf")).value();
  Result<DFlashDrafter> d = load_dflash_draft(l.file);
  // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in a
  // function that returns one.
  if (!d) ADD_FAILURE() << d.error().full();
  else l.d = std::move(*d);
  return l;
}

// Returns the full refusal text. A load that succeeds gives "(loaded)", which equals none of the
// expected messages, so the comparison fails and shows what happened.
std::string load_error(const fixture::TempDir& dir, const fixture::GgufBuilder& b) {
  GgufFile file = open_model_gguf(b.write_to(dir, "draft.gguf")).value();
  Result<DFlashDrafter> d = load_dflash_draft(file);
  return d ? std::string("(loaded)") : d.error().full();
}

// The builder with one key replaced (or added).
fixture::GgufBuilder with_key(fixture::GgufBuilder b, const std::string& key, GgufValue v) {
  bool found = false;
  for (auto& [k, value] : b.metadata)
    if (k == key) {
      // Copied and not moved, because the loop runs on and a second entry with the same key must
      // get the value as well.
      value = v;
      found = true;
    }
  if (!found) b.kv(key, std::move(v));
  return b;
}

// Works on its own copy, so one base builder can serve many cases. A name that is not there leaves
// the copy unchanged.
fixture::GgufBuilder without_tensor(fixture::GgufBuilder b, const std::string& name) {
  std::erase_if(b.tensors, [&](const WrittenTensor& t) { return t.name == name; });
  return b;
}

TEST(DFlashLoad, ReadsTheFileAndStartsWithAnEmptyContext) {
  fixture::TempDir dir;
  const DraftShape s;
  Loaded l = load(dir, fixture::draft_builder(s));
  const DFlashDrafter& d = l.d;
  EXPECT_EQ(d.layers.size(), 2u);
  EXPECT_EQ(d.target_layers, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(d.n_embd, 8u);
  EXPECT_EQ(d.block_size, 5u);
  EXPECT_EQ(d.mask_token_id, 19u);
  // 2 capture layers x 1 stream x 8 values of width make the 16 columns.
  EXPECT_EQ(d.fc.cols, 16u);
  EXPECT_TRUE(d.layers[0].attn_conv && d.layers[0].ffn_conv);
  EXPECT_TRUE(d.layers[1].attn_conv);
  EXPECT_TRUE(d.selector);
  EXPECT_EQ(d.ctx_len, 0u);
  // There is one key list per layer from the start, each still empty, so code may index by layer
  // before the first append.
  EXPECT_EQ(d.ctx_k.size(), 2u);
  EXPECT_FLOAT_EQ(d.eps, 0.000001f);
}

// Each case changes one key, yet block size, mask and epsilon are checked in all of them; the
// defaults below are the fixture's values, so a case also shows that the other readings did not
// move.
TEST(DFlashLoad, KeyReadings) {
  struct Case {
    const char* what;
    std::string key;
    GgufValue value;
    std::vector<std::uint64_t> layers;  // empty: not checked
    std::uint64_t block = 5;
    std::uint32_t mask = 19;
    float eps = 0.000001f;
  };
  // Expected when the key yields no usable layer at all: text, an empty array, or only floats. One
  // usable entry is enough to avoid it, as -1 and 7 give {6}. These numbers already count from 0
  // and are not lowered again.
  const std::vector<std::uint64_t> fallback = {1, 6, 11, 16, 21};
  // Layers in the file count from 1, so 1, 3, 4 become 0, 2, 3, while 0 stays 0. A block size that
  // is negative or a float reads as 8, not as the file's 5. The mask keeps its low 32 bits:
  // 4294967297 is 2^32 + 1 and gives 1.
  const std::vector<Case> cases = {
      {"layers from 1", "dflash.target_layers", GgufValue::arr({GgufValue::u32(1), GgufValue::u32(3), GgufValue::u32(4)}),
       {0, 2, 3}},
      {"0 stays 0", "dflash.target_layers", GgufValue::arr({GgufValue::u32(0), GgufValue::u32(2)}), {0, 1}},
      {"negative skipped", "dflash.target_layers", GgufValue::arr({GgufValue::i32(-1), GgufValue::i32(7)}), {6}},
      {"floats skipped", "dflash.target_layers", GgufValue::arr({GgufValue::f32(2.0f)}), fallback},
      {"empty array", "dflash.target_layers", GgufValue::arr({}), fallback},
      {"text", "dflash.target_layers", GgufValue::str("1,2"), fallback},
      {"negative block size", "dflash.block_size", GgufValue::i32(-4), {}, 8},
      {"float block size", "dflash.block_size", GgufValue::f32(5.0f), {}, 8},
      {"mask low 32 bits", "tokenizer.ggml.mask_token_id", GgufValue::u64(4294967297ULL), {}, 5, 1},
      {"eps narrowed", "dflash.attention.layer_norm_rms_epsilon", GgufValue::f64(0.000002), {}, 5, 19, 0.000002f},
      {"eps from an integer", "dflash.attention.layer_norm_rms_epsilon", GgufValue::u32(0), {}, 5, 19, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    Loaded l = load(dir, with_key(fixture::draft_builder(DraftShape{}), c.key, c.value));
    if (!c.layers.empty()) {
      EXPECT_EQ(l.d.target_layers, c.layers);
    }
    EXPECT_EQ(l.d.block_size, c.block);
    EXPECT_EQ(l.d.mask_token_id, c.mask);
    EXPECT_FLOAT_EQ(l.d.eps, c.eps);
  }
}

// The blocks share one directory and write the same file name, so each Loaded must go out of scope
// before the next block writes its draft.
TEST(DFlashLoad, OptionalParts) {
  fixture::TempDir dir;
  {
    // Kernel size 0: the convolution tensors in the file are not read.
    Loaded l = load(dir, with_key(fixture::draft_builder(DraftShape{}), "dflash.conv_kernel_size", GgufValue::u32(0)));
    EXPECT_FALSE(l.d.layers[0].attn_conv || l.d.layers[0].ffn_conv);
  }
  {
    // Convolutions are found per layer and per place: here layer 1 keeps the one for attention and
    // has none for the feed-forward part.
    DraftShape s;
    s.write_ffn_conv_layer1 = false;
    Loaded l = load(dir, fixture::draft_builder(s));
    EXPECT_TRUE(l.d.layers[1].attn_conv);
    EXPECT_FALSE(l.d.layers[1].ffn_conv);
  }
  {
    // Rank 0 turns the selector off even though its tensors are still in the file.
    Loaded l = load(dir, with_key(fixture::draft_builder(DraftShape{}), "dflash.selector_rank", GgufValue::u32(0)));
    EXPECT_FALSE(l.d.selector);
  }
  {
    // A rank without the hidden projection: no selector, no error.
    Loaded l = load(dir, without_tensor(fixture::draft_builder(DraftShape{}), "selector_hidden.weight"));
    EXPECT_FALSE(l.d.selector);
  }
}

// Messages are compared whole, prefix included, so rewording an error in the loader means changing
// it here as well.
TEST(DFlashLoad, Refusals) {
  struct Case {
    const char* what;
    fixture::GgufBuilder b;
    std::string message;
  };
  DraftShape no_succ;
  no_succ.write_selector_successor = false;
  // 8 / 3 leaves a remainder, so the width cannot be cut into whole groups.
  DraftShape odd_group;
  odd_group.group = 3;
  const fixture::GgufBuilder base = fixture::draft_builder(DraftShape{});
  // Each case departs from the base in one respect. Key heads of 0 have a message of their own,
  // apart from the multiple check that 3 fails against 2 heads. For the kernel, the tensor holds 2
  // halves x 3 taps x 8 channels = 48 values, and a size of 2 needs 2 x 2 x 8 = 32.
  const std::vector<Case> cases = {
      {"missing layer tensor", without_tensor(base, "blk.1.ffn_up.weight"), "missing tensor blk.1.ffn_up.weight"},
      {"conv base without projection", without_tensor(base, "blk.0.ffn_conv_proj.weight"),
       "missing tensor blk.0.ffn_conv_proj.weight"},
      {"selector tensor", fixture::draft_builder(no_succ),
       "selector_successor.weight: missing tensor selector_successor.weight"},
      {"heads", with_key(base, "dflash.attention.head_count_kv", GgufValue::u32(3)),
       "draft model: dflash.attention.head_count 2 is not a multiple of dflash.attention.head_count_kv 3"},
      {"no key heads", with_key(base, "dflash.attention.head_count_kv", GgufValue::u32(0)),
       "draft model: dflash.attention.head_count_kv is 0"},
      {"width", with_key(base, "dflash.embedding_length", GgufValue::u32(6)),
       "draft model: tensor fc.weight is 8 rows of 16 values, the drafter needs 6 rows of 16"},
      {"head width", with_key(base, "dflash.attention.key_length", GgufValue::u32(2)),
       "draft model: tensor blk.0.attn_q_norm.weight has 4 values, the drafter needs 2"},
      {"group", fixture::draft_builder(odd_group),
       "draft model: dflash.conv_group_size 3 does not divide dflash.embedding_length 8"},
      {"kernel size", with_key(base, "dflash.conv_kernel_size", GgufValue::u32(2)),
       "draft model: tensor blk.0.attn_conv_base has 48 values, the drafter needs 32"},
      {"selector rank", with_key(base, "dflash.selector_rank", GgufValue::u32(5)),
       "draft model: tensor selector_hidden.weight is 4 rows of 8 values, the drafter needs 5 rows of 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    EXPECT_EQ(load_error(dir, c.b), c.message);
  }
}

// The architecture string is the one the right kind of draft carries too, so the tensor name is
// what tells the two apart. The short message names the missing tensor, and the pointer to the
// other drafter appears only in the full text.
TEST(DFlashLoad, AFileForTheGenericDrafterSaysWhichDrafterReadsIt) {
  fixture::TempDir dir;
  fixture::GgufBuilder b;
  b.kv("general.architecture", GgufValue::str("dflash"));
  const std::vector<float> v(64, 0.5f);
  b.f32_tensor("dflash.fc.weight", {8, 8}, v);
  GgufFile file = open_model_gguf(b.write_to(dir, "converted.gguf")).value();
  Result<DFlashDrafter> d = load_dflash_draft(file);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "missing tensor fc.weight");
  EXPECT_NE(d.error().full().find("generic model's drafter"), std::string::npos) << d.error().full();
}

// The target shape lists layers, width, streams and vocabulary, in that order. Loading succeeds in
// all these cases; the refusal comes from the later check against the target.
TEST(DFlashTarget, Checks) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> file_layers;
    DFlashTargetShape target;
    std::string message;  // empty: accepted
  };
  // The limits are exclusive. File layer 5 becomes 4, and a target of 4 layers ends at 3. Mask 19
  // needs at least 20 ids, so a vocabulary of 19 refuses it. Layers {2, 2} both become 1 and are
  // refused as a repeat.
  const std::vector<Case> cases = {
      {"fits", {1, 3}, {4, 8, 1, 20}, ""},
      {"width", {1, 3}, {4, 10, 1, 20},
       "draft model: dflash.embedding_length 8 differs from the target's embedding length 10"},
      {"past the layers", {1, 5}, {4, 8, 1, 20},
       "draft model: dflash.target_layers names layer 4 (counted from 0), past the target's 4 layers"},
      {"twice", {2, 2}, {4, 8, 1, 20}, "draft model: dflash.target_layers names layer 1 (counted from 0) twice"},
      {"streams", {1, 3}, {4, 8, 2, 20},
       "draft model: fc.weight has 16 columns; 2 capture layers x 2 streams x 8 width need 32"},
      {"mask", {1, 3}, {4, 8, 1, 19}, "draft model: tokenizer.ggml.mask_token_id 19 is past the target's vocabulary of 19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::TempDir dir;
    DraftShape s;
    s.file_layers = c.file_layers;
    Loaded l = load(dir, fixture::draft_builder(s));
    Result<void> r = dflash_check_target(l.d, c.target);
    // Success is mapped to the empty string, so one comparison covers both accepted and refused
    // shapes.
    EXPECT_EQ(r ? std::string() : r.error().full(), c.message);
  }
  // Codebooks shorter than the vocabulary.
  fixture::TempDir dir;
  DraftShape s;
  s.mask = 3;
  Loaded l = load(dir, fixture::draft_builder(s));
  // The mask id 3 fits into 21 ids and the widths agree, so what remains to refuse is the selector
  // table with its 20 rows.
  Result<void> r = dflash_check_target(l.d, {4, 8, 1, 21});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "draft model: tensor selector_predecessor.weight has 20 rows, the target's vocabulary needs 21");
}

// GoogleTest builds a new object for each test, so no directory, file or table is shared between
// tests. The directory is declared first and is therefore destroyed last, after the file and the
// tables.
struct Drafting : ::testing::Test {
  fixture::TempDir dir;
  GgufFile file;
  Mat embd, out;

  // Replaces file, embd and out on each call. A drafter belongs with the tables of its own call,
  // so finish with it before opening another shape.
  DFlashDrafter open(const DraftShape& s) {
    file = open_model_gguf(fixture::write_draft(dir, s)).value();
    embd = load_mat_host(file, "token_embd.weight").value();
    out = load_mat_host(file, "output.weight").value();
    return load_dflash_draft(file).value();
  }
  // Gives n context rows back to back in one vector; spans() cuts them into the form that the
  // append takes.
  std::vector<float> rows(const DraftShape& s, std::uint64_t n, std::uint32_t seed) {
    return fixture::random_floats(n * fixture::draft_context_width(s), seed);
  }
};

// The result only points into flat, which must outlive it and stay unresized. The width must not
// be 0, and flat.size() must be a multiple of it, or the last piece would run past the end.
std::vector<std::span<const float>> spans(const std::vector<float>& flat, std::uint64_t width) {
  std::vector<std::span<const float>> r;
  for (std::uint64_t at = 0; at < flat.size(); at += width) r.push_back(std::span<const float>(flat).subspan(at, width));
  return r;
}

// The count is the smaller of the limit and block_size - 1: block 8 with limit 10 gives 7, block 5
// with limit 2 gives 2. Block sizes 0 and 1 succeed with no ids. No context is appended, so an
// empty one must work too.
TEST_F(Drafting, DraftCountFollowsBlockSizeAndLimit) {
  struct Case {
    std::uint64_t block_size, limit, expect;
  };
  for (const Case c : {Case{0, 5, 0}, Case{1, 5, 0}, Case{5, 0, 0}, Case{5, 2, 2}, Case{8, 10, 7}}) {
    SCOPED_TRACE(testing::Message() << c.block_size << " " << c.limit);
    DraftShape s;
    s.block_size = c.block_size;
    DFlashDrafter d = open(s);
    std::vector<float> logits;
    Result<std::vector<std::uint32_t>> ids = dflash_draft_block(d, 4, {&embd, &out}, c.limit, &logits);
    ASSERT_TRUE(ids) << ids.error().full();
    EXPECT_EQ(ids->size(), c.expect);
    EXPECT_EQ(logits.size(), c.expect * s.vocab);
  }
}

TEST_F(Drafting, ContextGrowsOnlyByAppendsAndDraftingLeavesItAlone) {
  const DraftShape s;
  DFlashDrafter d = open(s);
  const std::uint64_t F = fixture::draft_context_width(s);
  ASSERT_TRUE(dflash_append_context(d, {}));
  EXPECT_EQ(d.ctx_len, 0u);
  const std::vector<float> ctx = rows(s, 4, 11);
  ASSERT_TRUE(dflash_append_context(d, spans(ctx, F)));
  EXPECT_EQ(d.ctx_len, 4u);
  // Each row adds one key of hd values for each of the Hkv key heads, so the length grows in step
  // with ctx_len.
  EXPECT_EQ(d.ctx_k[1].size(), 4u * s.Hkv * s.hd);
  // A copy taken before drafting, to be compared afterwards; a reference would follow a change and
  // hide it.
  const std::vector<float> keys = d.ctx_k[0];
  std::vector<float> a, b;
  // The same call twice, with separate logit buffers, must agree bit for bit. Anything the first
  // call left behind in the drafter would show up in the second.
  const auto first = dflash_draft_block(d, 5, {&embd, &out}, 4, &a).value();
  const auto again = dflash_draft_block(d, 5, {&embd, &out}, 4, &b).value();
  EXPECT_EQ(first, again);
  EXPECT_EQ(a, b);
  EXPECT_EQ(d.ctx_k[0], keys);
  EXPECT_EQ(d.ctx_len, 4u);

  // Appending in two calls gives the same context as one call.
  DFlashDrafter split = load_dflash_draft(file).value();
  const auto all = spans(ctx, F);
  // Row 0 goes alone, then rows 1 to 3. The keys and values must be exactly equal to those of the
  // single call, so a row's result may not depend on which rows arrive with it.
  ASSERT_TRUE(dflash_append_context(split, std::span(all).first(1)));
  ASSERT_TRUE(dflash_append_context(split, std::span(all).subspan(1)));
  EXPECT_EQ(split.ctx_k[1], d.ctx_k[1]);
  EXPECT_EQ(split.ctx_v[1], d.ctx_v[1]);

  dflash_reset_context(d);
  EXPECT_EQ(d.ctx_len, 0u);
  EXPECT_TRUE(d.ctx_k[0].empty() && d.ctx_v[1].empty());
}

// Comparisons with NaN are false, so a search by "greater than" never finds a winner among such
// scores. The drafter must then fall back to the id with the highest logit and still return the
// full count.
TEST_F(Drafting, SelectorScoresThatAreAllNanGiveThePlainArgMax) {
  DraftShape s;
  fixture::GgufBuilder b = fixture::draft_builder(s);
  for (WrittenTensor& t : b.tensors)
    if (t.name == "selector_predecessor.weight") {
      const float nan = std::nanf("");
      // The tensor is held as bytes, so each float is written with memcpy in steps of 4, and the
      // bound keeps the last write inside the data.
      for (std::size_t at = 0; at + 4 <= t.data.size(); at += 4) std::memcpy(t.data.data() + at, &nan, 4);
    }
  file = open_model_gguf(b.write_to(dir, "nan.gguf")).value();
  embd = load_mat_host(file, "token_embd.weight").value();
  out = load_mat_host(file, "output.weight").value();
  const DFlashDrafter d = load_dflash_draft(file).value();
  std::vector<float> logits;
  const std::vector<std::uint32_t> ids = dflash_draft_block(d, 3, {&embd, &out}, 4, &logits).value();
  ASSERT_EQ(ids.size(), 4u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto row = std::span<const float>(logits).subspan(i * s.vocab, s.vocab);
    // std::max_element returns the first of equal values, so on a tie the lower id is expected.
    EXPECT_EQ(ids[i], std::max_element(row.begin(), row.end()) - row.begin()) << i;
  }
}

TEST_F(Drafting, BadInputsAreRefusedBeforeAnythingChanges) {
  const DraftShape s;
  DFlashDrafter d = open(s);
  // One value short of the 16 that a row needs.
  const std::vector<float> short_row(fixture::draft_context_width(s) - 1, 0.0f);
  const std::vector<std::span<const float>> bad = {short_row};
  Result<void> r = dflash_append_context(d, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "dflash context row 0 has 15 values, the drafter takes 16");
  EXPECT_EQ(d.ctx_len, 0u);
  // Valid ids are 0 to 19, so 20 is the first one refused. The logits argument is left out here,
  // which shows it is optional.
  Result<std::vector<std::uint32_t>> ids = dflash_draft_block(d, 20, {&embd, &out}, 3);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().full(), "dflash: token 20 is past the 20 rows of the token embedding");
}

// The arguments after the row are the number of heads, the head width, the position and the base.
// The rotation works in place, so the second call starts from the row that position 0 left
// unchanged.
TEST(DFlashPieces, RopeKeepsTheOddValueAndRotatesHalves) {
  // hd 3: one pair (values 0 and 1), value 2 untouched; position 0 is the identity.
  std::vector<float> row = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  dflash_rope(row, 2, 3, 0, 10000.0f);
  EXPECT_EQ(row, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  dflash_rope(row, 2, 3, 1, 10000.0f);
  // At position 1 the first pair turns by angle 1, since its frequency is base^0. The pair (1, 2)
  // becomes (cos 1 - 2 sin 1, sin 1 + 2 cos 1).
  EXPECT_FLOAT_EQ(row[0], std::cos(1.0f) - 2.0f * std::sin(1.0f));
  EXPECT_FLOAT_EQ(row[1], std::sin(1.0f) + 2.0f * std::cos(1.0f));
  EXPECT_EQ(row[2], 3.0f);
  EXPECT_EQ(row[5], 6.0f);
  // hd 4: pairs (0, 2) and (1, 3), the second at frequency base^(-1/2).
  std::vector<float> four = {1.0f, 0.0f, 0.0f, 1.0f};
  // At position 2 with base 100 the frequencies are 1 and 0.1, so the angles are 2 and 0.2. The
  // pair (1, 0) becomes (cos 2, sin 2), and (0, 1) becomes (-sin 0.2, cos 0.2).
  dflash_rope(four, 1, 4, 2, 100.0f);
  EXPECT_FLOAT_EQ(four[0], std::cos(2.0f));
  EXPECT_FLOAT_EQ(four[2], std::sin(2.0f));
  EXPECT_FLOAT_EQ(four[1], -std::sin(0.2f));
  EXPECT_FLOAT_EQ(four[3], std::cos(0.2f));
}

TEST(DFlashPieces, ConvolutionTapsReachBackAtMostKernelRows) {
  // D 2, g 1 (o 2), c 3, 4 rows; base zero and dynamic taps 1, 10, 100 for
  // taps 0, 1, 2 of half 0: row j sums x[j] + 10 x[j-1] + 100 x[j-2].
  const std::uint64_t D = 2, c = 3, L = 4;
  std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8};
  // Laid out by row, half, tap and channel. The fill below leaves out the offset c * D of half 1,
  // so only half 0 gets values.
  std::vector<float> taps(L * 2 * c * D, 0.0f);
  for (std::uint64_t j = 0; j < L; ++j)
    for (std::uint64_t k = 0; k < c; ++k)
      for (std::uint64_t q = 0; q < D; ++q) taps[j * 2 * c * D + k * D + q] = std::pow(10.0f, static_cast<float>(k));
  const std::vector<float> base(2 * c * D, 0.0f);
  const std::vector<float> y = dflash_dynamic_conv(x, taps, base, D, 1, c, L, 0);
  // Row 2 holds (5, 6): its first channel is 5 + 10 x 3 + 100 x 1 = 135. Rows before the start add
  // nothing, so row 0 sees tap 0 alone and row 1 sees two taps.
  EXPECT_EQ(y, (std::vector<float>{1, 2, 3 + 10, 4 + 20, 5 + 30 + 100, 6 + 40 + 200, 7 + 50 + 300, 8 + 60 + 400}));
  // Half 1 reads the other half of the taps (all zero here) and the base.
  std::vector<float> base1(2 * c * D, 0.0f);
  // The base has no row dimension and applies to every row alike. With a weight of 2 on the
  // current row for channel 0 only, channel 0 doubles and channel 1 becomes 0.
  base1[c * D + 0] = 2.0f;  // half 1, tap 0, channel 0
  const std::vector<float> y1 = dflash_dynamic_conv(x, taps, base1, D, 1, c, L, 1);
  EXPECT_EQ(y1, (std::vector<float>{2, 0, 6, 0, 10, 0, 14, 0}));
}

// Text that is a whole number is held between 2 and the block size, and the lower bound wins: "1"
// gives 2, "100" gives 8, and "3" with block size 1 gives 2. Text that is unset, empty, negative,
// too large or followed by a space counts as 4, which is then limited in the same way, so unset
// with block size 3 gives 3.
TEST(DFlashPieces, BlockLengthFromTheEnvironmentText) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t block_size, expect;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 8, 4}, {"1", 8, 2},       {"100", 8, 8}, {"x", 8, 4},    {"", 8, 4},
      {"+5", 8, 5},         {"-5", 8, 4},      {"3", 1, 2},   {std::nullopt, 3, 3}, {std::nullopt, 0, 2},
      {"99999999999999999999", 8, 4}, {"5 ", 8, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.value_or("(unset)")));
    EXPECT_EQ(dflash_block_length(c.text, c.block_size), c.expect);
  }
}

}  // namespace
}  // namespace torvex
