// The product plans: pipeline, constants, workgroup counts and push bytes
// for the shapes where the choice turns, and the argument refusals (which
// record nothing: a refused plan has no dispatch).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vulkan/plans.hpp"

namespace torvex::vulkan {
namespace {

// Describes a weight matrix with no weights behind it: the address is a plain number that the
// tests later look for among the push words. Two matrices in one plan therefore need different
// addresses to be told apart, as the fused pair does with 0xa000 and 0xb000.
DeviceMatrix mat(QuantType t, std::uint64_t rows, std::uint64_t cols, DevAddr data = 0x10000) {
  DeviceMatrix m;
  m.type = t;
  m.rows = rows;
  m.cols = cols;
  m.data = data;
  m.scale = 0.5f;
  return m;
}

// Flattens a plan to text such as "quant_xq(1,1,1) gemv_q(64,1,1)", so one string comparison
// checks the number of dispatches, their order, their pipelines and their group counts. Constants
// and push bytes are not in the text and need checks of their own. An empty plan gives an empty
// string.
std::string steps(const Plan& p) {
  std::string s;
  for (const Dispatch& d : p) {
    if (!s.empty()) s += " ";
    s += std::string(d.pipeline) + "(" + std::to_string(d.groups[0]) + "," + std::to_string(d.groups[1]) + "," +
         std::to_string(d.groups[2]) + ")";
  }
  return s;
}

// Packs the arguments as they would be pushed and reads four bytes back at a byte offset, so the
// expectations also pin the padding between arguments. A 64-bit address takes two words; on a
// little-endian host its own offset gives the low half. The offset must leave four bytes inside
// the packed block, since memcpy checks nothing.
std::uint32_t push_word(const Dispatch& d, std::uint32_t offset) {
  const auto bytes = pack_push_args(d.push).value();
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data.data() + offset, 4);
  return v;
}

// The table address has different, non-zero halves, so that swapped or dropped words show up in
// the type constants. The quantized-x address fits 32 bits, so a single push_word sees all of it.
// Everything else keeps its default, and tests switch on what they need.
PlanFacts facts() {
  PlanFacts f;
  f.table_addr = 0x1234'5678'9abcull;
  f.xq_addr = 0x7700'0000ull;
  return f;
}

TEST(ProductPlans, TypeConstants) {
  const auto c = type_constants(facts(), QuantType::Q4K);
  EXPECT_EQ(c[0], 0u);
  EXPECT_EQ(c[1], 12u);  // GGML id of Q4_K
  EXPECT_EQ(c[2], 144u);
  // The 64-bit table address is passed as two 32-bit constants, low word first: 0x123456789abc
  // becomes 0x56789abc and then 0x1234.
  EXPECT_EQ(c[3], 0x5678'9abcu);
  EXPECT_EQ(c[4], 0x1234u);
}

// One product request and its expected outcome. Success and refusal share the text column, because
// the loop compares either the flattened plan or the error message with it.
struct GemvRow {
  QuantType type;
  std::uint64_t rows, cols, n;
  bool llama;
  std::string want;  // dispatches, or the error text
};

TEST(ProductPlans, GemvTable) {
  // Inputs are quantized in groups of 256 columns, rounded up, by the number of inputs: 4096
  // columns give 16, and 4128 give 17. The integer product takes 8 rows a group, so 512 rows give
  // 64. The float product runs one group a row up to 4095 rows and 8 rows a group at 4096, hence
  // 512. Reference numerics demand multiples of 256 even of Q4_0, which otherwise accepts 4128.
  const GemvRow table[] = {
      {QuantType::Q4K, 512, 4096, 17, false, "quant_xq(16,17,1) gemv_q(64,1,1)"},
      {QuantType::Q4K, 512, 4096, 18, false, "gemvn: 18 inputs (1 to 17)"},
      {QuantType::Q4K, 512, 4096, 0, false, "gemvn: 0 inputs (1 to 17)"},
      {QuantType::Q8_0, 8, 32768, 17, false, "quant_xq(128,17,1) gemv_q(1,1,1)"},
      {QuantType::Q8_0, 8, 262144, 17, false, "gemv: 17 x 262144 inputs do not fit the quantized-x buffer"},
      {QuantType::Q4_0, 8, 4128, 1, true, "Q4_0 tensor with 4128 columns: GEMV needs a multiple of 256"},
      {QuantType::Q4_0, 8, 4128, 1, false, "quant_xq(17,1,1) gemv_q(1,1,1)"},
      {QuantType::Q4K, 8, 128, 1, false, "Q4_K tensor with 128 columns: GEMV needs a multiple of 256"},
      {QuantType::F32, 4095, 64, 1, false, "gemv_f(4095,1,1)"},
      {QuantType::F32, 4096, 64, 1, false, "gemv_f(512,1,1)"},
      {QuantType::IQ2XXS, 8, 256, 1, false, "quant_xq(1,1,1) gemv_q(1,1,1)"},
      {QuantType::Q2_0, 8, 64, 1, false, "quant_xq(1,1,1) gemv_q(1,1,1)"},
      {QuantType::Q2_0, 8, 96, 1, false, "Q2_0 tensor with 96 columns: GEMV needs a multiple of 64"},
      {QuantType::PTQ1_0, 8, 64, 1, false, "PTQ1_0 tensor with 64 columns: GEMV needs a multiple of 128"},
      {QuantType::F8E4M3, 8, 32, 1, false, "gemv_f(8,1,1)"},
      {QuantType::Q8K, 8, 256, 1, false, "Q8_K weights have no Vulkan decoder yet"},
      {QuantType::TQ2T, 8, 128, 1, false,
       "TQ2_T weights cannot be decoded by this build: the trellis encodings TQ2_T, TQK6 and TQK7 need a codebook "
       "that this build does not carry; use a model file in another encoding"},
  };
  for (const GemvRow& r : table) {
    // The facts are built afresh for each row, so a reference-numerics row cannot change the
    // outcome of the next one.
    PlanFacts f = facts();
    f.llama_numerics = r.llama;
    // The zero after the column count means that no int8 copy of the inputs exists yet, which is
    // why the quantized types start with a quant_xq step. The row count also serves as the
    // distance between outputs.
    auto p = plan_gemv(f, mat(r.type, r.rows, r.cols), 0x1000, r.cols, 0, 0x2000, r.rows, r.n);
    EXPECT_EQ(p ? steps(*p) : p.error().message(), r.want) << quant_type_name(r.type) << " " << r.cols;
  }
}

TEST(ProductPlans, GemvPushLayouts) {
  auto p = plan_gemv(facts(), mat(QuantType::F32, 4096, 64), 0x1000, 64, 0, 0x2000, 0, 1).value();
  // The workgroup size comes last among the constants. 4096 rows is where GemvTable sees the float
  // product change from one row a group to eight, so this matrix takes the larger of the two
  // sizes, 32 and 256, that the module size test tries for this pipeline.
  EXPECT_EQ(p[0].constants.back(), 256u);  // workgroup size constant
  EXPECT_EQ(pack_push_args(p[0].push)->size, 44u);
  EXPECT_EQ(push_word(p[0], 36), 4096u);  // rows
  // Three inputs to a quantized matrix need two dispatches that agree on one address: the first
  // writes the int8 copy where the second reads it. If the two words at offset 8 differed, the
  // product would read something other than the inputs just quantized.
  auto q = plan_gemv(facts(), mat(QuantType::Q6K, 40, 512), 0x1000, 512, 0, 0x2000, 40, 3).value();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(push_word(q[0], 8), 0x7700'0000u);  // quantised into the xq buffer
  EXPECT_EQ(push_word(q[0], 28), 512u);         // cols
  EXPECT_EQ(push_word(q[1], 8), 0x7700'0000u);  // read from it
  EXPECT_EQ(push_word(q[1], 48), 40u);          // y stride
  EXPECT_EQ(push_word(q[1], 60), 512u);         // cols
  // The five type constants come first and the input count is appended as the sixth, so a product
  // with another count is specialized differently.
  EXPECT_EQ(q[1].constants.size(), 6u);
  EXPECT_EQ(q[1].constants[5], 3u);  // n
  EXPECT_EQ(pack_push_args(q[1].push)->size, 72u);
  // Given an int8 copy, nothing is quantised.
  auto g = plan_gemv(facts(), mat(QuantType::Q6K, 40, 512), 0x1000, 512, 0x9000, 0x2000, 40, 3).value();
  EXPECT_EQ(steps(g), "gemv_q(5,1,1)");
  EXPECT_EQ(push_word(g[0], 8), 0x9000u);
}

TEST(ProductPlans, PairsFuseOnlyLikeMatrices) {
  // Different weight types cannot share one pipeline, since the type is a constant of the
  // dispatch. The pair then becomes two complete products, each with its own quantizing step: 512
  // / 8 = 64 groups and 1024 / 8 = 128 groups.
  auto mixed = plan_gemv_pair(facts(), mat(QuantType::Q4K, 512, 256), mat(QuantType::Q6K, 1024, 256), 0x1000, 256, 0,
                              0x2000, 0x3000, 1);
  EXPECT_EQ(steps(mixed.value()), "quant_xq(1,1,1) gemv_q(64,1,1) quant_xq(1,1,1) gemv_q(128,1,1)");
  auto fused = plan_gemv_pair(facts(), mat(QuantType::Q4K, 512, 256, 0xa000), mat(QuantType::Q4K, 1024, 256, 0xb000),
                              0x1000, 256, 0, 0x2000, 0x3000, 1)
                   .value();
  // Fusing quantizes the shared input once and runs the rows of both matrices in one dispatch:
  // (512 + 1024) / 8 = 192 groups. The shader needs both row counts to tell where the second
  // matrix and its output begin.
  EXPECT_EQ(steps(fused), "quant_xq(1,1,1) gemv_q(192,1,1)");
  EXPECT_EQ(push_word(fused[1], 24), 0xb000u);  // second weights
  EXPECT_EQ(push_word(fused[1], 32), 0x3000u);  // second output
  EXPECT_EQ(push_word(fused[1], 52), 512u);     // rows
  EXPECT_EQ(push_word(fused[1], 56), 1024u);    // rows2
  // Like matrices take the fused path, which has the same limit of 17 inputs as the single product
  // but reports it under its own name.
  auto many = plan_gemv_pair(facts(), mat(QuantType::Q4K, 8, 256), mat(QuantType::Q4K, 8, 256), 0x1000, 256, 0,
                             0x2000, 0x3000, 18);
  EXPECT_EQ(many.error().message(), "gemvq2: 18 inputs (1 to 17)");
}

TEST(ProductPlans, RowsAndExperts) {
  // The row-list product refuses this type with its own wording, not with the codebook message
  // that the plain product gives for it. Code that shows or matches the text must not expect the
  // two to agree.
  EXPECT_EQ(plan_gemv_rows_n(facts(), mat(QuantType::TQ2T, 8, 256), 0x1000, 256, 0, 0x5000, 2, 0x2000, 1)
                .error()
                .message(),
            "gemv_rows: float weights unsupported");
  auto rows = plan_gemv_rows_n(facts(), mat(QuantType::Q8_0, 64, 256), 0x1000, 256, 0, 0x5000, 0x6000, 0x2000, 1).value();
  // The number of listed rows is in device memory and unknown while recording, so the dispatch
  // must cover the longest possible list: 64 rows at 8 a group make 8 groups.
  EXPECT_EQ(steps(rows), "quant_xq(1,1,1) gemv_q(8,1,1)");  // a list as long as the matrix
  EXPECT_EQ(push_word(rows[1], 40), 0x5000u);               // the row list
  EXPECT_EQ(push_word(rows[1], 32), 0x6000u);               // its count, on the device

  // The last two columns are read only for accepted shapes; the refused rows leave them zero and
  // the loop moves on before looking at them.
  struct MoeRow {
    std::uint64_t slots, xg, cols;
    std::string want;
    std::uint32_t bucket, rpw;
  };
  // Slots divided by the group size give the number of distinct inputs, which is rounded up to a
  // bucket: 1 stays 1, 3 becomes 4 and 9 becomes 17. Rows are dealt out in units of 8 times rpw:
  // for 64 rows, rpw 5 gives 64 / 40, so 2 groups, while rpw 1 gives 8. Slots that do not divide
  // evenly, and a group size of zero, are refused.
  const MoeRow table[] = {
      {8, 8, 768, "quant_xq(3,1,1) moe_gemv_q(2,8,1)", 1, 5},
      {24, 8, 768, "quant_xq(3,3,1) moe_gemv_q(8,24,1)", 4, 1},
      {10, 4, 768, "moe_gemv: 10 slots in groups of 4", 0, 0},
      {8, 0, 768, "moe_gemv: 8 slots in groups of 0", 0, 0},
      {72, 8, 256, "quant_xq(1,9,1) moe_gemv_q(8,72,1)", 17, 1},
  };
  for (const MoeRow& r : table) {
    auto p = plan_moe_gemv(facts(), QuantType::Q4K, 64, r.cols, 0x1000, 4096, 0x2000, r.slots, 0x3000, r.cols, r.xg,
                           0x4000, std::nullopt, 0);
    EXPECT_EQ(p ? steps(*p) : p.error().message(), r.want) << r.slots << "/" << r.xg;
    if (!p) continue;
    // The product is the last dispatch, after the quantizing step, so back() finds it. The bucket
    // stands where the plain product has its input count.
    EXPECT_EQ(p->back().constants[5], r.bucket);
    EXPECT_EQ(push_word(p->back(), 72), r.rpw);
  }
  // Float weights use the inputs as they are, so there is no quantizing step. The pair shows up as
  // the third group count: 16 rows, 3 slots, 2 matrices.
  auto pair = plan_moe_gemv(facts(), QuantType::F32, 16, 64, 0x1000, 4096, 0x2000, 3, 0x3000, 64, 1, 0x4000,
                            MoePair{0x800, 0x900}, 0)
                  .value();
  EXPECT_EQ(steps(pair), "moe_gemv_f(16,3,2)");
}

// The fused expert down product: rows a workgroup by width, the slot count
// in its push constants; every other shape takes the interface's two steps.
TEST(ProductPlans, MoeDownCombine) {
  // An empty expected text stands for a shape without a fused form; h is then not checked.
  struct Row {
    QuantType type;
    std::uint64_t cols, k, tokens;
    DevAddr xq;
    std::string want;  // steps, or "" for no fused form
    std::uint32_t h;
  };
  // Wider rows leave fewer rows to a workgroup: h falls from 8 at 256 columns to 4 at 512 and to 1
  // at 2048 and 4096. The 100 rows are divided by h and rounded up, so 100 / 8 gives 13 groups and
  // 100 / 4 gives 25. The expert count does not change the group counts.
  const Row table[] = {
      {QuantType::Q4K, 256, 8, 1, 0x5000, "moe_down_combine(13,1,1)", 8},
      {QuantType::Q8_0, 512, 32, 1, 0x5000, "moe_down_combine(25,1,1)", 4},
      {QuantType::Q8_0, 2048, 2, 1, 0x5000, "moe_down_combine(100,1,1)", 1},
      {QuantType::Q6K, 4096, 2, 1, 0x5000, "moe_down_combine(100,1,1)", 1},
      {QuantType::Q8_0, 512, 33, 1, 0x5000, "", 0},   // more than 32 experts
      {QuantType::Q8_0, 512, 4, 2, 0x5000, "", 0},    // two tokens
      {QuantType::Q8_0, 512, 4, 1, 0, "", 0},         // inputs not quantised yet
      {QuantType::Q8_0, 288, 4, 1, 0x5000, "", 0},    // not whole 256-value blocks
      {QuantType::F32, 512, 4, 1, 0x5000, "", 0},     // float inputs
  };
  for (const Row& r : table) {
    // The yes-or-no question and the planner are separate functions, and a caller may ask the
    // first before using the second. Both are held to the same answer for each shape, so a
    // condition changed in one must change in the other.
    EXPECT_EQ(fused_down_combine(r.type, r.cols, r.xq, r.k, r.tokens), !r.want.empty()) << r.cols << "/" << r.k;
    auto p = plan_moe_down_combine(facts(), r.type, 100, r.cols, 0x1000, 4096, 0x2000, r.xq, 0x3000, 0x4000, r.k, 0,
                                   0, 0, 0, 0x6000, 0, r.tokens);
    if (r.want.empty()) {
      EXPECT_FALSE(p) << r.cols << "/" << r.k;
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(steps(*p), r.want);
    // rows, cols / 256, T k, k, y_off, h after the eleven addresses.
    EXPECT_EQ(push_word(p->back(), 88), 100u);
    // Eleven addresses of eight bytes fill offsets 0 to 87, so the 32-bit values start at 88.
    // Adding or removing an address moves them all by eight.
    EXPECT_EQ(push_word(p->back(), 92), r.cols / 256);
    EXPECT_EQ(push_word(p->back(), 96), r.k * r.tokens);
    EXPECT_EQ(push_word(p->back(), 100), r.k);
    EXPECT_EQ(push_word(p->back(), 108), r.h);
  }
}

// Decoding rows is looser than multiplying under reference numerics: 4128 columns are 129 whole
// Q4_0 blocks of 32, and that is enough. Q4_K is still refused, as 4128 is not a multiple of its
// 256-value block. The group count follows the 5 rows asked for, not the 8 in the matrix.
TEST(ProductPlans, Dequant) {
  PlanFacts f = facts();
  f.llama_numerics = true;  // dequant keeps the block length
  EXPECT_EQ(steps(plan_dequant(f, mat(QuantType::Q4_0, 8, 4128), 5, 0x2000).value()), "dequant(5,1,1)");
  EXPECT_EQ(plan_dequant(f, mat(QuantType::Q4K, 8, 4128), 5, 0x2000).error().message(),
            "Q4_K tensor with 4128 columns: GEMV needs a multiple of 256");
}

// The first three fields describe the device, the next five the product and its flags, and the two
// after them are passed to choose_gemm beside the arguments.
struct GemmRow {
  std::uint32_t coop_k;
  bool coop_f16, dot;
  QuantType type;
  std::uint64_t rows, cols, n;
  std::uint32_t flags;
  bool cached, in_parallel;
  std::string want;
};

TEST(ProductPlans, GemmTable) {
  // Groups are 64 rows by 128 inputs, so 4096 rows and 300 inputs give (64,3). With flag 8 a small
  // product may be split along its columns into 7 parts, and a reducing pass adds them up at 256
  // outputs a group: 4096 x 20 / 256 = 320. The matrix of 40000 rows stays whole despite the flag.
  // Without int8 cooperative matrices, the dot-product kernel needs both the device feature and
  // the flag.
  const GemmRow table[] = {
      {32, false, false, QuantType::Q4K, 4096, 4096, 300, 0, false, false, "gemmi(64,3,1)"},
      {32, false, false, QuantType::Q4K, 4096, 4096, 20, 0, false, false, "gemmi_s(64,1,1)"},
      {32, false, false, QuantType::Q4K, 4096, 4096, 20, 8, false, false, "gemmi_s(64,1,7) gemm_red(320,1,1)"},
      {32, false, false, QuantType::Q4K, 4096, 4096, 40, 8, false, false, "gemmi_s2(64,1,7) gemm_red(640,1,1)"},
      {16, false, false, QuantType::Q4K, 4096, 4096, 40, 8, false, false, "gemmi_s2_16(64,1,7) gemm_red(640,1,1)"},
      {32, false, false, QuantType::Q4K, 40000, 4096, 8, 8, false, false, "gemmi_s(625,1,1)"},
      {32, false, false, QuantType::Q4K, 4096, 4096, 20, 8, false, true, "gemm_f_dp(64,1,1)"},
      {32, true, false, QuantType::Q4K, 4096, 4096, 20, 8, false, true, "gemm_fs(64,1,1)"},
      {32, false, false, QuantType::Q4K, 4096, 4096, 300, 4, true, true, "gemmi(64,3,1)"},
      {32, true, false, QuantType::BF16, 4096, 4096, 300, 0, false, false, "gemm_f(64,3,1)"},
      {0, false, true, QuantType::BF16, 4096, 4096, 300, 0, false, false, "gemm_f_dp(64,3,1)"},
      {0, false, true, QuantType::Q8_0, 64, 192, 5, 0, false, false, "gemm_f_dp(1,1,1)"},
      {0, false, true, QuantType::Q8_0, 64, 128, 5, 8, false, false, "gemmi_dp(1,1,1)"},
      {0, false, false, QuantType::Q8_0, 64, 128, 5, 8, false, false, "gemm_f_dp(1,1,1)"},
      {0, false, false, QuantType::Q4K, 4096, 4000, 5, 0, false, false,
       "Q4_K matrix with 4000 columns: GEMM needs a multiple of 64"},
  };
  for (const GemmRow& r : table) {
    PlanFacts f = facts();
    f.int8_coop_k = r.coop_k;
    f.coop_f16 = r.coop_f16;
    f.int8_dot = r.dot;
    GemmArgs a;
    a.type = r.type;
    a.rows = r.rows;
    a.cols = r.cols;
    // Inputs are handled in tiles of 128, rounded up: 300 inputs make 3 tiles and 20 make 1.
    a.ntiles = (r.n + 127) / 128;
    a.nd = r.n;
    a.x_rows = r.n;
    a.flags = r.flags;
    // Choosing can fail and planning cannot: choose_gemm makes the refusals, and plan_gemm turns
    // an accepted choice into dispatches. The plan must therefore be built from a choice made for
    // the same facts and arguments.
    auto c = choose_gemm(f, a, r.cached, r.in_parallel);
    EXPECT_EQ(c ? steps(plan_gemm(f, a, *c, 0x8000, 0x9000)) : c.error().message(), r.want)
        << r.rows << "x" << r.cols << " n=" << r.n << " flags=" << r.flags;
  }
}

TEST(ProductPlans, SplitKWritesScratchThenReduces) {
  PlanFacts f = facts();
  f.int8_coop_k = 32;
  GemmArgs a;
  a.type = QuantType::Q4K;
  a.rows = 4096;
  a.cols = 4096;
  a.nd = 20;
  a.ntiles = 1;
  a.x_rows = 20;
  a.y = 0x6000;
  // The output stride differs from the 4096 rows on purpose. The partial sums are packed at the
  // row count and only the reducing pass knows the caller's stride, so equal numbers would hide a
  // mix-up.
  a.y_stride = 5000;
  // Flag 8 allows the split, and 2 comes out as the activation of the reducing pass. An activation
  // is not linear in general, so it has to wait until the partial sums are added.
  a.flags = 8 | 2;
  const GemmChoice c = choose_gemm(f, a, false, false).value();
  ASSERT_TRUE(c.split);
  EXPECT_EQ(c.ks, 7u);
  const Plan p = plan_gemm(f, a, c, 0x8000, 0x9000);
  EXPECT_EQ(push_word(p[0], 32), 0x9000u);  // partial sums into the scratch
  EXPECT_EQ(push_word(p[0], 44), 4096u);    // rows as the stride
  EXPECT_EQ(push_word(p[0], 56), 0u);       // no activation on the partial sums
  EXPECT_EQ(push_word(p[1], 8), 0x6000u);   // then y
  EXPECT_EQ(push_word(p[1], 24), 5000u);
  EXPECT_EQ(push_word(p[1], 28), 7u);  // ks
  EXPECT_EQ(push_word(p[1], 32), 2u);  // act
  // The scratch bound: partial sums of every split shape fit 7 MiB.
  EXPECT_LE(std::uint64_t{448} * 64 * 64 * 4, kSplitKBytes);
}

TEST(AttentionPlans, GroupsAndRegimes) {
  PlanFacts f;
  AttnDecodeArgs a;
  a.nh = 32, a.nkv = 4, a.hd = 128, a.nt = 3, a.ns = 32, a.gq_min = 0;
  // The group is how many query heads are handled together for one key-value head. It follows the
  // power of two contained in heads / key-value heads: 32 / 4 = 8 gives 8, 12 / 4 = 3 gives 1 and
  // 12 / 2 = 6 gives 2. A head width of 512 lowers the 8 to 4.
  EXPECT_EQ(attn_group(32, 4, 128), 8u);
  EXPECT_EQ(attn_group(32, 4, 512), 4u);
  EXPECT_EQ(attn_group(12, 4, 128), 1u);
  EXPECT_EQ(attn_group(12, 2, 128), 2u);
  struct Row {
    std::int32_t gq_min;
    std::string want;
  };
  // With three tokens the per-head pass has 32 x 3 = 96 groups and the grouped pass 96 / 8 = 12. A
  // threshold of 0 records the grouped pass alone and the largest int32 the per-head pass alone; a
  // value between them records both, followed by one merge.
  for (const Row& r : {Row{0, "attn_decode(12,32,1) attn_merge(32,1,3)"},
                       Row{2147483647, "attn_decode(96,16,1) attn_merge(32,1,3)"},
                       Row{2048, "attn_decode(96,16,1) attn_decode(12,32,1) attn_merge(32,1,3)"}}) {
    a.gq_min = r.gq_min;
    const Plan p = plan_attn_decode(f, a).value();
    EXPECT_EQ(steps(p), r.want) << r.gq_min;
    // The merge is last, so the entry before it is the final split pass. Where both passes are
    // recorded, that is the grouped one, which is why the threshold 2048 also expects a group of
    // 8.
    const Dispatch& last_split = p[p.size() - 2];
    EXPECT_EQ(last_split.constants[2], r.gq_min == 2147483647 ? 1u : 8u);  // the group
    EXPECT_EQ(last_split.constants[4], 1u);                                 // several tokens
  }
  // Reference numerics: one per-head pass of 16 splits (fewer when the
  // partials hold fewer) and the merge of that many.
  f.llama_numerics = true;
  a.gq_min = 2048;
  EXPECT_EQ(steps(plan_attn_decode(f, a).value()), "attn_decode_llama(96,16,1) attn_merge(32,1,3)");
  EXPECT_EQ(plan_attn_decode(f, a).value()[0].constants, (std::vector<std::uint32_t>{0u, 128u}));
  a.ns = 2;
  const Plan two = plan_attn_decode(f, a).value();
  EXPECT_EQ(steps(two), "attn_decode_llama(96,2,1) attn_merge(32,1,3)");
  EXPECT_EQ(push_word(two[1], 40), 2u);  // the merge's short split count
  f.llama_numerics = false;
  a.ns = 32;
  a.hd = 96;
  EXPECT_EQ(plan_attn_decode(f, a).error().message(), "attention head_dim 96 unsupported (64, 128, 256 or 512)");
  // A width of 64 is fine for an ordinary cache but not for a turbo one, which needs multiples of
  // 128. The same arguments pass again once kv_v is back at 1.
  a.hd = 64, a.kv_v = 5;
  EXPECT_EQ(plan_attn_decode(f, a).error().message(), "turbo KV cache: head_dim 64 is not a multiple of 128");
  a.kv_v = 1;
  EXPECT_TRUE(plan_attn_decode(f, a));
}

TEST(AttentionPlans, PrefillBudgetAndChunks) {
  PlanFacts f;
  // The default is 32 MiB, and 256 MiB with f16 cooperative matrices unless reference numerics are
  // on. An override counts only if the whole text is a decimal number that fits 64 bits: a leading
  // plus is accepted, while a trailing space, an empty text or 2 to the 64th falls back to the
  // default. Zero is a real value and is kept.
  EXPECT_EQ(attn_budget(f, std::nullopt), 33554432u);
  EXPECT_EQ(attn_budget(f, std::string("abc")), 33554432u);
  EXPECT_EQ(attn_budget(f, std::string("0")), 0u);
  EXPECT_EQ(attn_budget(f, std::string("+4096")), 4096u);
  EXPECT_EQ(attn_budget(f, std::string("18446744073709551615")), 18446744073709551615u);
  EXPECT_EQ(attn_budget(f, std::string("18446744073709551616")), 33554432u);
  EXPECT_EQ(attn_budget(f, std::string("12 ")), 33554432u);
  EXPECT_EQ(attn_budget(f, std::string("")), 33554432u);
  f.coop_f16 = true;
  EXPECT_EQ(attn_budget(f, std::nullopt), 268435456u);
  f.llama_numerics = true;
  EXPECT_EQ(attn_budget(f, std::nullopt), 33554432u);

  // The rows of a chunk are the budget divided by keys plus rows, rounded down: 33554432 / (30000
  // + 2000) = 1048. The result is held between 1 and the total, so progress is certain, and a
  // budget of 0 means no chunking at all.
  EXPECT_EQ(attn_chunk_rows(33554432, 30000, 2000), 1048u);
  EXPECT_EQ(attn_chunk_rows(0, 30000, 2000), 2000u);
  EXPECT_EQ(attn_chunk_rows(10, 30000, 2000), 1u);  // the budget holds no row: one a chunk
  EXPECT_EQ(attn_chunk_rows(1ull << 40, 5, 7), 7u);
  EXPECT_EQ(attn_chunk_rows(3, ~std::uint64_t{0}, 7), 1u);  // the sum saturates

  AttnPrefillArgs a;
  a.q = 0x10000, a.qg = 0x20000, a.out = 0x30000, a.step = 0x40;
  a.t = 2000, a.nh = 32, a.nkv = 8, a.hd = 128, a.sink = 0x50, a.win = 9;
  PlanFacts plain;
  // The 2000 rows split into 1048 and 952, and at 4 rows a group that gives 262 and 238 groups.
  // The second chunk gets addresses moved forward by 1048 rows, while the sink address stays put
  // and t0 tells the shader which row of the whole it starts at.
  const PrefillPlan two = plan_attn_prefill(plain, false, a, 30000, 33554432).value();
  EXPECT_TRUE(two.submit);
  EXPECT_EQ(steps(two.chunks), "attn_prefill_dp(262,32,1) attn_prefill_dp(238,32,1)");
  EXPECT_EQ(two.chunks[1].constants, (std::vector<std::uint32_t>{0u, 4u}));
  EXPECT_EQ(push_word(two.chunks[1], 0), 0x10000u + 4 * 1048 * 32 * 128);   // q at row 1048
  EXPECT_EQ(push_word(two.chunks[1], 24), 0x20000u + 8 * 1048 * 32 * 128);  // qg, two halves a head
  EXPECT_EQ(push_word(two.chunks[1], 32), 0x30000u + 4 * 1048 * 32 * 128);
  EXPECT_EQ(push_word(two.chunks[1], 48), 952u);   // rows
  EXPECT_EQ(push_word(two.chunks[1], 76), 1048u);  // t0
  EXPECT_EQ(push_word(two.chunks[1], 80), 0x50u);  // sink
  EXPECT_EQ(push_word(two.chunks[1], 88), 9u);     // win
  const PrefillPlan one = plan_attn_prefill(plain, false, a, 30000, 0).value();
  EXPECT_FALSE(one.submit);
  EXPECT_EQ(steps(one.chunks), "attn_prefill_dp(500,32,1)");
  // A missing qg must stay zero in later chunks as well. Adding the row offset to it would turn
  // "none" into an address.
  a.qg = 0;
  EXPECT_EQ(push_word(plan_attn_prefill(plain, false, a, 30000, 33554432).value().chunks[1], 24), 0u);

  // The pipeline choice and its grid.
  a.t = 10, a.nh = 16, a.nkv = 2;
  const Dispatch tile = plan_attn_prefill(plain, true, a, 0, 0).value().chunks[0];
  EXPECT_EQ(steps({tile}), "attn_prefill_tile(3,2,1)");
  EXPECT_EQ(tile.constants, (std::vector<std::uint32_t>{0u, 128u}));
  EXPECT_EQ(push_word(tile, 76), 4u);  // qpw
  EXPECT_EQ(push_word(tile, 80), 8u);  // g
  EXPECT_EQ(push_word(tile, 84), 1u);  // groups
  EXPECT_EQ(push_word(tile, 88), 0u);  // t0
  EXPECT_EQ(push_word(tile, 96), 0x50u);
  EXPECT_EQ(push_word(tile, 104), 9u);
  a.nh = 120, a.nkv = 2;  // 60 heads a group: two groups of 32
  EXPECT_EQ(steps(plan_attn_prefill(plain, true, a, 0, 0).value().chunks), "attn_prefill_tile(10,4,1)");
  // Reference numerics win over both cooperative matrices and the tiled kernel, although both are
  // offered here. That kernel runs one group for each row and head.
  a.nh = 16;
  PlanFacts llama;
  llama.llama_numerics = true;
  llama.coop_f16 = true;
  EXPECT_EQ(steps(plan_attn_prefill(llama, true, a, 0, 0).value().chunks), "attn_prefill_llama(10,16,1)");
  PlanFacts coop;
  coop.coop_f16 = true;
  // With f16 cooperative matrices the tiled request is ignored. The head width is part of the
  // pipeline's name, so no constants are passed.
  for (std::uint64_t hd : {64u, 128u, 256u}) {
    a.hd = hd;
    const Dispatch d = plan_attn_prefill(coop, true, a, 0, 0).value().chunks[0];
    EXPECT_EQ(steps({d}), fmt::format("attn_prefill_{}(1,16,1)", hd));
    EXPECT_TRUE(d.constants.empty());
  }
  a.hd = 512;
  EXPECT_EQ(plan_attn_prefill(plain, false, a, 0, 0).error().message(),
            "attention prefill: head_dim 512 unsupported (64, 128 or 256)");
  // No rows is not an error: the plan is simply empty, and the caller has nothing to record.
  a.hd = 64, a.t = 0;
  EXPECT_TRUE(plan_attn_prefill(plain, false, a, 0, 0).value().chunks.empty());
}

TEST(AttentionPlans, SelectedKeys) {
  const Plan p = plan_attn_sel(1, 2, 3, 4, 5, 6, 3, 32, 4, 128, 64, 0.5f).value();
  EXPECT_EQ(steps(p), "attn_sel(3,4,1)");
  // After the leading zero come the head width, the query heads for each key-value head (32 / 4 =
  // 8) and 32 times that number. The module size test builds its lists by the same rule.
  EXPECT_EQ(p[0].constants, (std::vector<std::uint32_t>{0u, 128u, 8u, 256u}));
  EXPECT_EQ(push_word(p[0], 40), 6u);   // out
  EXPECT_EQ(push_word(p[0], 56), 64u);  // ns
  struct Row {
    std::uint64_t nh, nkv, hd;
  };
  // Each shape breaks one condition: 10 query heads for each key-value head, no key-value heads, a
  // ratio that is not whole, a width above 256, a width that is not a multiple of 32, and a width
  // of zero.
  for (const Row& r : {Row{40, 4, 64}, Row{8, 0, 64}, Row{6, 4, 64}, Row{8, 1, 288}, Row{8, 1, 48}, Row{8, 1, 0}})
    EXPECT_EQ(plan_attn_sel(0, 0, 0, 0, 0, 0, 1, r.nh, r.nkv, r.hd, 1, 1.0f).error().message(),
              fmt::format("attn_sel: unsupported shape nh={} nkv={} hd={}", r.nh, r.nkv, r.hd));
  EXPECT_TRUE(plan_attn_sel(0, 0, 0, 0, 0, 0, 0, 8, 8, 256, 1, 1.0f).value().empty());
}

TEST(AttentionPlans, Vision) {
  PlanFacts f;
  const Plan p = plan_vit_attn(f, false, 1, 2, 3, 4, 70, 3, 72, 0.5f).value();
  EXPECT_EQ(steps(p), "vit_attn(3,3,1)");
  EXPECT_EQ(p[0].constants, (std::vector<std::uint32_t>{0u, 72u}));
  EXPECT_EQ(push_word(p[0], 36), 3u);  // nh
  f.coop_f16 = true;
  // The cooperative kernel takes the same 70 rows in 2 groups instead of 3 and reads the head
  // width from its push constants. Widths 88 and 20 stay on the plain kernel, and so does a call
  // with the second argument set.
  EXPECT_EQ(steps(plan_vit_attn(f, false, 1, 2, 3, 4, 70, 3, 72, 0.5f).value()), "vit_attn_cm(2,3,1)");
  EXPECT_EQ(push_word(plan_vit_attn(f, false, 1, 2, 3, 4, 70, 3, 72, 0.5f).value()[0], 40), 72u);  // hd
  EXPECT_EQ(steps(plan_vit_attn(f, false, 1, 2, 3, 4, 70, 3, 88, 0.5f).value()), "vit_attn(3,3,1)");
  EXPECT_EQ(steps(plan_vit_attn(f, false, 1, 2, 3, 4, 70, 3, 20, 0.5f).value()), "vit_attn(3,3,1)");
  EXPECT_EQ(steps(plan_vit_attn(f, true, 1, 2, 3, 4, 70, 3, 72, 0.5f).value()), "vit_attn(3,3,1)");
  for (std::uint64_t hd : {0u, 129u})
    EXPECT_EQ(plan_vit_attn(f, false, 1, 2, 3, 4, 70, 3, hd, 0.5f).error().message(),
              fmt::format("vit_attn: head dim {} not supported", hd));
}

TEST(ProductPlans, SmallSlot) {
  // Two separate limits apply. 18 inputs are too many even at 256 columns, and 17 inputs of 65536
  // columns are too large although the count is allowed.
  EXPECT_TRUE(gemm_small_slot(17, 4096));
  EXPECT_FALSE(gemm_small_slot(18, 256));
  EXPECT_FALSE(gemm_small_slot(17, 65536));
  // A copy takes more than one byte a value: at 256 columns each input needs 96 bytes besides its
  // 256, so two inputs take 704.
  EXPECT_EQ(q8_copy_bytes(2, 256), 2u * (256 + 32 + 64));
}

}  // namespace
}  // namespace torvex::vulkan

namespace torvex::vulkan {
namespace {

// Every product module, sized with the constants its operations pass at
// every weight type the shaders decode, fits lavapipe's 32 KiB of shared
// memory at subgroup widths 8, 32 and 64 (the row groups take shared memory
// only below 32).
TEST(ModuleSizes, EveryPipelineFitsThirtyTwoKiB) {
  PlanFacts f;
  f.table_addr = 0x1000;
  for (std::uint32_t width : {8u, 32u, 64u}) {
    DeviceSpec device;
    device.subgroup_size = width;
    for (const SpirvModule& m : vk_module_table()) {
      // The list starts with one empty set of constants, so a module that matches no branch below
      // is still measured with its built-in defaults.
      std::vector<std::vector<std::uint32_t>> lists = {{}};
      if (m.name == "gemv_f" || m.name == "moe_gemv_f") {
        for (QuantType t : {QuantType::F32, QuantType::BF16, QuantType::F8E4M3}) {
          const auto c = type_constants(f, t);
          lists.push_back({c[0], c[1], c[2], c[3], c[4]});
          // The constants end with the input count and the workgroup size. 17 is the largest count
          // the plans accept, and both workgroup sizes are tried.
          if (m.name == "gemv_f")
            for (std::uint32_t wg : {32u, 256u}) lists.push_back({c[0], c[1], c[2], c[3], c[4], 17u, wg});
        }
      } else if (m.name == "gemv_q" || m.name == "moe_gemv_q" || m.name == "dequant" || m.name == "gemm_f_dp" ||
                 m.name == "gemmi_dp") {
        // Walking all type codes means that a newly added type is measured as soon as vk_decodes
        // accepts it.
        for (std::uint8_t code = 0; code < kQuantTypeCount; ++code) {
          const auto t = static_cast<QuantType>(code);
          if (!vk_decodes(t)) continue;
          const auto c = type_constants(f, t);
          lists.push_back({c[0], c[1], c[2], c[3], c[4], 17u});
        }
      } else if (m.name == "attn_decode") {
        // Widths are given in units of 32, from 64 to 512. The group of 8 is left out at 512
        // because attn_group never pairs them: it answers 4 for that width.
        for (std::uint32_t hd32 : {2u, 4u, 8u, 16u})
          for (std::uint32_t group : {1u, 2u, 4u, 8u})
            if (hd32 < 16 || group < 8) lists.push_back({0u, hd32, group, group > 1 ? 1u : 0u, 1u});
      } else if (m.name == "attn_decode_llama") {
        for (std::uint32_t hd : {64u, 128u, 256u, 512u}) lists.push_back({0u, hd});
      } else if (m.name == "vit_attn") {
        for (std::uint32_t hd : {1u, 13u, 64u, 128u}) lists.push_back({0u, hd});
      } else if (m.name == "attn_sel") {
        for (std::uint32_t hd : {32u, 128u, 256u})
          for (std::uint32_t per : {1u, 8u}) lists.push_back({0u, hd, per, per * 32});
      } else if (m.name == "attn_prefill_dp") {
        for (std::uint32_t hd32 : {2u, 4u, 8u}) lists.push_back({0u, hd32});
      } else if (m.name == "attn_prefill_tile" || m.name == "attn_prefill_llama") {
        for (std::uint32_t hd : {64u, 128u, 256u}) lists.push_back({0u, hd});
      } else if (m.name == "hadamard") {
        for (std::uint32_t bs = 2; bs <= 4096; bs *= 2) lists.push_back({0u, bs, std::min(bs, 128u)});
      } else if (m.name == "situ_q") {
        lists.push_back({1u});
      } else if (m.name == "argmax_rows") {
        lists.push_back({0u, 1u});
      }
      for (const auto& values : lists) {
        auto bytes = spv_workgroup_bytes(vk_module_table(), m.name, values, device);
        ASSERT_TRUE(bytes) << m.name << ": " << bytes.error().message();
        EXPECT_LE(*bytes, 32768u) << m.name << " at subgroup width " << width;
        // An exact size is checked here because the upper bound alone would not notice a changed
        // buffer: 4 x 4352 = 17408 bytes, at each of the three widths.
        if (m.name == "rms_norm") {
          EXPECT_EQ(*bytes, 4u * (4096 + 256));  // the kept row and the sums
        }
      }
    }
  }
}

}  // namespace
}  // namespace torvex::vulkan
