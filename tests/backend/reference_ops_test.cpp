// The host reference back end, second half: the hyper-connection write-back,
// routing with the expert mailbox, the Inkling 2 ring clip, attention and
// expert-pool operations, indexer scores, MLA, the vision rotation and
// attention, and QSA pooling and selection. Worked numbers, the identities
// between operations, and the refusals with their messages.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "backend/host_vectors.hpp"
#include "backend/kv_format.hpp"
#include "base/half.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_backend.hpp"

namespace torvex {
namespace {

using fixture::at;
using fixture::HostBackend;
using fixture::randoms;
using fixture::RefProfile;
using fixture::ScopedEnv;

// Computed in float to mirror the operations under test; callers compare with a tolerance where
// rounding could differ.
float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// ---- Hyper-connection write-back.

TEST(ReferenceOps, HcWritePlainAddsAndClears) {
  // The fifth argument is the bare stream count 2, with no flag bits, so r is two rows of three
  // values. Each row becomes 1 + 2 sigmoid(0) * out, that is 1 + 2, 1 + 4 and 1 + 6, and the final
  // true zeroes out once it has been added.
  HostBackend b;
  std::vector<float> r(2 * 3, 1.0f), out = {2, 4, 6}, inj(2, 0.0f);
  ASSERT_TRUE(b.hc_write(at(r), at(out), at(inj), 3, 2, 1, true));
  EXPECT_EQ(r, (std::vector<float>{3, 5, 7, 3, 5, 7}));  // 2 sigmoid(0) = 1
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));
}

TEST(ReferenceOps, HcWriteMixedForms) {
  HostBackend b;
  const std::uint32_t s = 2, n = 3;
  // Identity mixing (out_dim = 2 s): each stream keeps its values and adds post[d] out.
  {
    // The hc word packs three things: the stream count in the low bits, 0x100 for the mixed form,
    // and out_dim in the upper 16 bits. For s = 2 and out_dim = 4 it is 0x40102. In this form inj
    // must hold 32 + out_dim values.
    const std::uint32_t hc = 0x100 | s | (2 * s) << 16;
    std::vector<float> r = {1, 2, 3, 10, 20, 30}, out = {1, 1, 1}, inj(32 + 2 * s, 0.0f);
    inj[s + 1] = 1.0f;  // static post logit of stream 1
    ASSERT_TRUE(b.hc_write(at(r), at(out), at(inj), n, hc, 1, false));
    // Stream 0 has post logit 0, so it gains 2 sigmoid(0) * 1 = 1. Stream 1 has logit 1 and gains
    // about 1.462. With clear false, out keeps its value.
    EXPECT_FLOAT_EQ(r[0], 2.0f);
    EXPECT_FLOAT_EQ(r[3], 10.0f + 2.0f * sigmoid(1.0f));
    EXPECT_EQ(out[0], 1.0f);
  }
  // Equal residual logits: every weight of the doubly stochastic matrix is 1/s.
  {
    const std::uint32_t out_dim = 2 * s + s * s, hc = 0x100 | s | out_dim << 16;
    std::vector<float> r = {1, 2, 3, 10, 20, 30}, out = {0, 0, 0}, inj(32 + out_dim, 0.0f);
    // The s * s residual logits follow the 2 s earlier ones, here at indices 4 to 7. Their common
    // value 0.7 cancels in the normalisation, so with out = 0 each stream turns into the mean: (1
    // + 10) / 2 = 5.5 and (3 + 30) / 2 = 16.5.
    for (std::uint32_t k = 0; k < s * s; ++k) inj[2 * s + k] = 0.7f;
    ASSERT_TRUE(b.hc_write(at(r), at(out), at(inj), n, hc, 1, true));
    EXPECT_NEAR(r[0], 5.5f, 1e-5f);
    EXPECT_NEAR(r[5], 16.5f, 1e-5f);
  }
  // Enter copies out into every stream; leave with identity mixing and out = 0
  // keeps the streams and sets out to their mean, which is the entered vector;
  // leave ignores clear.
  {
    // The streams start at -1 so that an enter which added instead of overwriting would give 3, 4,
    // 5 and fail.
    std::vector<float> r(2 * n, -1.0f), out = {4, 5, 6}, inj(32 + 2 * s, 0.0f);
    ASSERT_TRUE(b.hc_write(at(r), at(out), at(inj), n, 0x100 | 0x400 | s | (2 * s) << 16, 1, true));
    EXPECT_EQ(r, (std::vector<float>{4, 5, 6, 4, 5, 6}));
    std::vector<float> zero = {0, 0, 0};
    // Bit 0x200 selects leave and bit 0x400, above, selects enter. The call passes clear = true on
    // purpose: the result is written to the same vector, so honouring clear would wipe the mean (4
    // + 4) / 2 = 4 that the next line expects.
    ASSERT_TRUE(b.hc_write(at(r), at(zero), at(inj), n, 0x100 | 0x200 | s | (2 * s) << 16, 1, true));
    EXPECT_EQ(zero, (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(r, (std::vector<float>{4, 5, 6, 4, 5, 6}));
  }
  // The message reports 5, not 0x105: the flag bit has to be masked off before the count is
  // checked.
  std::vector<float> r(8), out(1), inj(40);
  EXPECT_EQ(b.hc_write(at(r), at(out), at(inj), 1, 0x100 | 5, 1, false).error().message(),
            "hc_write: 5 streams (at most 4)");
}

TEST(ReferenceOps, HcMixWorkedNumbers) {
  HostBackend b;
  std::vector<float> xn = {1, 2, 3, 4}, g(4, 0.0f), out(1);
  // The plain form averages and then gates: (1 + 2 + 3 + 4) / 4 = 2.5, times sigmoid(0) = 0.5,
  // gives 1.25.
  ASSERT_TRUE(b.hc_mix(at(xn), at(g), at(out), 1, 4, 1));
  EXPECT_FLOAT_EQ(out[0], 10.0f / 8.0f);  // the mean of the streams over 2
  std::vector<float> gm(32 + 4, 0.0f);
  // The mixed form gates each stream by sigmoid(0) = 0.5 and sums without dividing by the stream
  // count, so the same input gives 0.5 * 10 = 5. Swapping the two forms would change the scale by
  // the number of streams.
  ASSERT_TRUE(b.hc_mix(at(xn), at(gm), at(out), 1, 0x100 | 4 | 4 << 16, 1));
  EXPECT_FLOAT_EQ(out[0], 5.0f);  // half the sum
}

// ---- Routing with the expert mailbox.

struct RouteRun {
  // Filled with a pattern rather than zero, so that a word the operation leaves alone can be told
  // from one it sets to 0, such as a slot number 0. The 256 words cover the headers, the routing
  // lists from word 32 and the input rows from word 100.
  std::vector<std::uint32_t> mb = std::vector<std::uint32_t>(256, 0xAAAAAAAAu);
  std::vector<std::int32_t> ids = std::vector<std::int32_t>(4), slots = std::vector<std::int32_t>(4),
                            pid = std::vector<std::int32_t>(2);
  std::vector<float> wts = std::vector<float>(4), wh = std::vector<float>(4);
};

TEST(ReferenceOps, MoeRouteMailboxWords) {
  HostBackend b;
  // Two tokens, four experts, top 2; h_off 100, width 3.
  std::vector<float> p = {0, 5, 4, 0, 3, 0, 0, 6}, h = {1, 2, 3, 4, 5, 6};
  // The mailbox words carry step[1] = 77 as the step number; step[0] = 9 does not appear in any
  // checked word.
  std::vector<std::uint32_t> step = {9, 77};
  {
    // Every expert has a slot, so nothing is missed and the call takes the skip path: the step
    // number goes to word 2, word 0 keeps its pattern, and the weights in wh equal wts.
    std::vector<std::int32_t> table = {0, 1, 2, 3};
    RouteRun run;
    ASSERT_TRUE(b.moe_route(at(p), 4, 2, 0, at(table), at(run.ids), at(run.wts), at(run.slots), at(run.wh), at(h),
                            at(run.mb), 3, 100, at(step), 2, at(run.pid), false));
    // Token 0 scores {0, 5, 4, 0} and picks experts 1 and 2; token 1 scores {3, 0, 0, 6} and picks
    // 3 and then 0. Lists are ordered by falling score, token after token, and pid matches the
    // picks of the second token.
    EXPECT_EQ(run.ids, (std::vector<std::int32_t>{1, 2, 3, 0}));
    EXPECT_EQ(run.pid, (std::vector<std::int32_t>{3, 0}));
    EXPECT_EQ(run.wh, run.wts);
    EXPECT_EQ(run.mb[1], 2u);
    EXPECT_EQ(run.mb[2], 77u);
    EXPECT_EQ(run.mb[0], 0xAAAAAAAAu);
    EXPECT_EQ(run.mb[100], 0xAAAAAAAAu);  // no input rows on the skip path
    // From word 32 on lie three lists of tokens * top = 4 entries each: expert ids at 32, weights
    // as float bits at 36, slots at 40. Entry 2 of the ids is expert 3, and entry 3 of the slots
    // is table[0] = 0.
    EXPECT_EQ(run.mb[32 + 2], 3u);
    EXPECT_EQ(std::bit_cast<float>(run.mb[32 + 4 + 1]), run.wts[1]);
    EXPECT_EQ(run.mb[32 + 8 + 3], 0u);
  }
  {
    // Expert 2 has no slot. It is entry 1 of the picks, so slots[1] is -1 and its weight in wh
    // becomes 0, which keeps it out of a sum weighted by wh, while wts keeps the true weight.
    std::vector<std::int32_t> table = {0, 1, -1, 3};
    RouteRun run;
    ASSERT_TRUE(b.moe_route(at(p), 4, 2, 0, at(table), at(run.ids), at(run.wts), at(run.slots), at(run.wh), at(h),
                            at(run.mb), 3, 100, at(step), 2, 0, false));
    EXPECT_EQ(run.slots[1], -1);
    EXPECT_EQ(run.wh[1], 0.0f);
    EXPECT_EQ(run.wh[0], run.wts[0]);
    // With a miss the step number moves to word 0 and word 2 stays untouched, so the two words
    // tell the cases apart. The input rows, 2 tokens of width 3, are then copied to words 100 to
    // 105.
    EXPECT_EQ(run.mb[0], 77u);
    EXPECT_EQ(run.mb[2], 0xAAAAAAAAu);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(std::bit_cast<float>(run.mb[100 + i]), h[i]);
    // Without a mailbox no word changes.
    RouteRun bare;
    // A null mailbox drops the words but not the bookkeeping: the missed expert's weight in wh
    // must still be 0.
    ASSERT_TRUE(b.moe_route(at(p), 4, 2, 0, at(table), at(bare.ids), at(bare.wts), at(bare.slots), at(bare.wh), at(h),
                            0, 3, 100, at(step), 2, 0, false));
    EXPECT_EQ(bare.wh[1], 0.0f);
    EXPECT_EQ(bare.mb, std::vector<std::uint32_t>(256, 0xAAAAAAAAu));
  }
  // The table is long enough for 513 experts, but p has just 8 values, so the refusal has to come
  // before the scores are read.
  std::vector<std::int32_t> table(600);
  RouteRun run;
  EXPECT_EQ(b.moe_route(at(p), 513, 2, 0, at(table), at(run.ids), at(run.wts), at(run.slots), at(run.wh), at(h), 0, 3,
                        100, at(step), 1, 0, false)
                .error()
                .message(),
            "moe_route: 513 experts, top 2");
}

TEST(ReferenceOps, RouterWorkedNumbers) {
  HostBackend b;
  std::vector<float> p = {1, 3, 3, 0};
  std::vector<std::int32_t> ids(2);
  std::vector<float> wts(2);
  // Experts 1 and 2 are chosen with 3 each; the weights are normalised over the chosen ones and
  // then scaled: 3 / (3 + 3) * 2.5 = 1.25.
  ASSERT_TRUE(b.router_topk(at(p), 4, 2, 2.5f, at(ids), at(wts), 1, false));
  EXPECT_FLOAT_EQ(wts[0], 1.25f);
  EXPECT_FLOAT_EQ(wts[1], 1.25f);
  std::vector<float> z = {0, 0};
  // Two equal scores resolve to the lower index. The scale passed is 0, yet the weight is 1: a
  // scale of 0 means no scaling, not a product with 0.
  ASSERT_TRUE(b.router_topk(at(z), 2, 1, 0, at(ids), at(wts), 1, true));
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(wts[0], 1.0f);
}

// The bias changes which experts win but must not leak into their weights. Expert 3 has the lowest
// logit, -1, and still comes first because of its bias of 1.
TEST(ReferenceOps, InkRouteBiasChoosesSigmoidWeights) {
  HostBackend b;
  // Equal biased scores go to the lower index; weights use the unbiased sigmoids.
  std::vector<float> logits = {0, 1, 0, -1}, bias = {0.5f, 0, 0, 1}, dn = {1, 1, 1, 2};
  std::vector<std::int32_t> ids(2);
  std::vector<float> wts(2), gsc(2);
  ASSERT_TRUE(b.ink_route(at(logits), at(bias), at(ids), at(wts), 0, at(dn), at(gsc), 4, 2, 1.0f, 1));
  const float p0 = sigmoid(0), p3 = sigmoid(-1);
  // scores: 0.5 + 0.5 = 1.0, 0.731, 0.5, 0.269 + 1 = 1.269
  EXPECT_EQ(ids, (std::vector<std::int32_t>{3, 0}));
  // The unbiased sigmoids 0.269 and 0.5 are normalised over the chosen pair to about 0.350 and
  // 0.650. Then the per-expert factor dn applies, 2 for expert 3 and 1 for expert 0, so the
  // weights need not sum to 1: here they are about 0.699 and 0.650.
  EXPECT_NEAR(wts[0], p3 / (p3 + p0) * 2.0f, 1e-6f);
  EXPECT_NEAR(wts[1], p0 / (p3 + p0), 1e-6f);
  EXPECT_EQ(gsc, (std::vector<float>{1, 1}));
  EXPECT_EQ(b.ink_route(at(logits), 0, at(ids), at(wts), 0, 0, 0, 513, 2, 1, 1).error().message(),
            "ink_route: n_expert=513 k=2");
}

TEST(ReferenceOps, MoeDownCombineIsItsTwoOperations) {
  HostBackend b;
  const std::uint64_t rows = 8, cols = 64, k = 2, t = 2;
  // Three 8 x 64 matrices lie back to back, and a slot number times the stride of rows * cols * 4
  // bytes finds one. The slots {2, 0, 1, 2} use matrix 2 for both tokens, so results must be kept
  // per token and pick, not per slot.
  auto wv = randoms(3 * rows * cols, 31, 0.5f);
  std::vector<float> act = randoms(k * t * cols, 32), x1 = randoms(t * rows, 33), x2 = x1, sh = randoms(t * rows, 34),
                     sg = randoms(t, 35), wts = {0.5f, 0.25f, 0.0f, 1.0f}, ye1(k * t * rows), ye2(k * t * rows);
  std::vector<std::int32_t> slots = {2, 0, 1, 2}, step = {0, 1};
  // The combined call must give exactly the bits of the two calls below. x is updated in place,
  // which is why x2 starts as a copy of x1, and the intermediate products are compared too.
  ASSERT_TRUE(b.moe_down_combine(QuantType::F32, rows, cols, at(wv), rows * cols * 4, at(act), 0, at(ye1), at(x1),
                                 at(wts), k, at(sh), at(sg), 0, 0, at(step), at(slots), t));
  ASSERT_TRUE(b.moe_gemv(QuantType::F32, rows, cols, at(wv), rows * cols * 4, at(slots), k * t, at(act), cols, 1,
                         at(ye2), std::nullopt, 0));
  ASSERT_TRUE(b.moe_combine(at(x2), at(ye2), at(wts), k, at(sh), at(sg), 0, 0, at(step), at(slots), rows, t));
  EXPECT_EQ(x1, x2);
  EXPECT_EQ(ye1, ye2);
}

// ---- Inkling 2 expert pool through the mailbox.

TEST(ReferenceOps, InkSlotsAndPooledSum) {
  HostBackend b;
  // Bounds the wait for the worker, so that the unanswered case below ends instead of spinning.
  b.mailbox_polls = 100;
  const int k = 2, n = 3, h_off = 64, y_off = 80;
  // The table maps expert to slot, with -1 for expert 1, which is not in the pool. Inputs go to
  // the mailbox at word 64 and the worker's answer is read from word 80.
  std::vector<std::int32_t> ids = {2, 0}, table = {5, -1, 7}, slots(k);
  std::vector<float> wts = {0.25f, 0.75f}, wh(k), act = {1, 2, 3};
  std::vector<std::uint32_t> step = {0, 41};
  std::vector<float> d = {1, 2, 3, 10, 20, 30}, acc(n);
  {
    std::vector<std::uint32_t> mb(128, 0);
    ASSERT_TRUE(b.ink_slots(at(ids), at(wts), at(table), at(slots), at(wh), at(act), at(mb), n, h_off, at(step), k));
    // Experts 2 and 0 map to slots 7 and 5, so no weight is cleared. Step 41 goes to word 2, word
    // 0 stays 0, and no input row is written at h_off.
    EXPECT_EQ(slots, (std::vector<std::int32_t>{7, 5}));
    EXPECT_EQ(wh, wts);
    EXPECT_EQ(mb[2], 41u);
    EXPECT_EQ(mb[0], 0u);
    EXPECT_EQ(mb[1], 1u);
    EXPECT_EQ(mb[h_off], 0u);
    // Nothing missed: no wait, the pooled sum alone.
    ASSERT_TRUE(b.ink_ffn_sum_mb(at(acc), at(d), at(wh), k, n, at(mb), y_off, at(step), at(slots)));
    // 0.25 * {1, 2, 3} + 0.75 * {10, 20, 30} = {7.75, 15.5, 23.25}.
    EXPECT_EQ(acc, (std::vector<float>{7.75f, 15.5f, 23.25f}));
  }
  {
    // Expert 1 is missed, so its weight in wh is cleared and the step number moves to word 0. The
    // lists start at word 32 with k entries each: ids at 32, and slots at 32 + 2 k = 36, where the
    // -1 is stored as an unsigned word.
    std::vector<std::int32_t> ids2 = {1, 2};
    std::vector<std::uint32_t> mb(128, 0);
    ASSERT_TRUE(b.ink_slots(at(ids2), at(wts), at(table), at(slots), at(wh), at(act), at(mb), n, h_off, at(step), k));
    EXPECT_EQ(wh, (std::vector<float>{0.0f, 0.75f}));
    EXPECT_EQ(mb[0], 41u);
    EXPECT_EQ(mb[2], 0u);
    EXPECT_EQ(mb[32], 1u);
    EXPECT_EQ(mb[32 + 2 * k], static_cast<std::uint32_t>(-1));
    EXPECT_EQ(std::bit_cast<float>(mb[h_off + 2]), 3.0f);
    // The worker has not answered: the wait ends as a lost device.
    auto r = b.ink_ffn_sum_mb(at(acc), at(d), at(wh), k, n, at(mb), y_off, at(step), at(slots));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has_kind(ErrorKind::GpuLost));
    // The answer is the sum over the missed experts, already weighted: it is added as it stands.
    // Word 16 has to equal the current step before the rows at y_off count as valid, so a writer
    // running beside the reader must store the rows first and that word last.
    const float cpu[3] = {100, 200, 300};
    std::memcpy(&mb[y_off], cpu, sizeof cpu);
    mb[16] = 41;
    ASSERT_TRUE(b.ink_ffn_sum_mb(at(acc), at(d), at(wh), k, n, at(mb), y_off, at(step), at(slots)));
    // Only the pooled expert contributes through wh: 0.75 * {10, 20, 30} = {7.5, 15, 22.5}, and
    // the worker's {100, 200, 300} is added.
    EXPECT_EQ(acc, (std::vector<float>{107.5f, 215.0f, 322.5f}));
  }
  std::vector<std::uint32_t> mb(16);
  EXPECT_EQ(b.ink_slots(0, 0, 0, 0, 0, 0, at(mb), 1, 0, at(step), 33).error().message(), "ink_slots: k=33");
}

TEST(ReferenceOps, InkFfnSumBatchWithoutExperts) {
  HostBackend b;
  // Starts at 9 so that a call which returned early, without clearing the sum, would be noticed.
  std::vector<float> acc(4, 9.0f);
  ASSERT_TRUE(b.ink_ffn_sum_batch(at(acc), 0, 0, 0, 2, 2, 0));
  EXPECT_EQ(acc, std::vector<float>(4, 0.0f));
}

// ---- Inkling 2 row clip and ring store.

TEST(ReferenceOps, InkClipForms) {
  // Declared before the back end, so the settings are in place when it is constructed and, as
  // locals are destroyed in reverse order, are restored after it is gone. Without this a cache
  // format set in the caller's environment could change the stored rows.
  ScopedEnv k("TORVEX_KV_K", nullptr), v("TORVEX_KV_V", nullptr), kv("TORVEX_KV", nullptr), q8("TORVEX_KV_Q8", nullptr);
  HostBackend b;
  const int w = 32;
  // Key form, norm below the threshold: the row is only multiplied by mul.
  {
    // The norm is 0.1 * sqrt(32), about 0.57, well under the threshold of 10.
    std::vector<float> x(w, 0.1f), orig = x;
    ASSERT_TRUE(b.ink_clip(at(x), 0, w, 1, 10.0f, 1e-6f, 2.0f, 0));
    for (int i = 0; i < w; ++i) EXPECT_FLOAT_EQ(x[i], 2.0f * orig[i]);
  }
  // Key form above the threshold: clipped to norm thr times mul.
  {
    // Relies on the random row having a norm above 0.5; a shorter row would pass through unclipped
    // and miss the expected norm.
    std::vector<float> x = randoms(w, 3);
    ASSERT_TRUE(b.ink_clip(at(x), 0, w, 1, 0.5f, 1e-6f, 1.0f, 0));
    double ss = 0;
    for (float e : x) ss += e * e;
    EXPECT_NEAR(std::sqrt(ss), 0.5, 1e-5);
  }
  // Value form: RMS mul up to the epsilon; a null scale is a weight of ones.
  {
    std::vector<float> x = randoms(w, 4), y = x, ones(w, 1.0f);
    // A threshold of 0 is what selects the value form. It normalises instead of clipping, so short
    // rows are scaled up as well as long ones down.
    ASSERT_TRUE(b.ink_clip(at(x), 0, w, 1, 0.0f, 1e-6f, 3.0f, 0));
    ASSERT_TRUE(b.ink_clip(at(y), at(ones), w, 1, 0.0f, 1e-6f, 3.0f, 0));
    EXPECT_EQ(x, y);
    double ss = 0;
    for (float e : x) ss += e * e;
    EXPECT_NEAR(std::sqrt(ss / w), 3.0, 1e-4);
  }
  // A log floor above the position leaves the factor at mul.
  {
    std::vector<float> x(w, 0.01f), y = x;
    // The position counted from 1 is 3 + 0 + 1 = 4, below the floor of 100, so the 0.7 coefficient
    // has no effect. The second call switches the log term off with coefficient 0, and both rows
    // must come out bit for bit the same.
    ASSERT_TRUE(b.ink_clip_n(at(x), 0, w, 1, 1, 1.0f, 1e-6f, 1.5f, 0, 0, 1, 3, 0.7f, 100.0f));
    ASSERT_TRUE(b.ink_clip_n(at(y), 0, w, 1, 1, 1.0f, 1e-6f, 1.5f, 0, 0, 1, 3, 0.0f, 1.0f));
    EXPECT_EQ(x, y);
  }
}

TEST(ReferenceOps, InkClipPosRingRowsAndFactor) {
  ScopedEnv k("TORVEX_KV_K", nullptr), v("TORVEX_KV_V", nullptr), kv("TORVEX_KV", nullptr), q8("TORVEX_KV_Q8", nullptr);
  HostBackend b;
  const int w = 32, rows = 2, nt = 3, ring = 4;
  auto x = randoms(nt * rows * w, 5);
  auto y = x;
  std::vector<std::uint16_t> cache(ring * rows * w, 0);
  std::vector<std::int32_t> pos = {9};
  // The start position is read from a buffer here. The token at position p lands in ring row p %
  // 4: 9, 10 and 11 go to rows 1, 2 and 3.
  ASSERT_TRUE(b.ink_clip_pos(at(x), 0, w, rows, nt, 0.0f, 1e-6f, 1.0f, at(cache), ring, at(pos), 0.5f, 2.0f));
  // Ring rows 1, 2, 3 hold the tokens at 9, 10, 11; row 0 stays empty.
  for (int i = 0; i < rows * w; ++i) EXPECT_EQ(cache[i], 0);
  // x is scaled in place and the cache is compared with the scaled values, so the store has to
  // follow the scaling.
  for (int t = 0; t < nt; ++t)
    for (int i = 0; i < rows * w; ++i)
      EXPECT_EQ(cache[(1 + t) * rows * w + i], f32_to_f16(x[t * rows * w + i])) << t << " " << i;
  // The factor uses p0 + tok + 1 = 10, 11, 12: the host form with pos0 9 agrees.
  ASSERT_TRUE(b.ink_clip_n(at(y), 0, w, rows, nt, 0.0f, 1e-6f, 1.0f, 0, 0, 1, 9, 0.5f, 2.0f));
  EXPECT_EQ(x, y);
}

TEST(ReferenceOps, InkClipStoreRulesByCacheMode) {
  {
    ScopedEnv k("TORVEX_KV_K", nullptr), v("TORVEX_KV_V", nullptr), kv("TORVEX_KV", nullptr),
        q8("TORVEX_KV_Q8", nullptr);
    HostBackend b;
    // A width of 40 is accepted in the half-float format, which has no block size. The limit of
    // 128 values per row is separate and applies even when there is no destination, as the next
    // call shows.
    std::vector<float> x(40, 1.0f);
    std::vector<std::uint16_t> cache(40);
    EXPECT_TRUE(b.ink_clip(at(x), 0, 40, 1, 1.0f, 1e-6f, 1.0f, at(cache)));
    std::vector<float> wide(129);
    EXPECT_EQ(b.ink_clip(at(wide), 0, 129, 1, 1.0f, 1e-6f, 1.0f, 0).error().message(), "ink_clip_n: w=129 > 128");
  }
  {
    // A quantised value half refuses a 40-wide key row too.
    ScopedEnv k("TORVEX_KV_K", nullptr), v("TORVEX_KV_V", "q4"), kv("TORVEX_KV", nullptr), q8("TORVEX_KV_Q8", nullptr);
    // Only the value half is set to a quantised format, yet the key form is refused: the width
    // rule looks at both halves together, and both entry points name themselves in the message.
    HostBackend b;
    std::vector<float> x(40, 1.0f);
    std::vector<std::uint16_t> cache(40);
    std::vector<std::int32_t> pos = {0};
    EXPECT_EQ(b.ink_clip(at(x), 0, 40, 1, 1.0f, 1e-6f, 1.0f, at(cache)).error().message(),
              "ink_clip_n: quantized KV requires w % 32 == 0 (got 40)");
    EXPECT_EQ(b.ink_clip_pos(at(x), 0, 40, 1, 1, 1.0f, 1e-6f, 1.0f, at(cache), 1, at(pos), 0, 1).error().message(),
              "ink_clip_pos: quantized KV requires w % 32 == 0 (got 40)");
    EXPECT_TRUE(b.ink_clip(at(x), 0, 40, 1, 1.0f, 1e-6f, 1.0f, 0));  // no destination: no check
  }
  {
    // A turbo key half with 96-value rows stores them unrotated.
    ScopedEnv k("TORVEX_KV_K", "turbo4"), v("TORVEX_KV_V", nullptr), kv("TORVEX_KV", nullptr),
        q8("TORVEX_KV_Q8", nullptr);
    HostBackend b;
    auto x = randoms(96, 6);
    std::vector<std::uint8_t> cache(kv_row_bytes(KvMode::Turbo4, 96), 0);
    ASSERT_TRUE(b.ink_clip(at(x), 0, 96, 1, 100.0f, 1e-6f, 1.0f, at(cache)));
    // The stored row is decoded with no inverse rotation and compared with x as the call left it.
    // The relative error of 0.2 leaves room for 4-bit rounding, while a rotated row would differ
    // by about as much as its own norm.
    double err = 0, norm = 0;
    for (int i = 0; i < 96; ++i) {
      const float back = kv_load(KvMode::Turbo4, cache.data(), 96, i);
      err += (back - x[i]) * (back - x[i]);
      norm += x[i] * x[i];
    }
    EXPECT_LT(std::sqrt(err / norm), 0.2);
  }
}

// ---- Inkling 2 attention over the ring and in prefill.

struct InkShape {
  // Four query heads share two key/value heads, so each key/value head serves two query heads. nr
  // is the width of the relative-position vectors, and ext the number of distances, counted from
  // the current row, that have a bias row.
  std::uint64_t nh = 4;
  std::int32_t nkv = 2, hd = 64, nr = 8, ext = 3;
};

TEST(ReferenceOps, InkAttnWorkedCases) {
  ScopedEnv k("TORVEX_KV_K", nullptr), v("TORVEX_KV_V", nullptr), kv("TORVEX_KV", nullptr), q8("TORVEX_KV_Q8", nullptr);
  HostBackend b;
  InkShape s;
  const int ring = 8;
  auto q = randoms(s.nh * s.hd, 51), r = randoms(s.nh * s.nr, 52), gate = randoms(s.nh * s.hd, 53),
       bias = randoms(s.ext * s.nr, 54), kf = randoms(ring * s.nkv * s.hd, 55), vf = randoms(ring * s.nkv * s.hd, 56);
  std::vector<float> sink(s.nh, 0.3f), sc(s.nh * 4 * (s.hd + 2)), out(s.nh * s.hd), out2(s.nh * s.hd);
  std::vector<std::uint16_t> kc(kf.size()), vc(vf.size());
  for (std::size_t i = 0; i < kf.size(); ++i) {
    kc[i] = f32_to_f16(kf[i]);
    vc[i] = f32_to_f16(vf[i]);
  }
  // No rows: every output is 0.
  ASSERT_TRUE(b.ink_attn(at(q), at(r), at(sink), at(gate), at(kc), at(vc), at(bias), at(sc), at(out), 0, 0, s.nh,
                         s.nkv, s.hd, s.nr, s.ext));
  EXPECT_EQ(out, std::vector<float>(out.size(), 0.0f));
  // The device form at position 10 with a ring of 8 is the host form with 8 rows and row 2 current.
  std::vector<std::int32_t> pos = {10};
  // Position 10 sits in row 10 % 8 = 2, and since 11 tokens have been seen, all 8 rows are live.
  ASSERT_TRUE(b.ink_attn(at(q), at(r), at(sink), at(gate), at(kc), at(vc), at(bias), at(sc), at(out), 8, 2, s.nh,
                         s.nkv, s.hd, s.nr, s.ext));
  ASSERT_TRUE(b.ink_attn2(at(q), at(r), at(sink), at(gate), at(kc), at(vc), at(bias), at(sc), at(out2), 64, ring,
                          at(pos), s.nh, s.nkv, s.hd, s.nr, s.ext));
  EXPECT_EQ(out, out2);
  // Position 3: 4 live rows, row 3 current.
  pos[0] = 3;
  ASSERT_TRUE(b.ink_attn(at(q), at(r), at(sink), at(gate), at(kc), at(vc), at(bias), at(sc), at(out), 4, 3, s.nh,
                         s.nkv, s.hd, s.nr, s.ext));
  ASSERT_TRUE(b.ink_attn2(at(q), at(r), at(sink), at(gate), at(kc), at(vc), at(bias), at(sc), at(out2), 64, ring,
                          at(pos), s.nh, s.nkv, s.hd, s.nr, s.ext));
  EXPECT_EQ(out, out2);
  // One head, one key at distance 0 by hand: logit l = q.k / 8 + r.bias[0] - sink;
  // out = sigmoid(gate) v e^l / (1 + e^l).
  {
    const int hd = 64, nr = 8;
    auto q1 = randoms(hd, 61), r1 = randoms(nr, 62), g1 = randoms(hd, 63), b1 = randoms(nr, 64);
    std::vector<std::uint16_t> k1(hd), v1(hd);
    auto kv1 = randoms(2 * hd, 65);
    for (int i = 0; i < hd; ++i) {
      k1[i] = f32_to_f16(kv1[i]);
      v1[i] = f32_to_f16(kv1[hd + i]);
    }
    std::vector<float> s1 = {0.2f}, o1(hd), sc1(hd + 2);
    // The sink acts as a virtual key with logit 0 and value 0 once it is subtracted from the real
    // logits, which is where the 1 in the denominator comes from. With ext = 1 the single key at
    // distance 0 still gets its relative term.
    ASSERT_TRUE(b.ink_attn(at(q1), at(r1), at(s1), at(g1), at(k1), at(v1), at(b1), at(sc1), at(o1), 1, 0, 1, 1, hd, nr, 1));
    double l = 0, rb = 0;
    for (int i = 0; i < hd; ++i) l += q1[i] * f16_to_f32(k1[i]);
    for (int i = 0; i < nr; ++i) rb += r1[i] * b1[i];
    l = l / 8 + rb - 0.2;
    for (int i = 0; i < hd; ++i)
      EXPECT_NEAR(o1[i], sigmoid(g1[i]) * f16_to_f32(v1[i]) * std::exp(l) / (1 + std::exp(l)), 1e-6) << i;
    // A key at distance ext gets no relative term; a huge sink sends the weight to the virtual key.
    std::vector<float> o2(hd);
    // With ext = 0 even distance 0 is out of range, so only the relative term rb drops out of the
    // logit.
    ASSERT_TRUE(b.ink_attn(at(q1), at(r1), at(s1), at(g1), at(k1), at(v1), at(b1), at(sc1), at(o2), 1, 0, 1, 1, hd, nr, 0));
    l -= rb;
    EXPECT_NEAR(o2[0], sigmoid(g1[0]) * f16_to_f32(v1[0]) * std::exp(l) / (1 + std::exp(l)), 1e-6);
    // A sink of 80 scales the key's weight by about e^-80, near 2e-35, which leaves ample room
    // under the 1e-30 bound.
    s1[0] = 80.0f;
    ASSERT_TRUE(b.ink_attn(at(q1), at(r1), at(s1), at(g1), at(k1), at(v1), at(b1), at(sc1), at(o2), 1, 0, 1, 1, hd, nr, 1));
    for (float e : o2) EXPECT_LT(std::fabs(e), 1e-30f);
  }
}

// Prefill of a chunk = the decode of each of its tokens over the cache so far.
TEST(ReferenceOps, InkPrefillRowsEqualDecodeRows) {
  for (const char* mode : {"", "q8", "turbo4"}) {
    ScopedEnv k("TORVEX_KV_K", mode), v("TORVEX_KV_V", mode), kv("TORVEX_KV", nullptr), q8("TORVEX_KV_Q8", nullptr);
    HostBackend b;
    InkShape s;
    s.hd = 128;
    const int ctx = 16, pos = 5, nt = 4;
    const std::uint64_t kvrow = kv_row_bytes(b.k_mode, s.hd), vvrow = kv_row_bytes(b.v_mode, s.hd);
    std::vector<std::uint8_t> kc(ctx * s.nkv * kvrow), vc(ctx * s.nkv * vvrow);
    auto kf = randoms(ctx * s.nkv * s.hd, 71), vf = randoms(ctx * s.nkv * s.hd, 72);
    // Every position is stored beforehand, those of the chunk included, because the prefill below
    // gets null pointers for the new rows and reads them from the cache.
    for (int rrow = 0; rrow < ctx * s.nkv; ++rrow) {
      kv_store_row(b.k_mode, kc.data() + rrow * kvrow, kf.data() + rrow * s.hd, s.hd);
      kv_store_row(b.v_mode, vc.data() + rrow * vvrow, vf.data() + rrow * s.hd, s.hd);
    }
    auto q = randoms(nt * s.nh * s.hd, 73), r = randoms(nt * s.nh * s.nr, 74), gate = randoms(nt * s.nh * s.hd, 75),
         bias = randoms(s.ext * s.nr, 76), sink = randoms(nt * s.nh, 77);
    std::vector<float> pre(nt * s.nh * s.hd), dec(s.nh * s.hd), sc(s.nh * (s.hd + 2));
    // A ring as large as the context never wraps, and the window of 0 sets no limit here: each
    // token sees all rows up to its own.
    ASSERT_TRUE(b.ink_attn_prefill(at(q), at(r), at(sink), at(gate), at(kc), at(vc), 0, 0, at(bias), at(pre), pos, nt,
                                   s.nh, s.nkv, s.hd, s.nr, s.ext, ctx, 0));
    for (int t = 0; t < nt; ++t) {
      const std::uint64_t o = t * s.nh;
      // Token t attends to rows 0 to pos + t, so for t = 2 there are 8 live rows and row 7 is
      // current. The offsets are in bytes: one token's queries take 4 heads * 128 floats * 4 bytes
      // = 2048.
      ASSERT_TRUE(b.ink_attn(at(q) + 4 * o * s.hd, at(r) + 4 * o * s.nr, at(sink) + 4 * o, at(gate) + 4 * o * s.hd,
                             at(kc), at(vc), at(bias), at(sc), at(dec), pos + t + 1, pos + t, s.nh, s.nkv, s.hd, s.nr,
                             s.ext));
      for (std::size_t i = 0; i < dec.size(); ++i) EXPECT_NEAR(dec[i], pre[o * s.hd + i], 1e-6f) << mode << t << " " << i;
    }
  }
}

// With a window of 3, token 10 needs positions 8, 9, 10 and token 11 needs 9, 10, 11. Position 11
// would share ring row 2 with position 8, so storing the chunk first would destroy a row that
// token 10 still reads. That is why new rows are passed beside the ring.
TEST(ReferenceOps, InkPrefillWindowReadsNewRows) {
  ScopedEnv k("TORVEX_KV_K", nullptr), v("TORVEX_KV_V", nullptr), kv("TORVEX_KV", nullptr), q8("TORVEX_KV_Q8", nullptr);
  HostBackend b;
  InkShape s;
  s.hd = 32;
  const int ring = 3, pos = 10, nt = 2, win = 3, full = 16;
  const std::size_t row = s.nkv * s.hd;
  // Every position's keys and values, then two layouts of them: a full cache,
  // and a ring of 3 holding positions 8, 9 beside the new rows of 10, 11.
  auto kf = randoms(full * row, 81), vf = randoms(full * row, 82);
  std::vector<std::uint16_t> kfull(full * row), vfull(full * row), kring(ring * row), vring(ring * row),
      knew(nt * row), vnew(nt * row);
  for (std::size_t i = 0; i < kf.size(); ++i) {
    kfull[i] = f32_to_f16(kf[i]);
    vfull[i] = f32_to_f16(vf[i]);
  }
  // Position 8 goes to row 8 % 3 = 2 and position 9 to row 0. Row 1 stays zero and must not be
  // read, since position 10 comes from the new rows.
  for (int p = 8; p < 10; ++p)
    for (std::size_t i = 0; i < row; ++i) {
      kring[(p % ring) * row + i] = kfull[p * row + i];
      vring[(p % ring) * row + i] = vfull[p * row + i];
    }
  for (int t = 0; t < nt; ++t)
    for (std::size_t i = 0; i < row; ++i) {
      knew[t * row + i] = kfull[(pos + t) * row + i];
      vnew[t * row + i] = vfull[(pos + t) * row + i];
    }
  auto q = randoms(nt * s.nh * s.hd, 83), r = randoms(nt * s.nh * s.nr, 84), gate = randoms(nt * s.nh * s.hd, 85),
       bias = randoms(s.ext * s.nr, 86), sink = randoms(nt * s.nh, 87);
  std::vector<float> a(nt * s.nh * s.hd), c(a.size());
  ASSERT_TRUE(b.ink_attn_prefill(at(q), at(r), at(sink), at(gate), at(kring), at(vring), at(knew), at(vnew), at(bias),
                                 at(a), pos, nt, s.nh, s.nkv, s.hd, s.nr, s.ext, ring, win));
  // The same window over a ring as large as the context, holding every row.
  ASSERT_TRUE(b.ink_attn_prefill(at(q), at(r), at(sink), at(gate), at(kfull), at(vfull), 0, 0, at(bias), at(c), pos, nt,
                                 s.nh, s.nkv, s.hd, s.nr, s.ext, full, win));
  EXPECT_EQ(a, c);
  // All pointers are null, so the head width must be checked before any buffer is touched.
  EXPECT_EQ(b.ink_attn_prefill(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 96, 0, 0, 1, 0).error().message(),
            "ink_attn_prefill: unsupported hd=96");
}

// ---- Indexer scores and MLA.

TEST(ReferenceOps, IdxScoreWorkedNumbers) {
  HostBackend b;
  const int nh = 2;
  std::vector<float> q(nh * 128, 0.0f), k(2 * 128, 0.0f), w = {0.5f, 3.0f}, out(2);
  q[0] = 1.0f;        // head 0 looks at dimension 0
  q[128 + 1] = 1.0f;  // head 1 at dimension 1
  k[0] = 4.0f;
  k[1] = -2.0f;  // key 0: head 1's dot is negative and counts 0
  k[128 + 1] = 1.0f;
  // Each head's dot product is clamped at 0 and then weighted. Key 0 gives 0.5 * 4 + 3 * 0 = 2,
  // where an unclamped sum would be -4; key 1 gives 0.5 * 0 + 3 * 1 = 3.
  ASSERT_TRUE(b.idx_score(at(q), at(w), at(k), at(out), 1, 2, nh, 128));
  EXPECT_EQ(out, (std::vector<float>{2.0f, 3.0f}));
  EXPECT_EQ(b.idx_score(at(q), at(w), at(k), at(out), 1, 2, nh, 64).error().message(),
            "idx_score: head dim 64 not supported");
}

TEST(ReferenceOps, MlaKernelRulesAndMessages) {
  HostBackend b;
  ScopedEnv simt("TORVEX_MLA_SIMT", nullptr);
  // A key row of 576 values starts with the 512 that also serve as the value; the other 64 are key
  // only. Split queries follow the same cut, which is why qp is 64 wide.
  const std::uint64_t hd = 576, vd = 512;
  std::vector<std::uint16_t> kc(4 * hd, f32_to_f16(0.01f));
  std::vector<std::int32_t> cnt = {4, 4};
  std::vector<float> q(2 * 32 * hd, 0.1f), qp(2 * 32 * 64, 0.1f), out(2 * 32 * vd);
  // One call per row; a null error means the call must succeed. Split queries pass with 32 heads
  // and fail with 16, and a scaled query fails at 32 heads once the environment variable is set,
  // so both head count and setting decide whether the tensor-core kernel is available.
  struct Case {
    std::uint64_t t, nh, vd;
    bool split;
    float qsc;
    bool simt;
    const char* error;
  } cases[] = {
      {1, 16, vd, false, 1.0f, false, nullptr},
      {1, 32, vd, true, 1.0f, false, nullptr},
      {1, 16, vd, true, 1.0f, false, "mla_attn: split or scaled queries need the tensor-core kernel"},
      {2, 32, vd, false, 0.5f, true, "mla_attn: split or scaled queries need the tensor-core kernel"},
      {1, 16, 96, false, 1.0f, false, "mla_attn: unsupported shape nh=16 hd=576 vd=96"},
      {1, 6, vd, false, 1.0f, false, "mla_attn: unsupported shape nh=6 hd=576 vd=512"},
  };
  for (const auto& c : cases) {
    // The back end already exists at this point, so the variable has to be consulted at the call,
    // not at construction. The guard ends with each iteration and keeps one case from affecting
    // the next.
    ScopedEnv e("TORVEX_MLA_SIMT", c.simt ? "" : nullptr);
    auto r = b.mla_attn(at(q), at(kc), 0, at(cnt), at(out), c.t, c.nh, hd, c.vd, 0, 4, c.split ? at(qp) : 0, 64, c.qsc);
    if (c.error)
      EXPECT_EQ(r.error().message(), c.error);
    else
      EXPECT_TRUE(r) << r.error().message();
  }
}

TEST(ReferenceOps, MlaSelectedKeysAndSplitQueries) {
  HostBackend b;
  const std::uint64_t nh = 32, hd = 64, vd = 64, t = 2;
  auto lat = randoms(3 * hd, 91);
  std::vector<std::uint16_t> kc(3 * hd), perm(3 * hd);
  for (std::size_t i = 0; i < kc.size(); ++i) kc[i] = f32_to_f16(lat[i]);
  // The cache read through the list (2, 0) = a cache whose rows 0, 1 are rows 2, 0.
  std::copy(kc.begin() + 2 * hd, kc.begin() + 3 * hd, perm.begin());
  std::copy(kc.begin(), kc.begin() + hd, perm.begin() + hd);
  // Each token has a list of stride 3 but a count of 2. The trailing 9 lies outside the 3-row
  // cache, so reading past the count would leave the buffer.
  std::vector<std::uint32_t> idx = {2, 0, 9, 2, 0, 9};
  std::vector<std::int32_t> cnt = {2, 2};
  auto q = randoms(t * nh * hd, 92);
  std::vector<float> a(t * nh * vd), c(a.size());
  // The list order matters for the exact comparison: both calls visit the same keys in the same
  // order, so their float sums round alike.
  ASSERT_TRUE(b.mla_attn(at(q), at(kc), at(idx), at(cnt), at(a), t, nh, hd, vd, 3, 2, 0, 0, 1.0f));
  ASSERT_TRUE(b.mla_attn(at(q), at(perm), 0, at(cnt), at(c), t, nh, hd, vd, 0, 2, 0, 0, 1.0f));
  EXPECT_EQ(a, c);
  // Split queries carry the same rows in two parts (here the second part is empty: hd = vd).
  std::vector<float> d(a.size());
  ASSERT_TRUE(b.mla_attn(at(q), at(kc), at(idx), at(cnt), at(d), t, nh, hd, vd, 3, 2, at(q), 0, 1.0f));
  EXPECT_EQ(a, d);
  // One key: the output is that key's value part.
  std::vector<std::int32_t> one = {1, 1};
  // The softmax over a single key is exactly 1, whatever the query, so the half-float value comes
  // back without rounding.
  ASSERT_TRUE(b.mla_attn(at(q), at(kc), 0, at(one), at(a), t, nh, hd, vd, 0, 1, 0, 0, 1.0f));
  EXPECT_EQ(a[5], f16_to_f32(kc[5]));
}

// ---- Vision rotation and attention.

TEST(ReferenceOps, VitRopeMergeBlockOrder) {
  HostBackend b;
  const int nh = 1, hd = 16, m = 2, mx = 3, tokens = 6;
  const float base = 100.0f;
  auto x = randoms(tokens * hd, 101);
  auto y = x;
  ASSERT_TRUE(b.vit_rope(at(y), tokens, nh, hd, m, mx, base));
  // Token 5: merge block 1 at offset (1, 0): column 3, row 0.
  const float* in = x.data() + 5 * hd;
  const float* out = y.data() + 5 * hd;
  // Element i forms a pair with element i + half. The first sec = 4 pairs turn by the row and the
  // next 4 by the column. ts is 100^(-1/4), about 0.316, so at column 3 the angles are 3, 0.949,
  // 0.3 and 0.095.
  const int half = hd / 2, sec = half / 2;
  const float ts = std::pow(base, -2.0f / half);
  for (int i = 0; i < sec; ++i) {
    EXPECT_EQ(out[i], in[i]);  // row 0 does not turn
    EXPECT_EQ(out[i + half], in[i + half]);
  }
  for (int i = sec; i < half; ++i) {
    const float ang = 3.0f * std::pow(ts, static_cast<float>(i - sec));
    EXPECT_NEAR(out[i], in[i] * std::cos(ang) - in[i + half] * std::sin(ang), 1e-6f);
    EXPECT_NEAR(out[i + half], in[i] * std::sin(ang) + in[i + half] * std::cos(ang), 1e-6f);
  }
}

TEST(ReferenceOps, VitAttnWorkedNumbersAndHeadWidths) {
  HostBackend b;
  // Two keys of equal score: the mean of their values.
  std::vector<float> q = {1, 0, 0, 0, 1, 0, 0, 0}, k = {1, 1, 0, 0, 1, 1, 0, 0}, v = {2, 4, 6, 8, 4, 6, 8, 10},
                     out(8);
  // Both dot products are 1, so each key gets weight 1/2, and (2 + 4) / 2 = 3 starts each output
  // row.
  ASSERT_TRUE(b.vit_attn(at(q), at(k), at(v), at(out), 2, 1, 4, 1.0f));
  EXPECT_EQ(out, (std::vector<float>{3, 5, 7, 9, 3, 5, 7, 9}));
  ScopedEnv scalar("TORVEX_VIT_SCALAR", "");
  // Zero tokens keep the call away from the 8-value buffers, which are far too small for a head of
  // 72; only the width check is exercised.
  EXPECT_TRUE(b.vit_attn(at(q), at(k), at(v), at(out), 0, 1, 72, 1.0f));
  EXPECT_EQ(b.vit_attn(at(q), at(k), at(v), at(out), 0, 1, 120, 1.0f).error().message(),
            "vit_attn: head dim 120 not supported");
}

TEST(ReferenceOps, VitBiasActivations) {
  HostBackend b;
  std::vector<float> y = {1.0f, -1.0f}, bias = {0.5f, 0.0f};
  // Activation code 7 adds the bias and applies nothing else. The array is updated in place, so
  // the next call, with code 2, starts from 1.5 and -1.
  ASSERT_TRUE(b.vit_bias(at(y), 2, at(bias), 1, 2, 7));
  EXPECT_EQ(y, (std::vector<float>{1.5f, -1.0f}));
  ASSERT_TRUE(b.vit_bias(at(y), 2, at(bias), 1, 2, 2));
  // After the second bias the inputs are 1.5 + 0.5 = 2 and -1 + 0 = -1. Code 2 is the exact erf
  // form of GELU, giving about 1.9545 and -0.1587; a tanh approximation would miss the 1e-6
  // tolerance.
  EXPECT_NEAR(y[0], 0.5 * 2.0 * (1 + std::erf(2.0 / std::sqrt(2.0))), 1e-6);
  EXPECT_NEAR(y[1], 0.5 * -1.0 * (1 + std::erf(-1.0 / std::sqrt(2.0))), 1e-6);
}

// ---- QSA pooling and selection.

TEST(ReferenceOps, QsaPoolCompletesBlocksFromTheRing) {
  HostBackend b;
  std::vector<float> ring(32 * 128, 0.0f), pool(4 * 128, -1.0f), w(128, 1.0f);
  auto ik = randoms(2 * 128, 111);
  auto old = randoms(2 * 128, 112);
  std::copy(old.begin(), old.end(), ring.begin() + 4 * 128);  // positions 4 and 5
  // The two new tokens are at positions 6 and 7. Blocks span 4 positions, so they complete block
  // 1, whose first two rows were left in the ring by earlier tokens.
  std::vector<std::int32_t> step = {6, 0};
  ASSERT_TRUE(b.qsa_pool(at(ik), at(ring), at(pool), at(w), at(step), 2, 0, 10000.0f, 1e-6f));
  std::vector<float> x(128);
  double ss = 0;
  for (int d = 0; d < 128; ++d) {
    // The pooled key is the mean of the four rows, two from the ring and two from this call, then
    // divided by its RMS under a weight of ones.
    x[d] = old[d] / 4 + old[128 + d] / 4 + ik[d] / 4 + ik[128 + d] / 4;
    ss += x[d] * x[d];
  }
  for (int d = 0; d < 128; ++d) EXPECT_NEAR(pool[128 + d], x[d] / std::sqrt(ss / 128 + 1e-6), 1e-5) << d;
  EXPECT_EQ(pool[0], -1.0f);  // block 0 is not completed by this call
  for (int d = 0; d < 128; ++d) {
    // The ring receives the rows as they came in, neither averaged nor normalised, so that a later
    // call can finish a block begun by this one.
    EXPECT_EQ(ring[6 * 128 + d], ik[d]);
    EXPECT_EQ(ring[7 * 128 + d], ik[128 + d]);
  }
}

TEST(ReferenceOps, QsaSelectWorkedRows) {
  HostBackend b;
  // Head 0 of the row reads dimension 0; pooled keys carry the block scores there.
  const float scores[5] = {1, 3, 3, 0, 2};
  std::vector<float> q(4 * 128, 0.0f), pool(5 * 128, 0.0f), score(8);
  // With the other query values at 0 and this one positive, the blocks rank exactly as in scores.
  q[0] = std::sqrt(128.0f);
  for (int blk = 0; blk < 5; ++blk) pool[blk * 128] = scores[blk];
  std::vector<std::int32_t> step = {20, 0}, sel(16, 99);
  std::vector<std::uint32_t> mask(1, 0);
  ASSERT_TRUE(b.qsa_select(at(q), at(pool), at(score), at(sel), at(mask), at(step), 0, 1, 8, 2, 16, 0));
  // Position 20 opens block 5, so blocks 0 to 4 are complete. The top 2 are blocks 1 and 2,
  // positions 4 to 11, and the token's own block adds position 20. sel[0] holds the count, 8 + 1 =
  // 9, and the positions follow in rising order.
  EXPECT_EQ(sel[0], 9);
  EXPECT_EQ(std::vector<std::int32_t>(sel.begin() + 1, sel.begin() + 10),
            (std::vector<std::int32_t>{4, 5, 6, 7, 8, 9, 10, 11, 20}));
  ASSERT_TRUE(b.qsa_select(at(q), at(pool), at(score), at(sel), at(mask), at(step), 0, 1, 8, 2, 16, 1));
  // The last argument switches from a position list to one bit per block: the chosen blocks 1 and
  // 2 plus the current block 5, which is 0x26.
  EXPECT_EQ(mask[0], (1u << 1) | (1u << 2) | (1u << 5));
  // Position 15 with top 4: 4 complete blocks, a dense row.
  step[0] = 15;
  // When the top count covers all complete blocks there is nothing to leave out. The list form
  // signals this dense row with a count of -1 and the mask form with all bits set, so a reader of
  // sel must test for -1 before using it as a length.
  ASSERT_TRUE(b.qsa_select(at(q), at(pool), at(score), at(sel), at(mask), at(step), 0, 1, 8, 4, 16, 0));
  EXPECT_EQ(sel[0], -1);
  ASSERT_TRUE(b.qsa_select(at(q), at(pool), at(score), at(sel), at(mask), at(step), 0, 1, 8, 4, 16, 1));
  EXPECT_EQ(mask[0], 0xFFFFFFFFu);
  // A tie at the threshold takes the lower block.
  step[0] = 20;
  // Blocks 1 and 2 both score 3 and only one may stay. The current block is added outside the top
  // count, so the mask has two bits set, 0x22.
  ASSERT_TRUE(b.qsa_select(at(q), at(pool), at(score), at(sel), at(mask), at(step), 0, 1, 8, 1, 16, 1));
  EXPECT_EQ(mask[0], (1u << 1) | (1u << 5));
}

TEST(ReferenceOps, VulkanProfileRefusesIndexerAndMla) {
  // The profile's refusals come before any argument is used, which is what lets these calls pass
  // null for every buffer.
  HostBackend vk(RefProfile::Vulkan);
  EXPECT_EQ(vk.idx_score(0, 0, 0, 0, 1, 1, 1, 128).error().message(), "vulkan: indexer scores not implemented");
  EXPECT_EQ(vk.mla_attn(0, 0, 0, 0, 0, 1, 1, 64, 64, 0, 1, 0, 0, 1).error().message(),
            "vulkan: MLA attention not implemented");
  EXPECT_EQ(vk.ink_ffn_sum_mb(0, 0, 0, 1, 1, 0, 0, 0, 0).error().message(), "vulkan: no Inkling 2 expert pool kernels");
}

}  // namespace
}  // namespace torvex
