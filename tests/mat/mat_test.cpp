// Weight matrices: construction from model files, blocks and expert slices,
// and the host-only answers of the hybrid context.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/half.hpp"
#include "base/run_env.hpp"
#include "gguf/model_file.hpp"
#include "mat/context.hpp"
#include "mat/mat.hpp"
#include "support/gguf_fixture.hpp"
#include "support/random.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tests build small GGUF files, open them again through open_built, and check what the loaders
// make of them: shape, scale, flags, data pointers and the exact text of refusals. The Opened
// object stays in scope while a test reads its matrices, because loading the same tensor twice
// yields the same data pointer, a view and not a copy. Later tests cut loaded matrices into blocks
// and expert slices or read embedding rows from them. The last one checks the answers and the
// margin reset when there is no GPU context.
std::uint32_t ggml(QuantType t) { return *ggml_type_of(t); }

// Each value is rounded to half precision and its two bytes are copied in the host's order. The
// copy goes through memcpy because a byte buffer is not an array of 16-bit integers; 0.25 becomes
// 0x3400.
Bytes f16_bytes(const std::vector<float>& v) {
  Bytes b(v.size() * 2);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const std::uint16_t h = f32_to_f16(v[i]);
    std::memcpy(b.data() + 2 * i, &h, 2);
  }
  return b;
}

// The float bits are copied unchanged, which is what lets a loaded tensor be compared with its
// source values by plain equality.
Bytes f32_bytes(const std::vector<float>& v) {
  Bytes b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Members are destroyed in reverse order, so the file goes before the directory it was opened
// from. Swapping the two would turn that round.
struct Opened {
  fixture::TempDir dir;
  GgufFile file;
};

// A failed open is thrown, since the fatal gtest assertions cannot be used in a function that
// returns a value; gtest reports the exception as a failure of the calling test.
std::unique_ptr<Opened> open_built(const fixture::GgufBuilder& b) {
  auto o = std::make_unique<Opened>();
  auto f = open_model_gguf(b.write_to(o->dir, "m.gguf"));
  if (!f) throw std::runtime_error(f.error().full());
  o->file = std::move(*f);
  return o;
}

TEST(LoadMat, ShapeFlagsAndCompanionScales) {
  const float half = 0.5f, two = 2.0f, pair[2] = {3.0f, 4.0f};
  fixture::GgufBuilder b;
  // Dimensions run from the innermost outwards: 256 values to a row, 4 rows to an expert, 2
  // experts. Loaded as one matrix this is 4 * 2 = 8 rows of 256.
  b.filled_tensor("blk.0.ffn_up_exps.weight", {256, 4, 2}, QuantType::Q8_0, 1);
  b.f32_tensor("blk.0.ffn_up_exps.scale", {1}, std::span(&half, 1));
  b.f32_tensor("output_norm.weight", std::vector<std::uint64_t>{64}, fixture::random_floats(64, 1));
  b.filled_tensor("f16c.weight", {32, 2}, QuantType::Q8_0, 1);
  b.tensor("f16c.scale", {1}, ggml(QuantType::F16), f16_bytes({0.25f}));
  b.filled_tensor("pair.weight", {32, 2}, QuantType::Q8_0, 1);
  b.f32_tensor("pair.scale", {2}, std::span(pair, 2));
  b.filled_tensor("caps.Weight", {32, 2}, QuantType::Q8_0, 1);
  b.f32_tensor("caps.scale", {1}, std::span(&two, 1));
  b.filled_tensor(".weight", {32, 2}, QuantType::Q8_0, 1);
  b.f32_tensor(".scale", {1}, std::span(&two, 1));
  b.filled_tensor("weight", {32, 2}, QuantType::Q8_0, 1);
  const auto o = open_built(b);

  struct Case {
    const char* name;
    std::uint64_t rows, cols;
    bool experts;
    float scale;
  };
  const Case cases[] = {
      {"blk.0.ffn_up_exps.weight", 8, 256, true, 0.5f},  // stack of experts, scale from its companion
      {"output_norm.weight", 1, 64, false, 1.0f},        // one dimension: one row
      {"f16c.weight", 2, 32, false, 1.0f},               // companion stored as F16
      {"pair.weight", 2, 32, false, 1.0f},               // companion with two elements
      {"caps.Weight", 2, 32, false, 1.0f},               // capital W: no companion lookup
      {".weight", 2, 32, false, 2.0f},                   // exactly 7 bytes: stem is empty
      {"weight", 2, 32, false, 1.0f},                    // shorter than 7 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = load_mat(o->file, c.name);
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(m->rows, c.rows);
    EXPECT_EQ(m->cols, c.cols);
    EXPECT_EQ(m->experts, c.experts);
    EXPECT_EQ(m->scale, c.scale);
    EXPECT_FALSE(m->handle);
    // A Q8_0 block packs 32 values into 34 bytes, so a row of 256 takes 8 * 34 = 272 bytes and the
    // 8 rows of the expert stack take 2176.
    EXPECT_EQ(m->len, row_bytes(m->quant, m->cols) * m->rows);
    EXPECT_EQ(m->name, c.name);
    const auto h = load_mat_host(o->file, c.name);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->data, m->data);
  }
}

// A matrix of the fast road is repacked at load, and its file rows are still
// read right after their pages were given back.
TEST(LoadMat, FastRoadMatricesAreRepackedAndTheirFileRowsStayReadable) {
  // The test fixes both variables itself and does not inherit them from the shell, since
  // TORVEX_Q4K_X8 decides below whether a matrix is repacked.
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  fixture::ScopedEnv x8("TORVEX_Q4K_X8", nullptr);
  fixture::GgufBuilder b;
  // Total size alone does not decide about repacking: small.weight has 131072 values and stays as
  // it is, while the ffn_up_exps stack has 65536 and is repacked. The ffn_down_exps stack has only
  // 4 rows to an expert and is left alone.
  b.filled_tensor("big.weight", {512, 1024}, QuantType::Q8_0, 3);
  b.filled_tensor("small.weight", {512, 256}, QuantType::Q8_0, 4);
  b.filled_tensor("blk.0.ffn_up_exps.weight", {256, 64, 4}, QuantType::Q4_0, 5);
  b.filled_tensor("blk.0.ffn_down_exps.weight", {256, 4, 4}, QuantType::Q4_0, 6);
  const auto o = open_built(b);
  const auto want = [&](const char* name) {
    const TensorInfo& t = o->file.tensors.at(name);
    const auto bytes = *tensor_bytes(o->file, t);
    const Bytes copy(bytes.begin(), bytes.end());
    return copy;
  };
  // The copy is taken before load_mat, so the comparison below sets the rows as they were before
  // repacking against the rows read afterwards.
  const Bytes big_bytes = want("big.weight");
  const Mat big = *load_mat(o->file, "big.weight");
  EXPECT_NE(big.x8, nullptr);
  EXPECT_EQ(Bytes(big.data, big.data + big.len), big_bytes);
  EXPECT_NE(load_mat_host(o->file, "big.weight")->x8, nullptr);
  EXPECT_EQ(plain_mat_from_tensor(o->file, "big.weight")->x8, nullptr);
  EXPECT_EQ(load_mat(o->file, "small.weight")->x8, nullptr);
  const Mat up = *load_mat(o->file, "blk.0.ffn_up_exps.weight");
  EXPECT_NE(up.x8, nullptr);
  // One expert cut out of a repacked stack must keep its repacked form. Block 3 of 4 covers rows
  // 192 to 255.
  EXPECT_NE(mat_block(up, 3, 4).x8, nullptr);
  EXPECT_EQ(load_mat(o->file, "blk.0.ffn_down_exps.weight")->x8, nullptr);
  {
    // The same tensor was repacked a few lines up, so this shows that the variable is read again
    // at each load and not remembered from the first one.
    fixture::ScopedEnv off("TORVEX_Q4K_X8", "0");
    EXPECT_EQ(load_mat(o->file, "big.weight")->x8, nullptr);
  }
}

TEST(LoadMat, RefusalsNameTheTensor) {
  fixture::GgufBuilder b;
  b.tensor("nodims.weight", {}, ggml(QuantType::F32), Bytes(4));
  // A row of 48 values is one and a half blocks. The bytes are given by hand, one block of 34 to a
  // row, because no valid encoding of such a row exists.
  b.tensor("partial.weight", {48, 2}, ggml(QuantType::Q8_0), Bytes(2 * 34));
  b.filled_tensor("w.weight", {32, 6}, QuantType::Q8_0, 1);
  const auto o = open_built(b);
  struct Case {
    const char* name;
    std::uint64_t split;  // 0: load_mat, else load_mat_split with split - 1 blocks
    const char* message;
  };
  const Case cases[] = {
      {"absent.weight", 0, "missing tensor absent.weight"},
      {"nodims.weight", 0, "tensor nodims.weight has no dimensions"},
      {"partial.weight", 0, "tensor partial.weight: row length 48 is not a whole number of Q8_0 blocks (32 values)"},
      {"w.weight", 1, "tensor w.weight: 6 rows do not split into 0 equal blocks"},
      {"w.weight", 5, "tensor w.weight: 6 rows do not split into 4 equal blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The offset of one leaves 0 free to mean a plain load while a split into zero blocks can
    // still be asked for. A split of 5 asks for 4 blocks, and 6 rows leave a remainder of 2.
    const auto m = c.split == 0 ? load_mat(o->file, c.name) : load_mat_split(o->file, c.name, c.split - 1);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().full(), c.message);
  }
}

// A plain matrix counts only the first two dimensions and takes no scale
// from a companion; it refuses what load_mat_host refuses and a tensor of
// one dimension.
TEST(LoadMat, PlainMatrixFromATensor) {
  const float three = 3.0f;
  fixture::GgufBuilder b;
  b.filled_tensor("token_embd.weight", {32, 6}, QuantType::Q8_0, 1);
  b.f32_tensor("token_embd.scale", {1}, std::span(&three, 1));
  b.filled_tensor("deep.weight", {64, 4, 2}, QuantType::Q8_0, 1);
  b.f32_tensor("flat.weight", std::vector<std::uint64_t>{8}, fixture::random_floats(8, 1));
  b.tensor("partial.weight", {48, 2}, ggml(QuantType::Q8_0), Bytes(2 * 34));
  b.filled_tensor("blk.0.ffn_up_exps.weight", {32, 2, 2}, QuantType::Q8_0, 1);
  const auto o = open_built(b);
  // This proves that the companion scale is in the file and is found by the ordinary host loader.
  // Without it, the scale of 1 expected below could merely mean that the companion was missing.
  ASSERT_EQ(load_mat_host(o->file, "token_embd.weight")->scale, 3.0f);
  struct Case {
    const char* name;
    std::uint64_t rows, cols;
  };
  for (const Case& c : {Case{"token_embd.weight", 6, 32}, Case{"deep.weight", 4, 64},
                        Case{"blk.0.ffn_up_exps.weight", 2, 32}}) {
    SCOPED_TRACE(c.name);
    const auto m = plain_mat_from_tensor(o->file, c.name);
    ASSERT_TRUE(m) << m.error().full();
    EXPECT_EQ(m->rows, c.rows);
    EXPECT_EQ(m->cols, c.cols);
    EXPECT_EQ(m->scale, 1.0f);
    EXPECT_FALSE(m->experts);
    EXPECT_FALSE(m->handle);
    // Dropping the third dimension leaves the start address alone: deep.weight with {64, 4, 2}
    // becomes a view of its first 4 rows.
    EXPECT_EQ(m->data, load_mat_host(o->file, c.name)->data);
  }
  struct Refusal {
    const char* name;
    const char* message;
  };
  for (const Refusal& r :
       {Refusal{"absent.weight", "missing tensor absent.weight"},
        Refusal{"flat.weight", "tensor flat.weight has 1 dimension(s); a plain matrix has two"},
        Refusal{"partial.weight", "tensor partial.weight: row length 48 is not a whole number of Q8_0 blocks (32 values)"}}) {
    const auto m = plain_mat_from_tensor(o->file, r.name);
    ASSERT_FALSE(m) << r.name;
    EXPECT_EQ(m.error().full(), r.message);
  }
}

TEST(LoadMat, SplitKeepsTheWholeMatrixWithoutAContext) {
  fixture::GgufBuilder b;
  b.filled_tensor("attn_k_b.weight", {64, 512}, QuantType::Q8_0, 3);
  const auto o = open_built(b);
  const auto m = load_mat_split(o->file, "attn_k_b.weight", 4);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->rows, 512u);
  EXPECT_FALSE(m->handle);
  // Its blocks are 128-row runs of the bytes.
  const std::uint64_t rb = row_bytes(QuantType::Q8_0, 64);
  // A row of 64 values takes 2 * 34 = 68 bytes, so block 3 begins 3 * 128 * 68 = 26112 bytes into
  // the matrix.
  for (std::uint64_t g = 0; g < 4; ++g) {
    const Mat blk = mat_block(*m, g, 4);
    EXPECT_EQ(blk.rows, 128u);
    EXPECT_EQ(blk.data, m->data + g * 128 * rb);
    EXPECT_EQ(blk.len, 128 * rb);
    EXPECT_FALSE(blk.handle);
  }
  // A made-up handle on a copy shows how blocks are numbered: the block index is added to the
  // handle of the first block, so 7 becomes 10 for block 3 and the bit at position 24 is kept.
  Mat placed = *m;
  placed.handle = (1u << 24) | 7u;
  EXPECT_EQ(*mat_block(placed, 3, 4).handle, (1u << 24) | 10u);
}

TEST(LoadMat, F32TensorScaledOnlyWhenTheScaleIsNotOne) {
  const std::vector<float> values = {1.0f, -2.5f, 0.125f, 3.0f, 1e-3f, -7.0f};
  const float half = 0.5f;
  fixture::GgufBuilder b;
  b.tensor("g.weight", {3, 2}, ggml(QuantType::F16), f16_bytes(values));
  b.f32_tensor("g.scale", {1}, std::span(&half, 1));
  b.tensor("p.weight", {3, 2}, ggml(QuantType::F32), f32_bytes(values));
  const auto o = open_built(b);
  const auto g = load_f32_tensor(o->file, "g.weight");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), values.size());
  // Values such as 1e-3 have no exact half, so the expectation takes the same trip through half
  // precision before it is scaled. That makes exact equality possible.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ((*g)[i], f16_to_f32(f32_to_f16(values[i])) * 0.5f);
  const auto p = load_f32_tensor(o->file, "p.weight");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, values);
  EXPECT_FALSE(load_f32_tensor(o->file, "q.weight"));
}

TEST(EmbedRowScaled, ScalesByTheRootOfTheWidthAndRefusesRowsPastTheTable) {
  const std::uint64_t width = 2560;
  std::vector<float> table(width * 3, 1.0f);
  // Rows 0 and 1 are all ones, while row 2 repeats -3 to 3 with a period of 7. A wrong row or a
  // shifted column would therefore show in the result.
  for (std::uint64_t c = 0; c < width; ++c) table[2 * width + c] = static_cast<float>(c % 7) - 3.0f;
  fixture::GgufBuilder b;
  b.f32_tensor("token_embd.weight", {width, 3}, table);
  const auto o = open_built(b);
  const Mat m = *load_mat(o->file, "token_embd.weight");
  const auto row0 = embed_row_scaled(m, width, 0);
  ASSERT_TRUE(row0);
  for (float v : *row0) ASSERT_EQ(v, std::sqrt(2560.0f));
  // The loop above uses the same square root as its expectation; this written-out number checks
  // the factor independently.
  EXPECT_NEAR((*row0)[0], 50.596443f, 1e-5f);
  Mat scaled = m;
  scaled.scale = 0.5f;
  const auto row2 = embed_row_scaled(scaled, width, 2);
  ASSERT_TRUE(row2);
  // The table values are small whole numbers and 0.5 is a power of two, so their product is exact.
  // The only rounding comes from the root, and equality holds whichever factor is applied first.
  for (std::uint64_t c = 0; c < width; ++c) ASSERT_EQ((*row2)[c], table[2 * width + c] * 0.5f * std::sqrt(2560.0f));
  const auto past = embed_row_scaled(m, width, 3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().full(), "token_embd.weight: row 3 is past the 3 rows of the table");
  // A width other than the column count of the table, here 100 against 2560, is refused even for a
  // valid row.
  EXPECT_FALSE(embed_row_scaled(m, 100, 0));
}

TEST(CacheExpertSlice, HostViewOfOneExpert) {
  fixture::GgufBuilder b;
  b.filled_tensor("blk.1.ffn_down_exps.weight", {256, 1024, 8}, QuantType::Q4K, 5);
  const auto o = open_built(b);
  const Mat stack = *load_mat(o->file, "blk.1.ffn_down_exps.weight");
  ASSERT_EQ(stack.rows, 8192u);
  // The counters are shared by the whole process, so their values are noted first and only a
  // change would count.
  const std::uint64_t hits = slice_hits.load(), misses = slice_misses.load();
  const Mat e = cache_expert_slice(stack, 3, 8, true, stack, 0);
  const std::uint64_t rb = row_bytes(QuantType::Q4K, 256);
  EXPECT_EQ(e.rows, 1024u);
  EXPECT_EQ(e.cols, 256u);
  // Each expert has 8192 / 8 = 1024 rows, so expert 3 starts at row 3072.
  EXPECT_EQ(e.data, stack.data + 3072 * rb);
  EXPECT_EQ(e.len, 1024 * rb);
  EXPECT_TRUE(e.experts);
  EXPECT_EQ(e.quant, QuantType::Q4K);
  EXPECT_FALSE(e.handle);
  // Without a context nothing is looked up.
  EXPECT_EQ(slice_hits.load(), hits);
  EXPECT_EQ(slice_misses.load(), misses);
}

// Suites whose name ends in DeathTest are run by gtest before the others. The stack has 4 * 8 = 32
// rows, and the calls ask for zero experts, for expert 8 when the last is 7, and for 3 blocks,
// which leave a remainder of 2.
TEST(CacheExpertSliceDeathTest, NoSliceStopsWithTheTensorName) {
  fixture::GgufBuilder b;
  b.filled_tensor("blk.1.ffn_gate_exps.weight", {256, 4, 8}, QuantType::Q4K, 5);
  const auto o = open_built(b);
  const Mat stack = *load_mat(o->file, "blk.1.ffn_gate_exps.weight");
  EXPECT_DEATH(cache_expert_slice(stack, 0, 0, false, stack, 0), "blk.1.ffn_gate_exps.weight");
  EXPECT_DEATH(cache_expert_slice(stack, 8, 8, false, stack, 0), "blk.1.ffn_gate_exps.weight");
  EXPECT_DEATH(mat_block(stack, 0, 3), "blk.1.ffn_gate_exps.weight");
}

TEST(HybridContext, NoDeviceHalfMeansNoContextAndTheRunGuardDropsTheMargins) {
  fixture::ScopedEnv gpu("TORVEX_DS_GPU", "1");
  // Asking for the GPU through the variable is not enough to get a context. The queries then
  // answer with empty results or zero instead of failing.
  EXPECT_EQ(hybrid_gpu_context(), nullptr);
  EXPECT_FALSE(hybrid_gpu_status());
  EXPECT_FALSE(hybrid_gpu_info());
  EXPECT_EQ(hybrid_free_bytes(), 0u);
  EXPECT_EQ(gpu_lock_poisoned_error().full(), "GPU device lock poisoned");

  // The largest margin stands in the middle, so taking the first or the last entry would not pass.
  const std::uint64_t margins[] = {100u << 20, 512u << 20, 256u << 20};
  set_vram_margins(margins);
  EXPECT_EQ(max_vram_margin(), 512u << 20);
  // The end of a run resets the context through the installed reset.
  const std::string_view names[] = {"TORVEX_DS_GPU"};
  // Recording and restoring in one go leaves the variable as it was. The drop of the margin from
  // 512 MiB to 0 therefore comes from the reset alone.
  restore_run_environment(record_run_environment(names));
  EXPECT_EQ(max_vram_margin(), 0u);
  EXPECT_EQ(hybrid_gpu_context(), nullptr);
  set_vram_margins({});
  EXPECT_EQ(max_vram_margin(), 0u);
}

}  // namespace
}  // namespace torvex
