// Latent attention and indexer scores on a host reference back end against
// a scalar softmax over the half-precision rows written out here.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "base/half.hpp"
#include "device_fixture.hpp"
#include "mat/device.hpp"
#include "mat/mla.hpp"
#include "mat/products.hpp"
#include "mat_fixture.hpp"

namespace torvex {
namespace {

using fixture::HybridSetup;
using fixture::random_floats;
using fixture::random_mat;

// Latent attention and indexer scoring run through the hybrid context that HybridSetup provides,
// and the results are checked against slow scalar versions. The scalar side starts from the same
// half-precision rows that halves produces, so rounding them adds no difference between the two.
// attend is the common core; the absorbed and whole-attention tests put CPU matrix products,
// scaling and rotation around it. Each test creates its HybridSetup first, because the context and
// the handles of placed matrices depend on it. Input that cannot be handled comes back as an empty
// result.
std::vector<std::uint16_t> halves(std::size_t n, std::uint32_t seed) {
  const auto f = random_floats(n, seed);
  std::vector<std::uint16_t> h(n);
  for (std::size_t i = 0; i < n; ++i) h[i] = f32_to_f16(f[i]);
  return h;
}

// One head's query over the listed rows: the first vd values of each row
// weighted by the softmax of the scores over the whole row.
std::vector<float> attend(std::span<const float> q, std::span<const std::uint16_t> latent, std::uint64_t width,
                          std::uint64_t vd, std::span<const std::uint32_t> rows) {
  std::vector<double> s;
  double top = -1e300;
  for (std::uint32_t r : rows) {
    double dot = 0;
    // The score runs over the whole width of the row, although only its first vd values are mixed
    // into the output.
    for (std::uint64_t i = 0; i < width; ++i) dot += static_cast<double>(q[i]) * f16_to_f32(latent[r * width + i]);
    s.push_back(dot);
    top = std::max(top, dot);
  }
  double sum = 0;
  // Taking off the top score first keeps every exponent at or below 0, so exp cannot overflow, and
  // the weights are unchanged because the common factor cancels. Scores 3 and 1 become 1 and
  // 0.135, with a sum of 1.135.
  for (double& v : s) sum += (v = std::exp(v - top));
  // With no rows the result stays all zeros. A row listed twice counts twice.
  std::vector<float> out(vd, 0.0f);
  for (std::size_t j = 0; j < rows.size(); ++j)
    for (std::uint64_t i = 0; i < vd; ++i)
      out[i] += static_cast<float>(s[j] / sum * f16_to_f32(latent[rows[j] * width + i]));
  return out;
}

// The tolerance is absolute near zero and relative for large values: 1e-3 at 0, 1e-2 at 9. A
// failed ASSERT leaves only this helper, so the calling test goes on.
void expect_close(std::span<const float> got, std::span<const float> want, float tol = 1e-3f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << "value " << i;
}

// The matrix is taken by value so that clearing the handle leaves the caller's one in place.
// Without a handle the expected values do not come from the device copy that is being tested.
std::vector<float> cpu_product(Mat m, std::span<const float> x) {
  m.handle.reset();
  std::vector<float> y(m.rows);
  mat_vec(m, x, y);
  return y;
}

TEST(MlaDecode, SelectedRowsOfTheLatentStore) {
  HybridSetup s;
  ASSERT_NE(hybrid_gpu_context(), nullptr);
  constexpr std::uint64_t heads = 4, f = 96, g = 64, stored = 10, d = 2;
  const auto latent = halves(stored * f, 1);
  const auto q = random_floats(d * heads * f, 2);
  // Each token owns four entries and counts says how many of them are used. Token 0 reads rows 7
  // and 2, and its two zeros are padding; token 1 reads 1, 3, 5 and 9.
  const std::vector<std::uint32_t> sel{7, 2, 0, 0, 1, 3, 5, 9};
  const std::vector<std::int32_t> counts{2, 4};
  MlaRows rows{.key = 5, .unchanged = 0, .latent = latent, .selection = MlaSelection{sel, 4}, .counts = counts};
  const auto got = gpu_mla_decode(rows, q, heads, f, g);
  ASSERT_TRUE(got.has_value());
  // The output is ordered by token, then head, with g values for each head. Token 1, head 2
  // therefore starts at (1 * 4 + 2) * 64 = 384.
  for (std::uint64_t t = 0; t < d; ++t)
    for (std::uint64_t h = 0; h < heads; ++h)
      expect_close(std::span(*got).subspan((t * heads + h) * g, g),
                   attend(std::span(q).subspan((t * heads + h) * f, f), latent, f, g,
                          std::span(sel).subspan(t * 4, static_cast<std::size_t>(counts[t]))));
  // Without a selection: the first counts[t] rows.
  rows.selection.reset();
  const auto plain = gpu_mla_decode(rows, q, heads, f, g);
  ASSERT_TRUE(plain.has_value());
  // Only token 1 is checked here. Its count of 4 stands for rows 0 to 3, and skipping heads * g =
  // 256 values passes over token 0.
  const std::vector<std::uint32_t> first{0, 1, 2, 3};
  expect_close(std::span(*plain).subspan(heads * g, g), attend(std::span(q).subspan(heads * f, f), latent, f, g, first));
  // A listed row past the store, or more rows than stored: nothing.
  const std::vector<std::uint32_t> past{10, 0, 0, 0, 0, 0, 0, 0};
  rows.selection = MlaSelection{past, 4};
  EXPECT_FALSE(gpu_mla_decode(rows, q, heads, f, g).has_value());
  // The bad selection is removed first, so the next refusal can only be due to the count of 11
  // against 10 stored rows.
  rows.selection.reset();
  const std::vector<std::int32_t> many{2, 11};
  rows.counts = many;
  EXPECT_FALSE(gpu_mla_decode(rows, q, heads, f, g).has_value());
  EXPECT_FALSE(gpu_mla_decode_on(3, rows, q, heads, f, g).has_value()) << "no device 3";
}

// Holds one key and one value matrix per head, all placed on the device, plus the latent rows they
// work on. A query has X = 80 values: k_b maps the first 64 to D = 64, and the last e - D = 16 are
// appended unchanged to give a row width of 80. The first 64 attended values then go through v_b.
// owned keeps the weight bytes alive, because the copies in k_b and v_b only point at them.
struct Absorbed {
  static constexpr std::uint64_t H = 32, D = 64, V = 64, e = 80, X = 80, stored = 12;
  std::vector<fixture::OwnedMat> owned;
  std::vector<Mat> k_b, v_b;
  std::vector<std::uint16_t> latent = halves(stored * e, 3);

  explicit Absorbed(HybridGpuContext& ctx) {
    for (std::uint32_t i = 0; i < H; ++i) {
      owned.push_back(random_mat(QuantType::F32, D, X - (e - D), 100 + i));
      // The handle is set before the matrix is copied into k_b, since a copy made earlier would
      // lack it. Growth of owned does no harm: the bytes lie behind a shared pointer and do not
      // move.
      owned.back().mat.handle = place_resident(ctx, owned.back().mat);
      k_b.push_back(owned.back().mat);
      owned.push_back(random_mat(QuantType::F32, V, D, 200 + i));
      owned.back().mat.handle = place_resident(ctx, owned.back().mat);
      v_b.push_back(owned.back().mat);
    }
  }

  // The expected result, token by token and head by head. No selection is used, so a count of n
  // stands for rows 0 to n - 1.
  std::vector<float> scalar(std::span<const float> q, std::span<const std::int32_t> counts, float scale) const {
    std::vector<float> out;
    for (std::size_t t = 0; t < counts.size(); ++t) {
      std::vector<std::uint32_t> rows(static_cast<std::size_t>(counts[t]));
      for (std::size_t j = 0; j < rows.size(); ++j) rows[j] = static_cast<std::uint32_t>(j);
      for (std::uint64_t i = 0; i < H; ++i) {
        const auto in = q.subspan((t * H + i) * X, X);
        auto full = cpu_product(k_b[i], in.first(X - (e - D)));
        full.insert(full.end(), in.end() - static_cast<std::ptrdiff_t>(e - D), in.end());
        // The scale covers the product and the appended tail alike, and it comes before the
        // softmax, where it changes the weights and not just the size of the output.
        for (float& v : full) v *= scale;
        const auto lat = attend(full, latent, e, D, rows);
        const auto o = cpu_product(v_b[i], lat);
        out.insert(out.end(), o.begin(), o.end());
      }
    }
    return out;
  }
};

TEST(MlaAbsorbed, GroupedAndSingleProductsAroundTheAttention) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  const Absorbed a(*ctx);
  // The two sizes lie on either side of the limit of four tokens up to which the products are
  // grouped.
  for (std::uint64_t d : {2u, 5u}) {
    SCOPED_TRACE(d);
    const auto q = random_floats(d * Absorbed::H * Absorbed::X, 4);
    std::vector<std::int32_t> counts;
    for (std::uint64_t t = 0; t < d; ++t) counts.push_back(static_cast<std::int32_t>(4 + t));
    const MlaRows rows{.key = 9, .unchanged = 0, .latent = a.latent, .selection = {}, .counts = counts};
    // The list of operations keeps growing, so it is emptied to count those of this pass alone.
    s.backends[0]->ran.clear();
    const auto got = gpu_mla_attention_absorbed(rows, q, a.k_b, a.v_b, Absorbed::e, 0.125f);
    ASSERT_TRUE(got.has_value());
    // With two tokens the grouped operation runs twice. With five it must not appear, and the
    // values still have to agree with the scalar version.
    EXPECT_EQ(std::count(s.backends[0]->ran.begin(), s.backends[0]->ran.end(), "moe_gemv"), d <= 4 ? 2 : 0);
    expect_close(*got, a.scalar(q, counts, 0.125f), 2e-3f);
  }
  std::vector<Mat> streamed = a.k_b;
  // One streamed matrix among the 32 key matrices is enough for a refusal. The change is made in a
  // copy of the list, so the handles in a stay as they are.
  streamed[3].handle = kStreamedHandle;
  const auto q = random_floats(Absorbed::H * Absorbed::X, 5);
  const std::vector<std::int32_t> one{3};
  const MlaRows rows{.key = 9, .unchanged = 0, .latent = a.latent, .selection = {}, .counts = one};
  EXPECT_FALSE(gpu_mla_attention_absorbed(rows, q, streamed, a.v_b, Absorbed::e, 0.125f).has_value());
}

TEST(MlaAbsorbed, AnArenaTooSmallForSixteenRowsRunsTwoHalves) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  const Absorbed a(*ctx);
  const auto q = random_floats(16 * Absorbed::H * Absorbed::X, 6);
  std::vector<std::int32_t> counts(16);
  // The counts run from 1 to 12 and start over, giving 1 to 4 for the last four tokens. None
  // exceeds the 12 stored rows.
  for (std::size_t t = 0; t < 16; ++t) counts[t] = static_cast<std::int32_t>(1 + t % 12);
  const MlaRows rows{.key = 9, .unchanged = 0, .latent = a.latent, .selection = {}, .counts = counts};
  // The row store first, so that the one failed allocation is the arena's.
  const MlaRows warm{.key = 9, .unchanged = 0, .latent = a.latent, .selection = {}, .counts = std::span(counts).first(1)};
  ASSERT_TRUE(gpu_mla_attention_absorbed(warm, std::span(q).first(Absorbed::H * Absorbed::X), a.k_b, a.v_b,
                                         Absorbed::e, 0.125f)
                  .has_value());
  // The failure is set to strike one allocation only. The attempt with all sixteen rows fails, the
  // two halves of eight then go through, and together they must give the full result in the
  // original order.
  s.backends[0]->fail_ops.emplace("alloc", Error("injected"));
  s.backends[0]->fail_once.insert("alloc");
  const auto got = gpu_mla_attention_absorbed(rows, q, a.k_b, a.v_b, Absorbed::e, 0.125f);
  ASSERT_TRUE(got.has_value());
  expect_close(*got, a.scalar(q, counts, 0.125f), 2e-3f);
  // Fifteen rows need more arena than the halves grew; below sixteen rows
  // a failed growth gives nothing.
  s.backends[0]->fail_ops.emplace("alloc", Error("injected"));
  s.backends[0]->fail_once.insert("alloc");
  const MlaRows rows15{
      .key = 9, .unchanged = 12, .latent = a.latent, .selection = {}, .counts = std::span(counts).first(15)};
  EXPECT_FALSE(gpu_mla_attention_absorbed(rows15, std::span(q).first(15 * Absorbed::H * Absorbed::X), a.k_b, a.v_b,
                                          Absorbed::e, 0.125f)
                   .has_value());
}

// Adjacent pairs of the last e of n values turned by the table (sin negated
// for the inverse).
void rotate_tail(std::span<float> v, std::span<const float> cs, std::uint64_t e, bool inverse) {
  // With 64 values and e = 16 the offset is 48, so the pairs run from (48, 49) to (62, 63) and
  // everything before them is left alone.
  const std::uint64_t off = v.size() - e;
  for (std::uint64_t p = 0; p < e / 2; ++p) {
    const float c = cs[2 * p], s = inverse ? -cs[2 * p + 1] : cs[2 * p + 1];
    // Both old values are read before either is written, as each result needs both. With c = 0 and
    // s = 1 the pair (1, 0) turns into (0, 1), and the inverse brings it back.
    const float a = v[off + 2 * p], b = v[off + 2 * p + 1];
    v[off + 2 * p] = a * c - b * s;
    v[off + 2 * p + 1] = a * s + b * c;
  }
}

TEST(MlaAttention, TheWholeDecodeAttentionOfOneToken) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  // The sizes hang together: a row is h = l + f = 68 wide, 64 value columns and one more for each
  // of the 4 heads. Each of the d = 2 output groups takes f * g / d = 128 values and returns t =
  // 32, which gives the 64 inputs of out_b.
  constexpr std::uint64_t f = 4, g = 64, l = 64, h = 68, e = 16, c = 64, d = 2, t = 32, out_rows = 48, stored = 9;
  std::vector<fixture::OwnedMat> owned;
  auto resident = [&](std::uint64_t rows, std::uint64_t cols, bool streamed = false) {
    // The seed follows the number of matrices made so far, so no two share a seed and a mix-up
    // between them would change the result.
    owned.push_back(random_mat(QuantType::F32, rows, cols, 300 + static_cast<std::uint32_t>(owned.size())));
    owned.back().mat.handle = streamed ? std::optional(kStreamedHandle) : place_resident(*ctx, owned.back().mat);
    return owned.back().mat;
  };
  const Mat q_b = resident(f * g, c);
  // One group is resident and the other streamed, so a single call has to deal with both kinds.
  // Braced initialisers are evaluated from left to right, which keeps the seeds in a fixed order.
  const std::vector<Mat> groups{resident(t, f * g / d), resident(t, f * g / d, true)};
  const Mat out_b = resident(out_rows, d * t);
  const auto latent = halves(stored * h, 20);
  // The rows are out of order on purpose of coverage, and 8 is the last valid one of the nine
  // stored.
  const std::vector<std::uint32_t> selected{4, 0, 8, 2};
  const auto input = random_floats(c, 21);
  std::vector<float> rotary(e);
  for (std::uint64_t p = 0; p < e / 2; ++p) {
    rotary[2 * p] = std::cos(0.3f * static_cast<float>(p + 1));
    rotary[2 * p + 1] = std::sin(0.3f * static_cast<float>(p + 1));
  }
  MlaAttention a{.device = 0, .key = 31, .unchanged = 0, .latent = latent, .selected = selected,
                 .query_input = input, .q_b = &q_b, .output_groups = groups, .output_b = &out_b, .rotary = rotary,
                 .rotated = e, .heads = f, .width = g, .row_width = h, .value_width = l, .scale = 0.125f};
  const auto got = gpu_mla_attention(a);
  ASSERT_TRUE(got.has_value());

  // The expected value follows the whole path by hand: q_b gives 4 heads of 64, each is rotated,
  // scaled and attended, and the values are rotated back. The joined 256 values go through the two
  // groups in halves of 128, and their 64 outputs through out_b to give 48.
  const auto qp = cpu_product(q_b, input);
  std::vector<float> values;
  for (std::uint64_t r = 0; r < f; ++r) {
    std::vector<float> head(qp.begin() + static_cast<std::ptrdiff_t>(r * g),
                            qp.begin() + static_cast<std::ptrdiff_t>((r + 1) * g));
    rotate_tail(head, rotary, e, false);
    // The query starts at zero over the full row width, so the sink columns of the other heads add
    // nothing. Head r takes column 64 + r at weight 1, and the scale of 0.125 touches only the
    // first g values.
    std::vector<float> q(h, 0.0f);
    for (std::uint64_t i = 0; i < g; ++i) q[i] = head[i] * 0.125f;
    q[l + r] = 1.0f;  // the head's sink column
    auto o = attend(q, latent, h, l, selected);
    // Here l and g are both 64 and the length stays the same. The rotation counts from the end, so
    // it needs exactly the width of the head.
    o.resize(g);
    rotate_tail(o, rotary, e, true);
    values.insert(values.end(), o.begin(), o.end());
  }
  std::vector<float> grouped;
  for (std::uint64_t i = 0; i < d; ++i) {
    const auto y = cpu_product(groups[i], std::span(values).subspan(i * f * g / d, f * g / d));
    grouped.insert(grouped.end(), y.begin(), y.end());
  }
  expect_close(*got, cpu_product(out_b, grouped), 2e-3f);

  // The shape rules refuse before any device work: an odd rotation, one
  // wider than the head, values narrower than the head, a row too narrow
  // for the sink columns, a row past the store, an attn_output_b of other
  // cols; a streamed matrix only runs on device 0.
  const Mat narrow_out = resident(out_rows, d * t + 32);
  const std::vector<std::uint32_t> past{4, stored};
  // The table has 66 entries to match a rotation of 66, so its length gives no separate reason to
  // refuse; what remains is that 66 is more than the head width of 64.
  const std::vector<float> long_rotary(g + 2, 0.5f);
  // Some changes come in pairs to keep a second rule from interfering: a value width of 62 goes
  // with a row width of 66, which still leaves room for four sink columns. The case about the sink
  // columns uses 67, one short of the 68 needed.
  const struct {
    const char* what;
    std::function<void(MlaAttention&)> change;
  } refusals[] = {
      {"odd rotation", [](MlaAttention& x) { x.rotated = e - 1; }},
      {"rotation wider than the head", [&](MlaAttention& x) { x.rotated = g + 2, x.rotary = long_rotary; }},
      {"value width below the head", [](MlaAttention& x) { x.value_width = g - 2, x.row_width = g - 2 + f; }},
      {"no room for the sink columns", [](MlaAttention& x) { x.row_width = l + f - 1; }},
      {"a row past the store", [&](MlaAttention& x) { x.selected = past; }},
      {"attn_output_b of other cols", [&](MlaAttention& x) { x.output_b = &narrow_out; }},
  };
  for (const auto& r : refusals) {
    MlaAttention x = a;
    r.change(x);
    // Clearing the list for each case makes an empty one afterwards proof that the refusal came
    // before any operation was started.
    s.backends[0]->ran.clear();
    EXPECT_FALSE(gpu_mla_attention(x).has_value()) << r.what;
    EXPECT_TRUE(s.backends[0]->ran.empty()) << r.what;
  }
  MlaAttention other = a;
  other.device = 1;
  EXPECT_FALSE(gpu_mla_attention(other).has_value());
}

TEST(IndexerScores, PositiveScoresWeightedPerHead) {
  HybridSetup s;
  ASSERT_NE(hybrid_gpu_context(), nullptr);
  constexpr std::uint64_t heads = 2, width = 128, nk = 5, nt = 2;
  const auto keys = random_floats(nk * width, 7), q = random_floats(nt * heads * width, 8),
             w = random_floats(nt * heads, 9);
  const auto got = gpu_indexer_scores(11, 0, keys, q, w, heads, width);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), nt * nk);
  // Scores are ordered by token and then key, so key j of token t is found at t * 5 + j.
  for (std::uint64_t t = 0; t < nt; ++t)
    for (std::uint64_t j = 0; j < nk; ++j) {
      double sum = 0;
      for (std::uint64_t h = 0; h < heads; ++h) {
        double dot = 0;
        for (std::uint64_t c = 0; c < width; ++c) dot += static_cast<double>(q[(t * heads + h) * width + c]) * keys[j * width + c];
        // Each head's score is cut off at zero before it is weighted, so a negative one adds
        // nothing. Scores 2 and -3 with weights 0.5 and 1 give 1, whereas cutting off the weighted
        // sum of -2 would give 0.
        sum += std::max(dot, 0.0) * w[t * heads + h];
      }
      EXPECT_NEAR((*got)[t * nk + j], sum, 1e-3 * (1 + std::fabs(sum)));
    }
  // Two tokens with two heads need four weights; three are refused.
  EXPECT_FALSE(gpu_indexer_scores(11, 0, keys, q, std::span(w).first(3), heads, width).has_value());
}

}  // namespace
}  // namespace torvex
