// The cases of the parity harness: each operation of the interface with
// seeded random inputs, the matrix products at every weight type the device
// kernels cover, and the edge shapes the operations check.
#include <bit>
#include <cstring>
#include <map>
#include <tuple>

#include <fmt/core.h>

#include "backend/kernel_names.hpp"
#include "backend/kv_format.hpp"
#include "backend/parity.hpp"
#include "base/half.hpp"

namespace torvex::parity {

namespace {

// Tolerances of the normalised error.
constexpr double kTight = 1e-5;   // elementwise arithmetic
constexpr double kMath = 1e-4;    // transcendental functions, norms, mixes
constexpr double kAttn = 2e-3;    // softmax attention over f16-rounded rows
constexpr double kFloatW = 1e-4;  // products over float weights
constexpr double kHalfW = 1e-3;   // many-row products over float weights, which may take f16 matrices
constexpr double kIntW = 3e-2;    // products that may take the int8 path
constexpr double kCodes = 2e-2;   // int8 copies and cache rows derived from computed values
constexpr double kStep = 6e-2;    // chains of products that may each take the int8 path

// Splits the weight types into two tolerance groups: the four float encodings get kFloatW,
// whatever else the list holds gets kIntW. gemm_tol recognises the float group by comparing this
// result with kFloatW, so the two constants have to keep different values; if they were equal, the
// quantised types would be given kHalfW too.
double product_tol(QuantType t) {
  return t == QuantType::F32 || t == QuantType::F16 || t == QuantType::BF16 || t == QuantType::F8E4M3 ? kFloatW
                                                                                                     : kIntW;
}
// The many-row products: on cooperative matrices the float path rounds its
// operands to f16.
double gemm_tol(QuantType t) { return product_tol(t) == kFloatW ? kHalfW : kIntW; }

// The weight types of the products: the device kernels' list, less the
// trellis encodings (their codebooks are not part of this layer).
std::vector<QuantType> product_types() {
  // Keeps the order of gpu_weight_types(), so a type added to that list gets its product cases
  // here without further edits, and the cases appear in the same type order.
  std::vector<QuantType> out;
  for (QuantType t : gpu_weight_types())
    if (t != QuantType::TQ2T && t != QuantType::TQK6 && t != QuantType::TQK7) out.push_back(t);
  return out;
}

// Collects the cases in the order in which the group functions add them. The closures stored here
// run long after the function that built them has returned, so they capture locals by value.
class Cases {
 public:
  std::vector<Case> list;
  void add(std::string op, std::string shape, std::function<Result<void>(Ctx&)> run) {
    // The three parameters are taken by value and moved on, so a temporary string or closure
    // reaches the list without a copy.
    list.push_back({std::move(op), std::move(shape), std::move(run)});
  }
};

// Cases for what surrounds the kernels: copying, clearing, uploading, recording and scheduling.
// The operations they borrow, add and softcap, have cases of their own, so a failure here and not
// there points at the service.
void services(Cases& cs) {
  cs.add("copy", "64 floats between offsets", [](Ctx& c) -> Result<void> {
    // A context draws its random inputs in the order of these calls, and declarators in one
    // declaration are evaluated left to right. Inserting or reordering a draw therefore changes
    // the values of the inputs after it.
    DevAddr src = c.rand(64), dst = c.zeros(512);
    TRY(c.be.copy(c.buffer(src), 16, c.buffer(dst), 32, 128));
    // The whole 128-float destination is compared, not just the 32 floats that the 128-byte copy
    // moves. A copy that lands at the wrong offset or runs too long therefore differs, and
    // tolerance 0 leaves no room for a changed value.
    c.out(dst, 128, 0);
    return {};
  });
  cs.add("zero", "100 bytes", [](Ctx& c) -> Result<void> {
    // Starting from random values makes the clear observable: a call that did nothing, or stopped
    // short of the 25th float, would leave nonzero bytes among the 100 compared.
    DevAddr a = c.rand(25);
    TRY(c.be.zero(c.buffer(a)));
    c.out_exact(a, 100);
    return {};
  });
  cs.add("upload_matrix", "F16 2x3 widened", [](Ctx& c) -> Result<void> {
    auto v = c.host_rand(6);
    std::vector<std::uint16_t> h(6);
    // The six values are rounded to f16 on the host, so both back ends are handed identical 16-bit
    // words and the case tests the widening alone.
    for (int i = 0; i < 6; ++i) h[i] = f32_to_f16(v[i]);
    TensorView view{reinterpret_cast<const std::uint8_t*>(h.data()), 12, 3, 2, 1.0f, QuantType::F16};
    DeviceMatrix m = TRY(c.be.upload_matrix(view));
    // Checks the promised form before comparing contents: the matrix must be F32 and take 24
    // bytes, six values of four bytes, against the 12 bytes passed in. Widening f16 to f32 is
    // exact, so the bytes can then be compared without a tolerance.
    if (m.type != QuantType::F32 || m.buffer.len != 24) return fail("upload_matrix: {} over {} bytes", m.type, m.buffer.len);
    c.out_exact(m.buffer, 24);
    return {};
  });
  cs.add("graph", "add captured once, replayed", [](Ctx& c) -> Result<void> {
    DevAddr x = c.rand(300), y = c.rand(300);
    // The same key is used three times, and the add works in place, so the result is x + 3y when
    // the first call and both later ones take effect. A capture that records without running, or a
    // replay that is skipped, leaves x short by one or more y.
    for (int i = 0; i < 3; ++i) TRY(c.be.graph(0x7a11, [&] { return c.be.add(x, y, 300); }));
    // Forgets the recording under this key, since it was made for the x and y of this context and
    // a later use of the key would have other buffers.
    c.be.drop_graph(0x7a11);
    c.out(x, 300, kTight);
    return {};
  });
  cs.add("parallel", "two chains on two buffers", [](Ctx& c) -> Result<void> {
    DevAddr a = c.rand(256), b = c.rand(256), y = c.rand(256);
    // The two chains write different buffers, a and b, and share y for reading alone, so they may
    // overlap in time without changing the result.
    TRY(c.be.parallel([&]() -> Result<void> {
      TRY(c.be.add(a, y, 256));
      return c.be.softcap(b, 256, 3.0f);
    }));
    // Reads what both chains wrote, so it has to come after the parallel section. Folding b into a
    // lets one output cover both chains; the looser kMath is due to the softcap in the second.
    TRY(c.be.add(a, b, 256));
    c.out(a, 256, kMath);
    return {};
  });
  cs.add("beside", "upload joined before use", [](Ctx& c) -> Result<void> {
    DevAddr x = c.zeros(64 * 4), y = c.rand(64);
    // The host vector is the source of an upload that may still be running after beside returns,
    // so it is declared outside the closure and lives past the join.
    auto host = c.host_rand(64);
    TRY(c.be.beside([&] { return c.be.upload(host.data(), 256, c.buffer(x), 0); }));
    // Without this join the add could read x while the 256 bytes are still on their way, and would
    // then sum zeros with y.
    TRY(c.be.join_beside());
    TRY(c.be.add(x, y, 64));
    c.out(x, 64, kTight);
    return {};
  });
}

// The matrix products, first at each type of product_types() on a small shape, then at chosen
// types on shapes that exercise row lists, expert tables, tiling and split-K. The flags of gemm
// used here are 1 for the silu-gated form, 2 to accumulate into y, 4 to reuse the quantised input
// and 8 for split-K.
void products(Cases& cs) {
  // 256 columns suit the block formats that need whole 256-value rows; the Q4_K case with 128
  // columns near the end of this function shows the refusal otherwise. Six rows keep the small
  // cases below one 64-row tile.
  const std::uint64_t rows = 6, cols = 256;
  for (QuantType t : product_types()) {
    const std::string tn = quant_type_name(t);
    const double tol = product_tol(t);
    // Unpacking a matrix involves no quantised input, so the tight tolerance holds for the int8
    // types as well, and a fault in decoding a format shows here before it blurs into the product
    // cases.
    cs.add("dequant", fmt::format("{} {}x{}", tn, rows, cols), [=](Ctx& c) -> Result<void> {
      DeviceMatrix m = TRY(c.matrix(t, rows, cols));
      DevAddr out = c.zeros(rows * cols * 4);
      TRY(c.be.dequant(m, rows, out));
      c.out(out, rows * cols, kTight);
      return {};
    });
    cs.add("gemv", fmt::format("{} {}x{}", tn, rows, cols), [=](Ctx& c) -> Result<void> {
      DeviceMatrix m = TRY(c.matrix(t, rows, cols));
      DevAddr x = c.rand(cols), y = c.zeros(rows * 4);
      TRY(c.be.gemv(m, x, y));
      c.out(y, rows, tol);
      return {};
    });
    cs.add("gemvn", fmt::format("{} {}x{} n=3", tn, rows, cols), [=](Ctx& c) -> Result<void> {
      DeviceMatrix m = TRY(c.matrix(t, rows, cols));
      DevAddr x = c.rand(3 * cols), y = c.zeros(3 * 8 * 4);
      // The output stride is 8 while the matrix has 6 rows, so two floats after each result row
      // belong to nobody. Comparing 3 * 8 values includes them, and a kernel that packs its rows
      // or writes into the gap is caught.
      TRY(c.be.gemvn(m, x, cols, y, 8, 3));
      c.out(y, 3 * 8, tol);
      return {};
    });
    cs.add("gemv_pair", fmt::format("{} {}x{} and 4x{} n=2", tn, rows, cols, cols), [=](Ctx& c) -> Result<void> {
      // The two matrices have different row counts, 6 and 4, so swapping the outputs or using one
      // count for both changes what is written. The 0 passed after the input stride means that no
      // quantised copy of x is supplied.
      DeviceMatrix a = TRY(c.matrix(t, rows, cols));
      DeviceMatrix b = TRY(c.matrix(t, 4, cols));
      DevAddr x = c.rand(2 * cols), y1 = c.zeros(2 * rows * 4), y2 = c.zeros(2 * 4 * 4);
      TRY(c.be.gemv_pair(a, b, x, cols, 0, y1, y2, 2));
      c.out(y1, 2 * rows, tol);
      c.out(y2, 2 * 4, tol);
      return {};
    });
    cs.add("moe_gemv", fmt::format("{} 3 experts {}x{}", tn, rows, cols), [=](Ctx& c) -> Result<void> {
      DeviceMatrix m = TRY(c.matrix(t, 3 * rows, cols));
      // Byte distance from one expert to the next: experts are stacked as consecutive groups of 6
      // rows in one matrix, so id 2 starts at 2 * stride, which is row 12 of the 18.
      const std::uint64_t stride = row_bytes(t, cols) * rows;
      // The id -1 names no expert. Its six outputs are part of the comparison, so both back ends
      // must leave the same thing in the place of a skipped product.
      DevAddr ids = c.ints({2, -1, 0}), x = c.rand(3 * cols), y = c.zeros(3 * rows * 4);
      TRY(c.be.moe_gemv(t, rows, cols, m.data, stride, ids, 3, x, cols, 1, y, std::nullopt, 0));
      c.out(y, 3 * rows, tol);
      return {};
    });
    // Gate and up of one expert in one launch, two products sharing each
    // input row, from the int8 copy where the type's kernels read one.
    cs.add("moe_gemv", fmt::format("{} pair, 4 products in 2 groups, int8 input", tn), [=](Ctx& c) -> Result<void> {
      DeviceMatrix m = TRY(c.matrix(t, 4 * rows, cols));
      // One expert now holds 12 rows, its gate followed by its up matrix, so the stride is twice
      // that of the case above and the 24 rows make two experts.
      const std::uint64_t stride = row_bytes(t, cols) * 2 * rows;
      // The quantised input holds the codes of both rows followed by one f32 scale per 32 values:
      // 2 * 256 + 2 * 8 * 4 = 576 bytes. The buffers further down that take such copies are sized
      // by the same sum.
      DevAddr ids = c.ints({1, -1, 0, 1}), x = c.rand(2 * cols), xq = c.zeros(2 * cols + 2 * (cols / 32) * 4),
              y = c.rand(8 * rows);
      TRY(c.be.quant_xq(x, static_cast<std::int32_t>(cols), static_cast<std::int32_t>(cols), 2, xq));
      // Two byte offsets: from an expert's gate to its up weights (6 rows), and from the gate
      // outputs to the up outputs (4 products of 6 floats, 96 bytes). That is why y has room for 8
      // * 6 = 48 floats.
      const MoePair pair{static_cast<std::int64_t>(row_bytes(t, cols) * rows), static_cast<std::int64_t>(4 * rows * 4)};
      TRY(c.be.moe_gemv(t, rows, cols, m.data, stride, ids, 4, x, static_cast<std::int32_t>(cols), 2, y, pair, xq));
      c.out(y, 8 * rows, tol);
      return {};
    });
    cs.add("gemm", fmt::format("{} {}x{} n=5", tn, rows, cols), [=](Ctx& c) -> Result<void> {
      DeviceMatrix m = TRY(c.matrix(t, rows, cols));
      DevAddr x = c.rand(5 * cols), y = c.rand(5 * rows);
      // Prepares the quantised form of the five input rows for this matrix ahead of the product.
      // It has to see the same x, row count and stride as the gemm that follows.
      TRY(c.be.quant_q8(m, 5, x, cols));
      // Flag 2 adds the product to y, which is why y is drawn at random: on zeros an overwrite and
      // an accumulation would look the same.
      TRY(c.be.gemm(m, 5, x, cols, y, rows, 2));  // accumulate into y
      c.out(y, 5 * rows, gemm_tol(t));
      return {};
    });
  }
  // One float type and two quantised ones stand for the rest, since these cases vary the calling
  // form and not the decoding of the weights.
  for (QuantType t : {QuantType::F32, QuantType::Q8_0, QuantType::Q4K}) {
    const std::string tn = quant_type_name(t);
    const double tol = product_tol(t);
    cs.add("gemvn_qx", tn + " 6x256 n=3", [=](Ctx& c) -> Result<void> {
      DeviceMatrix m = TRY(c.matrix(t, rows, cols));
      DevAddr x = c.rand(3 * cols), xq = c.zeros(3 * cols + 3 * (cols / 32) * 4), y = c.zeros(3 * rows * 4);
      // Has to run before gemvn_qx, which is handed both x and this copy; until then xq holds
      // zeros.
      TRY(c.be.quant_xq(x, cols, cols, 3, xq));
      TRY(c.be.gemvn_qx(m, x, cols, xq, y, rows, 3));
      c.out(y, 3 * rows, tol);
      return {};
    });
    cs.add("gemm", tn + " 6x256 n=3 silu-gated", [=](Ctx& c) -> Result<void> {
      DeviceMatrix m = TRY(c.matrix(t, rows, cols));
      // y starts random here as well, because zeros could hide a difference in how the gated form
      // treats what y already holds.
      DevAddr x = c.rand(3 * cols), y = c.rand(3 * rows);
      TRY(c.be.gemm(m, 3, x, cols, y, rows, 1));
      c.out(y, 3 * rows, gemm_tol(t));
      return {};
    });
    cs.add("gemm_view", tn + " two tiles, row list", [=](Ctx& c) -> Result<void> {
      DeviceMatrix a = TRY(c.matrix(t, rows, cols));
      DeviceMatrix b = TRY(c.matrix(t, rows, cols));
      // One entry of the tile list in the layout that gemm_view reads: a 64-bit weight address,
      // the first position and the number of positions, 16 bytes in all. The order and width of
      // the members are part of the interface.
      struct Tile {
        DevAddr w;
        std::int32_t m0, cnt;
      };
      // Positions 0 and 1 go to matrix a and positions 2 to 4 to matrix b, which covers the five
      // input positions without a gap or an overlap.
      std::vector<Tile> tiles = {{a.data, 0, 2}, {b.data, 2, 3}};
      std::vector<std::uint8_t> raw(sizeof(Tile) * 2);
      // The entries reach the device through words(), which takes 32-bit values, so they are
      // copied bytewise; two entries of 16 bytes become 8 words. memcpy avoids reading the struct
      // through a pointer of another type.
      std::memcpy(raw.data(), tiles.data(), raw.size());
      std::vector<std::uint32_t> rw(raw.size() / 4);
      std::memcpy(rw.data(), raw.data(), raw.size());
      // The row list runs backwards, so a kernel that ignores it picks the wrong input row at four
      // of the five positions; position 2 alone maps to itself.
      DevAddr tl = c.words(rw), x = c.rand(5 * cols), xrow = c.ints({4, 3, 2, 1, 0}), y = c.zeros(5 * rows * 4);
      TRY(c.be.gemm_view(t, rows, cols, tl, 2, x, cols, 5, xrow, y, rows, 0));
      c.out(y, 5 * rows, gemm_tol(t));
      return {};
    });
    // 70 rows make a full tile of 64 and a tail of 6. One quantised copy serves both products,
    // which pass flag 4 to read it; the second result goes to its own buffer, so a first product
    // that damaged the copy would show in y2.
    cs.add("gemm", tn + " 70x256 n=130 two row and two position tiles, reused copy", [=](Ctx& c) -> Result<void> {
      DeviceMatrix m = TRY(c.matrix(t, 70, cols));
      DevAddr x = c.rand(130 * cols), y = c.zeros(130 * 70 * 4), y2 = c.zeros(130 * 70 * 4);
      TRY(c.be.quant_q8(m, 130, x, cols));
      TRY(c.be.gemm(m, 130, x, cols, y, 70, 4));
      TRY(c.be.gemm(m, 130, x, cols, y2, 70, 4));
      c.out(y, 130 * 70, gemm_tol(t));
      c.out(y2, 130 * 70, gemm_tol(t));
      return {};
    });
    cs.add("gemv_rows", tn + " rows 5, 0", [=](Ctx& c) -> Result<void> {
      DeviceMatrix m = TRY(c.matrix(t, rows, cols));
      // The count is read from device memory like the selection itself. The output is packed, one
      // float per selected row, so 8 bytes are enough although row 5 is the last of six.
      DevAddr x = c.rand(cols), sel = c.words({5, 0}), cnt = c.words({2}), y = c.zeros(8);
      TRY(c.be.gemv_rows(m, x, sel, cnt, y));
      c.out(y, 2, tol);
      return {};
    });
    cs.add("moe_down_combine", tn + " k=2 one resident", [=](Ctx& c) -> Result<void> {
      DeviceMatrix m = TRY(c.matrix(t, 2 * rows, cols));
      const std::uint64_t stride = row_bytes(t, cols) * rows;
      // The second weight is 0, so x gains 0.75 times the product of the first pick, whose slot 1
      // means rows 6 to 11 of the stacked matrix. ye receives the experts' outputs and is not
      // compared; x is the result.
      DevAddr act = c.rand(2 * cols), ye = c.zeros(2 * rows * 4), x = c.rand(rows), wts = c.floats({0.75f, 0.0f});
      DevAddr step = c.ints({3, 1}), slots = c.ints({1, 0});
      TRY(c.be.moe_down_combine(t, rows, cols, m.data, stride, act, 0, ye, x, wts, 2, 0, 0, 0, 0, step, slots, 1));
      c.out(x, rows, tol);
      return {};
    });
    // With the inputs already quantised: the fused form on a back end that
    // has one (int8 types, whole 256-value rows, one token).
    struct DownCase {
      // The two shapes differ in what they stress. The first has wide rows and a slot of -1 with
      // weight 0. The second has ten picks over three experts, so slots repeat, and a zero weight
      // on a pick whose slot is valid.
      std::uint64_t rows, cols;
      std::vector<std::int32_t> slots;
      std::vector<float> wts;
    };
    for (const DownCase& d : {DownCase{10, 512, {2, 0, -1}, {0.5f, -0.25f, 0.0f}},
                              DownCase{19, 256, {2, 0, 1, 2, 0, 1, 2, 0, 1, 1},
                                       {0.1f, 0.2f, -0.3f, 0.4f, 0.0f, 0.6f, -0.7f, 0.8f, 0.9f, -1.0f}}}) {
      // The number of picks follows from the slot list, and the weight list must be as long; the
      // matrix below holds three experts because the slots go up to 2.
      const std::uint64_t k = d.slots.size();
      // d refers to an element of a list that is gone once the loop ends. Capturing by value
      // copies the DownCase it refers to, vectors included, so the closure does not depend on the
      // list.
      cs.add("moe_down_combine", fmt::format("{} {}x{} k={} quantised inputs, gated shared expert", tn, d.rows,
                                             d.cols, k),
             [=](Ctx& c) -> Result<void> {
               DeviceMatrix m = TRY(c.matrix(t, 3 * d.rows, d.cols));
               const std::uint64_t stride = row_bytes(t, d.cols) * d.rows;
               DevAddr act = c.rand(k * d.cols), xq = c.zeros(k * d.cols + k * (d.cols / 32) * 4),
                       ye = c.zeros(k * d.rows * 4), x = c.rand(d.rows), wts = c.floats(d.wts),
                       sh = c.rand(d.rows), sg = c.floats({0.3f});
               DevAddr step = c.ints({3, 1}), slots = c.ints(d.slots);
               const auto n = static_cast<std::int32_t>(d.cols);
               // The copy has to be filled first, as the next call receives it beside the float
               // inputs. For the first shape it takes 3 * 512 + 3 * 16 * 4 = 1728 bytes.
               TRY(c.be.quant_xq(act, n, n, k, xq));
               // The shared expert's row and its gate value are given too, so x sums its start
               // value, the weighted experts and the gated shared row, and a missing term moves
               // the one output compared.
               TRY(c.be.moe_down_combine(t, d.rows, d.cols, m.data, stride, act, xq, ye, x, wts, k, sh, sg, 0, 0,
                                         step, slots, 1));
               c.out(x, d.rows, tol);
               return {};
             });
    }
  }
  // The many-row product's tiles: split-K (flags bit 3) at every int8 type,
  // with tails of rows and positions, accumulating into y.
  for (QuantType t : product_types()) {
    // Skips the types without an int8 many-row product.
    if (!mmq_for_type(t)) continue;
    const std::string tn = quant_type_name(t);
    cs.add("gemm", tn + " 100x1024 n=20 split-K, added", [=](Ctx& c) -> Result<void> {
      DeviceMatrix m = TRY(c.matrix(t, 100, 1024));
      // y is random because the product is added to it. Split-K computes partial sums over parts
      // of the 1024 columns and joins them afterwards, so the earlier y must enter the sum once,
      // not once per part. The 100 rows leave a tail of 36 after one tile of 64.
      DevAddr x = c.rand(20 * 1024), y = c.rand(20 * 100);
      TRY(c.be.gemm(m, 20, x, 1024, y, 100, 8 | 2));
      c.out(y, 20 * 100, gemm_tol(t));
      return {};
    });
  }
  // Position tiles of 64 in split-K, one split (more than 448 tiles), the
  // main tile over 112 row tiles, and tile lists whose tiles go to the main
  // and the small variant, at a type of each weight layout.
  for (QuantType t : {QuantType::F32, QuantType::Q8_0, QuantType::Q4K, QuantType::Q6K, QuantType::IQ2XXS}) {
    const std::string tn = quant_type_name(t);
    const double tol = gemm_tol(t);
    cs.add("gemm", tn + " 70x512 n=45 split-K over 64-position tiles", [=](Ctx& c) -> Result<void> {
      // 70 rows are 64 + 6, and 45 positions stay within one tile of 64, so both directions have a
      // partly filled tile while the 512 columns are split.
      DeviceMatrix m = TRY(c.matrix(t, 70, 512));
      DevAddr x = c.rand(45 * 512), y = c.zeros(45 * 70 * 4);
      TRY(c.be.gemm(m, 45, x, 512, y, 70, 8));
      c.out(y, 45 * 70, tol);
      return {};
    });
    cs.add("gemm", tn + " 28700x256 n=3 split-K in one split, silu-gated", [=](Ctx& c) -> Result<void> {
      // 28700 rows are 448 tiles of 64 plus a tail of 28, so 449 tiles with one position tile: the
      // smallest tile count beyond the 448 at which the columns go in a single split.
      DeviceMatrix m = TRY(c.matrix(t, 28700, 256));
      DevAddr x = c.rand(3 * 256), y = c.rand(3 * 28700);
      TRY(c.be.gemm(m, 3, x, 256, y, 28700, 8 | 1));
      c.out(y, 3 * 28700, tol);
      return {};
    });
    cs.add("gemm", tn + " 7200x256 n=19 main tile over 113 row tiles", [=](Ctx& c) -> Result<void> {
      // 7200 = 112 * 64 + 32, so the 113th row tile is half full. No flag is set, so y is simply
      // overwritten.
      DeviceMatrix m = TRY(c.matrix(t, 7200, 256));
      DevAddr x = c.rand(19 * 256), y = c.zeros(19 * 7200 * 4);
      TRY(c.be.gemm(m, 19, x, 256, y, 7200, 0));
      c.out(y, 19 * 7200, tol);
      return {};
    });
    cs.add("gemm_view", tn + " tiles of 100, 7 and 33 positions, row list", [=](Ctx& c) -> Result<void> {
      DeviceMatrix a = TRY(c.matrix(t, 80, 256));
      DeviceMatrix b = TRY(c.matrix(t, 80, 256));
      struct Tile {
        DevAddr w;
        std::int32_t m0, cnt;
      };
      // The counts 100, 7 and 33 add up to the 140 positions, and the starts 0, 100 and 107 are
      // their running sums. Matrix a appears twice, so the tiles cannot be told apart by position
      // alone.
      std::vector<Tile> tiles = {{a.data, 0, 100}, {b.data, 100, 7}, {a.data, 107, 33}};
      std::vector<std::uint32_t> rw(sizeof(Tile) * tiles.size() / 4);
      std::memcpy(rw.data(), tiles.data(), sizeof(Tile) * tiles.size());
      std::vector<std::int32_t> rows(140);
      // 37 and 140 share no factor, so this is a permutation: positions 0, 1, 2, 3, 4 read rows 0,
      // 37, 74, 111, 8. Each input row is used exactly once and neighbours in the output come from
      // distant rows.
      for (std::int32_t i = 0; i < 140; ++i) rows[i] = (i * 37) % 140;
      DevAddr tl = c.words(rw), x = c.rand(140 * 256), xrow = c.ints(rows), y = c.zeros(140 * 80 * 4);
      TRY(c.be.gemm_view(t, 80, 256, tl, 3, x, 256, 140, xrow, y, 80, 0));
      c.out(y, 140 * 80, tol);
      return {};
    });
  }
  cs.add("gemv", "Q8_0 6x96 (partial rows)", [](Ctx& c) -> Result<void> {
    // 96 columns are three Q8_0 blocks of 32 values, valid for the format but short of a whole
    // 256-value row, so the product cannot rely on full rows.
    DeviceMatrix m = TRY(c.matrix(QuantType::Q8_0, 6, 96));
    DevAddr x = c.rand(96), y = c.zeros(24);
    TRY(c.be.gemv(m, x, y));
    c.out(y, 6, kIntW);
    return {};
  });
  cs.add("gemv", "Q4_K 6x128 (refused)", [](Ctx& c) -> Result<void> {
    DeviceMatrix m = TRY(c.matrix(QuantType::Q4K, 6, 256));
    // The matrix is built at a width the format can hold and then declared narrower, so the
    // weights are well formed and the refusal can come from the product alone.
    m.cols = 128;
    DevAddr x = c.rand(128), y = c.zeros(24);
    // The error is the expected outcome and is returned as it is. No output is registered, since a
    // refused call computes nothing; the other cases marked as refused follow the same pattern.
    return c.be.gemv(m, x, y);
  });
}

// Elementwise operations, norms and their fused forms. Many work in place, so the input buffer is
// also the output that is compared.
void norms_and_elementwise(Cases& cs) {
  cs.add("add", "n=1000", [](Ctx& c) -> Result<void> {
    DevAddr x = c.rand(1000), y = c.rand(1000);
    TRY(c.be.add(x, y, 1000));
    c.out(x, 1000, kTight);
    return {};
  });
  cs.add("swiglu", "n=777", [](Ctx& c) -> Result<void> {
    // The gate is drawn from [-4, 4) rather than [-1, 1), which takes the silu through both its
    // nearly zero and its nearly linear part. The result replaces the gate.
    DevAddr g = c.rand(777, 4), v = c.rand(777);
    TRY(c.be.swiglu(g, v, 777));
    c.out(g, 777, kMath);
    return {};
  });
  cs.add("swiglu_clamp", "n=512 lim=2", [](Ctx& c) -> Result<void> {
    // With inputs in [-4, 4) and a limit of 2, values fall on both sides of the clamp.
    DevAddr g = c.rand(512, 4), v = c.rand(512, 4);
    TRY(c.be.swiglu_clamp(g, v, 512, 2.0f));
    c.out(g, 512, kMath);
    return {};
  });
  cs.add("softcap", "n=300 cap=5", [](Ctx& c) -> Result<void> {
    // Inputs reach four times the cap, so the flat part of the curve is covered as well as the
    // middle.
    DevAddr x = c.rand(300, 20);
    TRY(c.be.softcap(x, 300, 5.0f));
    c.out(x, 300, kMath);
    return {};
  });
  cs.add("hc_silu", "n=300", [](Ctx& c) -> Result<void> {
    DevAddr x = c.rand(300, 3);
    TRY(c.be.hc_silu(x, 0.25f, 300));
    c.out(x, 300, kMath);
    return {};
  });
  // The two values of lb cover the form with that parameter at zero and with it set.
  for (float lb : {0.0f, 2.0f}) {
    cs.add("situ", fmt::format("n=64 rows=3 lb={}", lb), [=](Ctx& c) -> Result<void> {
      // A row holds two halves of n = 64, hence 128 values per row. Both halves are compared, so
      // what the operation leaves in the half that is not its result has to agree too.
      DevAddr y = c.rand(3 * 128, 3), sc = c.rand(3);
      TRY(c.be.situ(y, 64, 3, sc, 1.5f, lb));
      c.out(y, 3 * 128, kMath);
      return {};
    });
  }
  cs.add("situ_q", "n=64 rows=2", [](Ctx& c) -> Result<void> {
    // Two rows of 64 codes and two scales each: 128 + 2 * 2 * 4 = 144 bytes. The codes are made
    // from computed values, where a difference in the last bits can move a code by one, so they
    // are decoded and held to kCodes instead of compared bytewise.
    DevAddr y = c.rand(2 * 128, 3), out = c.zeros(2 * 64 + 2 * 2 * 4);
    TRY(c.be.situ_q(y, 64, 2, 0, 1.5f, 0.0f, out));
    c.out_xq(out, 64, 2, kCodes);
    return {};
  });
  cs.add("situ_q", "n=48 (refused)", [](Ctx& c) -> Result<void> {
    // 48 values are one and a half groups of 32, and the format keeps one scale per 32 values.
    DevAddr y = c.rand(96), out = c.zeros(96);
    return c.be.situ_q(y, 48, 1, 0, 1.0f, 0.0f, out);
  });
  cs.add("swiglu_q", "n=96 rows=2", [](Ctx& c) -> Result<void> {
    DevAddr g = c.rand(192, 3), v = c.rand(192), out = c.zeros(192 + 2 * 3 * 4);
    TRY(c.be.swiglu_q(g, v, 96, 2, out));
    c.out_xq(out, 96, 2, kCodes);
    return {};
  });
  cs.add("quant_xq", "n=256 rows=3 stride 300", [](Ctx& c) -> Result<void> {
    // The rows are 300 floats apart but 256 long, so 44 floats between them must be skipped.
    DevAddr x = c.rand(3 * 300, 5), out = c.zeros(3 * 256 + 3 * 8 * 4);
    TRY(c.be.quant_xq(x, 300, 256, 3, out));
    // Codes and scales are compared as bytes, 768 + 96 = 864 of them. Both back ends quantise the
    // very same uploaded floats, so no earlier rounding can excuse a different code.
    c.out_exact(out, 3 * 256 + 3 * 8 * 4);
    return {};
  });
  cs.add("rms_norm", "n=4096 rows=3 strided", [](Ctx& c) -> Result<void> {
    // Input and output strides differ, 4100 and 4200, and neither equals n = 4096. The comparison
    // spans the whole output, so the 104 floats between rows must still be zero.
    DevAddr x = c.rand(3 * 4100), w = c.rand(4096), out = c.zeros(3 * 4200 * 4);
    TRY(c.be.rms_norm(x, 4100, w, out, 4200, 4096, 3, 1e-6f));
    c.out(out, 3 * 4200, kMath);
    return {};
  });
  cs.add("rms_norm", "n=33 rows=2 in place", [](Ctx& c) -> Result<void> {
    DevAddr x = c.rand(66), w = c.rand(33);
    // Input and output are the same address with the same stride. The sum of squares of a row has
    // to be complete before its first value is overwritten.
    TRY(c.be.rms_norm(x, 33, w, x, 33, 33, 2, 1e-5f));
    c.out(x, 66, kMath);
    return {};
  });
  cs.add("rms_norm_ex", "n=256 rows=2 residual and copy", [](Ctx& c) -> Result<void> {
    DevAddr x = c.rand(512), w = c.rand(256), res = c.rand(512), out = c.zeros(512 * 4),
            xq = c.zeros(512 + 2 * 8 * 4);
    // One call does three things: adds the residual into x, writes the normed rows and writes
    // their int8 copy.
    TRY(c.be.rms_norm_ex(x, 256, w, out, 256, 256, 2, 1e-6f, xq, res));
    // x itself is an output: the sum with the residual has to be stored back, since later layers
    // read it. It is a plain addition, hence the tight tolerance, while the norm and the copy get
    // looser ones.
    c.out(x, 512, kTight);
    c.out(out, 512, kMath);
    c.out_xq(xq, 256, 2, kCodes);
    return {};
  });
  cs.add("rms_norm_rows", "n=64 wr=2 rows=5", [](Ctx& c) -> Result<void> {
    // Two weight rows serve five input rows. As 5 is no multiple of 2, the weight rows are used
    // unequally often, and a kernel that assumes whole rounds goes wrong on the last row.
    DevAddr x = c.rand(5 * 64), w = c.rand(2 * 64), out = c.zeros(5 * 64 * 4);
    TRY(c.be.rms_norm_rows(x, w, out, 64, 2, 5, 1e-6f));
    c.out(out, 5 * 64, kMath);
    return {};
  });
  cs.add("l2_norm", "n=32 per=3 stride=128 slices=6", [](Ctx& c) -> Result<void> {
    // Six slices at three per row make two rows of 128. The slices cover 96 floats of a row; the
    // remaining 32 are compared as well and must come back unchanged.
    DevAddr x = c.rand(2 * 128);
    TRY(c.be.l2_norm(x, 32, 3, 128, 6, 1e-6f));
    c.out(x, 2 * 128, kMath);
    return {};
  });
  cs.add("argmax", "n=5000 rows=3 with ties", [](Ctx& c) -> Result<void> {
    // The draws lie in [-1, 1), so the planted values win: 2.0 at both 1234 and 4321 of the first
    // row, 3.0 at 17 of the second. The third row keeps its natural maximum.
    auto v = c.host_rand(3 * 5000);
    v[1234] = 2.0f;
    v[4321] = 2.0f;
    v[5000 + 17] = 3.0f;
    DevAddr x = c.floats(v), out = c.zeros(12);
    TRY(c.be.argmax(x, 5000, 3, out));
    // Indices are compared exactly, so for the tie in the first row both back ends must settle on
    // the same one of the two positions.
    c.out_exact(out, 12);
    return {};
  });
  cs.add("argmax", "rows=129 (refused)", [](Ctx& c) -> Result<void> {
    // The rows are just four values long, which leaves the row count as the reason for the
    // refusal.
    DevAddr x = c.rand(129 * 4), out = c.zeros(129 * 4);
    return c.be.argmax(x, 4, 129, out);
  });
  cs.add("norm_gate", "n=128 heads=3", [](Ctx& c) -> Result<void> {
    DevAddr o = c.rand(384), w = c.rand(128), z = c.rand(384, 3);
    TRY(c.be.norm_gate(o, w, z, 128, 3, 1e-6f));
    c.out(o, 384, kMath);
    return {};
  });
  cs.add("norm_gate_xq", "n=128 heads=2", [](Ctx& c) -> Result<void> {
    DevAddr o = c.rand(256), w = c.rand(128), z = c.rand(256, 3), xq = c.zeros(256 + 2 * 4 * 4);
    DevAddr got = TRY(c.be.norm_gate_xq(o, w, z, 128, 2, 1e-6f, xq));
    // The call returns the address of the copy it made. Another address means that xq was not
    // filled, and the comparison below would then look at the zeros it started with, so the case
    // stops here with a clear message.
    if (got != xq) return fail("norm_gate_xq: no copy written");
    c.out(o, 256, kMath);
    c.out_xq(xq, 128, 2, kCodes);
    return {};
  });
  cs.add("norm_gate_sigmoid_xq", "n=64 heads=2", [](Ctx& c) -> Result<void> {
    DevAddr o = c.rand(128), w = c.rand(64), z = c.rand(128, 3), xq = c.zeros(128 + 2 * 2 * 4);
    TRY(c.be.norm_gate_sigmoid_xq(o, w, z, 64, 2, 1e-6f, xq));
    c.out(o, 128, kMath);
    c.out_xq(xq, 64, 2, kCodes);
    return {};
  });
  cs.add("hadamard", "n=96 bs=32 rows=2 perm and gate", [](Ctx& c) -> Result<void> {
    std::vector<std::uint32_t> perm(96);
    // 37 and 96 share no factor, so this is a permutation of the row: 0, 37, 74, 15 and so on. It
    // crosses the borders of the 32-value blocks, so applying it before or after the transform
    // gives different results.
    for (std::uint32_t i = 0; i < 96; ++i) perm[i] = (i * 37) % 96;
    DevAddr x = c.rand(192), v = c.rand(192), s = c.floats(std::vector<float>(96, 1.0f)), p = c.words(perm),
            out = c.zeros(192 * 4);
    TRY(c.be.hadamard(x, v, s, p, out, 96, 32, 2));
    c.out(out, 192, kMath);
    return {};
  });
  cs.add("hadamard", "bs=8192 (refused)", [](Ctx& c) -> Result<void> {
    // The block size of 8192 is far beyond these buffers of 8 floats, so the check has to come
    // before the buffers are touched.
    DevAddr x = c.rand(8), s = c.rand(8), out = c.zeros(32);
    return c.be.hadamard(x, 0, s, 0, out, 8, 8192, 1);
  });
  cs.add("ssm_gates", "n=24 nv=8", [](Ctx& c) -> Result<void> {
    // 24 gate values over 8 heads are three tokens, while the per-head parameters exist once and
    // are shared by the tokens. The two gate buffers are rewritten in place and both are compared.
    DevAddr beta = c.rand(24, 3), g = c.rand(24, 3), dtb = c.rand(8), a = c.rand(8);
    TRY(c.be.ssm_gates(beta, g, dtb, a, 24, 8));
    c.out(beta, 24, kMath);
    c.out(g, 24, kMath);
    return {};
  });
}

// Rotary embeddings and the operations that fuse them with a norm and with storing keys and
// values. In the step buffers the first word of a pair is the position.
void rotary(Cases& cs) {
  cs.add("rope", "rows=6 per=2 n_rot=64 stride 80", [](Ctx& c) -> Result<void> {
    // Two rows share a position, so the six rows stand at 17, 18 and 19. The stride of 80 leaves
    // 16 floats after the 64 rotated ones, and the comparison requires them to be untouched.
    DevAddr x = c.rand(6 * 80), step = c.ints({17, 0});
    TRY(c.be.rope(x, 80, 6, 2, 64, step, 10000.0f));
    c.out(x, 6 * 80, kMath);
    return {};
  });
  cs.add("rope_range", "pairs 4..12", [](Ctx& c) -> Result<void> {
    // The rotation is limited to part of each head, but the whole 64 values of the four rows are
    // compared, so pairs outside the range have to keep their drawn values.
    DevAddr x = c.rand(4 * 64), step = c.ints({1000, 0});
    TRY(c.be.rope_range(x, 64, 4, 1, 32, step, 500000.0f, 4, 12));
    c.out(x, 4 * 64, kMath);
    return {};
  });
  cs.add("rope_sections", "n_rot=64 sections 8,8,8", [](Ctx& c) -> Result<void> {
    // The four positions 3, 5, 7 and 11 differ, so a pair rotated by the wrong one is visible. The
    // sections cover 3 * 8 = 24 of the 32 pairs of a 64-value head.
    DevAddr x = c.rand(2 * 64), s0 = c.ints({3, 0}), s1 = c.ints({5, 0}), s2 = c.ints({7, 0}), s3 = c.ints({11, 0});
    TRY(c.be.rope_sections(x, 64, 2, 1, 64, {s0, s1, s2, s3}, 10000.0f, {8, 8, 8}));
    c.out(x, 2 * 64, kMath);
    return {};
  });
  cs.add("ds_rope", "rows=4 nh=2 hd=64 ow=72 n_rot=16 inverse sink", [](Ctx& c) -> Result<void> {
    // The output rows are 72 floats wide for a head of 64. All 4 * 72 values are compared, so the
    // 8 floats beyond the head are part of the result to agree on.
    DevAddr x = c.rand(4 * 64), y = c.zeros(4 * 72 * 4), cs_ = c.rand(16);
    TRY(c.be.ds_rope(x, 64, y, 72, 4, 2, 64, 72, 16, cs_, true, 0.5f, 64));
    c.out(y, 4 * 72, kMath);
    return {};
  });
  cs.add("rms_norm_rope", "n=128 rows=4 per=2", [](Ctx& c) -> Result<void> {
    // Two rows per token: rows 0 and 1 are rotated for position 9, rows 2 and 3 for position 10.
    DevAddr x = c.rand(4 * 128), w = c.rand(128), out = c.zeros(4 * 128 * 4), step = c.ints({9, 0});
    TRY(c.be.rms_norm_rope(x, 128, w, out, 128, 4, 1e-6f, 2, 64, step, 10000.0f));
    c.out(out, 4 * 128, kMath);
    return {};
  });
  cs.add("rms_norm_rope", "head 48 n_rot 64 (refused)", [](Ctx& c) -> Result<void> {
    // A rotation over 64 dimensions does not fit a head of 48, so the fused form has to refuse it
    // instead of rotating into the next row.
    DevAddr x = c.rand(48), w = c.rand(48), out = c.zeros(48 * 4), step = c.ints({0, 0});
    return c.be.rms_norm_rope(x, 48, w, out, 48, 1, 1e-6f, 1, 64, step, 10000.0f);
  });
  // The cache modes are read while the case list is built and copied into the closures. Buffer
  // sizes and the decoding of the outputs both depend on them, so they have to be the modes in
  // force when the cases run.
  const KvMode km = kv_mode_k(), vm = kv_mode_v();
  cs.add("rms_norm_rope_kv", "hd=128 2 tokens x 2 heads at 5", [=](Ctx& c) -> Result<void> {
    // Four rows at two heads per token are two tokens, stored at positions 5 and 6.
    DevAddr x = c.rand(4 * 128), w = c.rand(128), out = c.zeros(4 * 128 * 4), v = c.rand(4 * 128),
            step = c.ints({5, 0});
    // Room for 8 positions of 2 heads, with the row size taken from the mode because it need not
    // be a multiple of the head width. Comparing all 16 rows shows a store at a wrong position, as
    // 12 of them should stay zero.
    DevAddr kc = c.zeros(8 * 2 * kv_row_bytes(km, 128)), vc = c.zeros(8 * 2 * kv_row_bytes(vm, 128));
    TRY(c.be.rms_norm_rope_kv(x, 128, w, out, 128, 4, 1e-6f, 2, 128, step, 10000.0f, v, kc, vc));
    c.out(out, 4 * 128, kMath);
    c.out_cache(kc, km, 128, 16, kCodes);
    c.out_cache(vc, vm, 128, 16, kCodes);
    return {};
  });
  cs.add("rms_norm_rope_qkv", "hd=128 q 4 heads kv 2 heads", [=](Ctx& c) -> Result<void> {
    // Four query rows and two key rows with four and two rows per token describe one token with
    // different head counts, each side with its own norm weights.
    DevAddr qx = c.rand(4 * 128), qw = c.rand(128), qo = c.zeros(4 * 128 * 4), x = c.rand(2 * 128), w = c.rand(128),
            out = c.zeros(2 * 128 * 4), v = c.rand(2 * 128), step = c.ints({3, 0});
    // The caches hold four positions and the token stands at 3, the last, so a position counted
    // from 1 would write past the end.
    DevAddr kc = c.zeros(4 * 2 * kv_row_bytes(km, 128)), vc = c.zeros(4 * 2 * kv_row_bytes(vm, 128));
    TRY(c.be.rms_norm_rope_qkv(qx, 128, qw, qo, 4, 4, x, w, out, 2, 2, 128, 1e-6f, 64, step, 10000.0f, v, kc, vc));
    c.out(qo, 4 * 128, kMath);
    c.out(out, 2 * 128, kMath);
    c.out_cache(kc, km, 128, 8, kCodes);
    return {};
  });
  cs.add("rms_norm_rope_batch", "hd=128 2 tokens own caches", [=](Ctx& c) -> Result<void> {
    // The steps are pairs, one per sequence: the first token is at position 2 of its cache, the
    // second at 6 of another.
    DevAddr qx = c.rand(2 * 2 * 128), qw = c.rand(128), qo = c.zeros(4 * 128 * 4), x = c.rand(2 * 128),
            w = c.rand(128), out = c.zeros(2 * 128 * 4), v = c.rand(2 * 128), step = c.ints({2, 0, 6, 0});
    DevAddr k0 = c.zeros(8 * kv_row_bytes(km, 128)), v0 = c.zeros(8 * kv_row_bytes(vm, 128)),
            k1 = c.zeros(8 * kv_row_bytes(km, 128)), v1 = c.zeros(8 * kv_row_bytes(vm, 128));
    // Key and value addresses alternate per sequence, so the entries for sequence s are at 2s and
    // 2s + 1.
    DevAddr kvt = c.table({k0, v0, k1, v1});
    TRY(c.be.rms_norm_rope_batch(qx, 128, qw, qo, 2, x, w, out, 1, 128, 1e-6f, 64, step, 10000.0f, v, kvt, 2));
    c.out(qo, 4 * 128, kMath);
    c.out(out, 2 * 128, kMath);
    // The first sequence's keys and the second one's values are compared, which touches both
    // sequences and both kinds of table entry; a mix-up of the order would put rows into the wrong
    // one.
    c.out_cache(k0, km, 128, 8, kCodes);
    c.out_cache(v1, vm, 128, 8, kCodes);
    return {};
  });
  cs.add("kv_store", "hd=128 3 tokens x 2 heads at 4", [=](Ctx& c) -> Result<void> {
    // Three tokens of two heads go to positions 4, 5 and 6 of 8, so there is unused room on both
    // sides of the stored rows.
    DevAddr k = c.rand(6 * 128), v = c.rand(6 * 128), step = c.ints({4, 0});
    DevAddr kc = c.zeros(8 * 2 * kv_row_bytes(km, 128)), vc = c.zeros(8 * 2 * kv_row_bytes(vm, 128));
    TRY(c.be.kv_store(k, v, kc, vc, 256, 3, step, 128));
    // The stored rows derive straight from uploaded floats, without a norm or rotation before
    // them, so the two encoders are required to produce the same bytes.
    c.out_exact(kc, 16 * kv_row_bytes(km, 128));
    c.out_exact(vc, 16 * kv_row_bytes(vm, 128));
    return {};
  });
  cs.add("kv_store", "hd=128 a zero head and a constant head", [=](Ctx& c) -> Result<void> {
    // Degenerate heads: the first key head is all 0, the second is -0.25 throughout, and both
    // value heads are 0.5. A mode that derives a scale or range from the row meets a zero extent
    // here and has to handle it the same way on both sides.
    std::vector<float> k(256, 0.0f), v(256, 0.5f);
    for (std::uint64_t i = 128; i < 256; ++i) k[i] = -0.25f;
    DevAddr kd = c.floats(k), vd = c.floats(v), step = c.ints({1, 0});
    // Four rows are two positions of two heads, and the store at position 1 fills the second.
    DevAddr kc = c.zeros(4 * kv_row_bytes(km, 128)), vc = c.zeros(4 * kv_row_bytes(vm, 128));
    TRY(c.be.kv_store(kd, vd, kc, vc, 256, 1, step, 128));
    c.out_exact(kc, 4 * kv_row_bytes(km, 128));
    c.out_exact(vc, 4 * kv_row_bytes(vm, 128));
    return {};
  });
  cs.add("kv_store", "hd=96", [=](Ctx& c) -> Result<void> {
    DevAddr k = c.rand(96), v = c.rand(96), step = c.ints({0, 0});
    // The caches are sized for 128-value rows although the head has 96, which leaves room whatever
    // the mode does with the odd width.
    DevAddr kc = c.zeros(2 * kv_row_bytes(km, 128)), vc = c.zeros(2 * kv_row_bytes(vm, 128));
    TRY(c.be.kv_store(k, v, kc, vc, 96, 1, step, 96));
    // In f16 the 96 values take 192 bytes and can be compared. In the other modes no output is
    // registered, and the result of the call is what remains to compare.
    if (km == KvMode::F16 && vm == KvMode::F16) c.out_exact(kc, 192);
    return {};
  });
  cs.add("vit_rope", "6 tokens m=2 mx=3 nh=2 hd=32", [](Ctx& c) -> Result<void> {
    DevAddr x = c.rand(6 * 2 * 32);
    TRY(c.be.vit_rope(x, 6, 2, 32, 2, 3, 10000.0f));
    c.out(x, 6 * 2 * 32, kMath);
    return {};
  });
}

// Softmax attention in its decode, prefill, key-list and vision forms. The caches are filled with
// random rows directly in the current modes, so these cases do not depend on the storing
// operations.
void attention(Cases& cs) {
  const KvMode km = kv_mode_k(), vm = kv_mode_v();
  // Two query heads share each K/V head, so a cache of 20 positions has 40 rows.
  const std::uint64_t nh = 4, nkv = 2, hd = 128, ctx = 20;
  for (std::int32_t win : {0, 5}) {
    cs.add("attn_decode_ex", fmt::format("hd=128 2 tokens gate sink win={}", win), [=](Ctx& c) -> Result<void> {
      // The gate input is two rows of hd per query head, twice the size of the query. The two
      // tokens stand at positions 11 and 12, inside the 20 that the cache holds.
      DevAddr q = c.rand(2 * nh * hd), qg = c.rand(2 * nh * 2 * hd), out = c.zeros(2 * nh * hd * 4),
              step = c.ints({11, 1, 12, 1}), sink = c.rand(nh);
      DevAddr kc = c.cache(km, hd, ctx * nkv), vc = c.cache(vm, hd, ctx * nkv);
      // The 2048 is gq_min, the position count from which heads are served in groups. At positions
      // 11 and 12 it is out of reach, so this case stays with the per-head form; the grouped one
      // is covered further down.
      TRY(c.be.attn_decode_ex(q, kc, vc, qg, out, 0, step, nh, nkv, hd, 0.088f, 2048, 2, sink, win));
      c.out(out, 2 * nh * hd, kAttn);
      return {};
    });
  }
  cs.add("attn_decode", "hd=64 at position 0", [=](Ctx& c) -> Result<void> {
    const std::uint64_t h64 = 64;
    // The turbo modes are given heads of 128, so the width is raised for them even though the
    // shape text still says 64.
    const bool turbo = kv_mode_is_turbo(km) || kv_mode_is_turbo(vm);
    const std::uint64_t hdx = turbo ? 128 : h64;
    // At position 0 there is one visible key, and a softmax over one key gives it the weight 1.
    // The output is then that key's value row, which makes an error in the value path easy to
    // recognise.
    DevAddr q = c.rand(nh * hdx), out = c.zeros(nh * hdx * 4), step = c.ints({0, 1});
    DevAddr kc = c.cache(km, hdx, 2 * nkv), vc = c.cache(vm, hdx, 2 * nkv);
    TRY(c.be.attn_decode(q, kc, vc, 0, out, 0, step, nh, nkv, hdx, 0.125f, 1));
    c.out(out, nh * hdx, kAttn);
    return {};
  });
  cs.add("attn_decode_xq", "hd=128 key list and copy", [=](Ctx& c) -> Result<void> {
    // The key list begins with its count: 5, then the keys 0, 3, 4, 9 and 15, then zeros that fill
    // the list up to 8 words. Reading the padding would give key 0 extra weight.
    DevAddr q = c.rand(nh * hd), out = c.zeros(nh * hd * 4), step = c.ints({15, 1}),
            sel = c.ints({5, 0, 3, 4, 9, 15, 0, 0}), xq = c.zeros(nh * hd + nh * hd / 32 * 4);
    DevAddr kc = c.cache(km, hd, ctx * nkv), vc = c.cache(vm, hd, ctx * nkv);
    TRY(c.be.attn_decode_xq(q, kc, vc, 0, out, 0, step, nh, nkv, hd, 0.088f, 2048, 1, xq, sel, 8, 0, 0));
    c.out(out, nh * hd, kAttn);
    return {};
  });
  cs.add("attn_decode_kvt", "hd=128 two sequences", [=](Ctx& c) -> Result<void> {
    // The sequences are at positions 4 and 9 of caches with 10 positions, so the second one reads
    // its cache to the very end.
    DevAddr q = c.rand(2 * nh * hd), out = c.zeros(2 * nh * hd * 4), step = c.ints({4, 1, 9, 1});
    DevAddr k0 = c.cache(km, hd, 10 * nkv), v0 = c.cache(vm, hd, 10 * nkv), k1 = c.cache(km, hd, 10 * nkv),
            v1 = c.cache(vm, hd, 10 * nkv);
    // Caches are reached through this table instead of direct arguments, in the order keys then
    // values for one sequence after the other.
    DevAddr kvt = c.table({k0, v0, k1, v1});
    TRY(c.be.attn_decode_kvt(q, 0, out, 0, step, nh, nkv, hd, 0.088f, 2, 0, 0, kvt, 2));
    c.out(out, 2 * nh * hd, kAttn);
    return {};
  });
  // Eight query heads over one K/V head: one workgroup serves the eight
  // (grouped from gq_min positions on); with gq_min 10 the first token is
  // served per head and the second grouped in the same call.
  for (std::int32_t gq : {0, 10}) {
    cs.add("attn_decode_ex", fmt::format("hd=128 8 heads over 1, 2 tokens gq_min={}", gq), [=](Ctx& c) -> Result<void> {
      const std::uint64_t h8 = 8, ctx8 = 40;
      DevAddr q = c.rand(2 * h8 * hd), out = c.zeros(2 * h8 * hd * 4), step = c.ints({5, 1, 37, 1}),
              sink = c.rand(h8);
      DevAddr kc = c.cache(km, hd, ctx8), vc = c.cache(vm, hd, ctx8);
      TRY(c.be.attn_decode_ex(q, kc, vc, 0, out, 0, step, h8, 1, hd, 0.088f, gq, 2, sink, 0));
      c.out(out, 2 * h8 * hd, kAttn);
      return {};
    });
  }
  cs.add("attn_decode_ex", "hd=96 (refused)", [=](Ctx& c) -> Result<void> {
    // q is passed for the caches too. That is sufficient because the head width of 96 has to be
    // refused before any of them is read.
    DevAddr q = c.rand(96), out = c.zeros(96 * 4), step = c.ints({0, 1});
    return c.be.attn_decode_ex(q, q, q, 0, out, 0, step, 1, 1, 96, 1.0f, 2048, 1, 0, 0);
  });
  const bool f16 = km == KvMode::F16 && vm == KvMode::F16;
  for (std::uint64_t h : {64u, 128u}) {
    // Heads of 64 are tried when both caches are f16; with another mode on either side the
    // 128-wide case is the one that remains.
    if (!f16 && h != 128) continue;
    cs.add("attn_prefill_ex", fmt::format("hd={} 5 rows at 3, sink, window 4", h), [=](Ctx& c) -> Result<void> {
      // Five rows from position 3 end at position 7, the last of the 8 in the cache. Later rows of
      // the batch see keys of earlier ones, so the causal limit moves with the row.
      DevAddr q = c.rand(5 * nh * h), out = c.zeros(5 * nh * h * 4), step = c.ints({3, 1}), sink = c.rand(nh);
      DevAddr kc = c.cache(km, h, 8 * nkv), vc = c.cache(vm, h, 8 * nkv);
      TRY(c.be.attn_prefill_ex(q, kc, vc, 0, out, step, 5, nh, nkv, h, 0.1f, 0, 0, sink, 4));
      c.out(out, 5 * nh * h, kAttn);
      return {};
    });
  }
  cs.add("attn_prefill", "hd=128 block mask", [=](Ctx& c) -> Result<void> {
    // One mask word per row, where a set bit leaves a block visible: 0b101 hides block 1 from the
    // first row, 0b111 hides none of the three, and 0b1 leaves the last row block 0 alone.
    DevAddr q = c.rand(3 * nh * hd), qg = c.rand(3 * nh * 2 * hd), out = c.zeros(3 * nh * hd * 4),
            step = c.ints({9, 1}), mask = c.words({0b101u, 0b111u, 0b1u});
    DevAddr kc = c.cache(km, hd, 12 * nkv), vc = c.cache(vm, hd, 12 * nkv);
    TRY(c.be.attn_prefill(q, kc, vc, qg, out, step, 3, nh, nkv, hd, 0.1f, mask, 1));
    c.out(out, 3 * nh * hd, kAttn);
    return {};
  });
  // Three query heads over each of two K/V heads (a tile of uneven head
  // groups), 256 dimensions (the queries staged in two parts), rows that
  // span two key tiles, with a mask of two words a row, the gate, the sink
  // logits and a window.
  cs.add("attn_prefill_ex", "hd=256 6 heads over 2, 7 rows at 40, mask, gate, sink, window 30",
         [=](Ctx& c) -> Result<void> {
           const std::uint64_t h6 = 6, h2 = 2, d = 256, rows = 7;
           std::vector<std::uint32_t> mask;
           // The base word has bit 3 clear, and the exclusive or flips bit r + 3. Row 0 sets bit 3
           // again and gets 0xffffffff, row 1 gets 0xffffffe7 and row 2 0xffffffd7, so the rows
           // see different sets. The second word keeps its low 16 bits set.
           for (std::uint32_t r = 0; r < rows; ++r) mask.insert(mask.end(), {0xfffffff7u ^ (1u << (r + 3)), 0xffffu});
           DevAddr q = c.rand(rows * h6 * d), qg = c.rand(rows * h6 * 2 * d), out = c.zeros(rows * h6 * d * 4),
                   step = c.ints({40, 1}), sink = c.rand(h6), qm = c.words(mask);
           DevAddr kc = c.cache(km, d, 48 * h2), vc = c.cache(vm, d, 48 * h2);
           TRY(c.be.attn_prefill_ex(q, kc, vc, qg, out, step, rows, h6, 2, d, 0.06f, qm, 2, sink, 30));
           c.out(out, rows * h6 * d, kAttn);
           return {};
         });
  // Rows over two workgroups of 64 and keys over several tiles of 32, at
  // each head width, with a mask of two words a row (one key in four of each
  // hidden), the gate, the sink logits and a window that cuts the first keys
  // of the later rows.
  for (std::uint64_t d : {64u, 128u, 256u}) {
    if (!f16 && d != 128) continue;
    cs.add("attn_prefill_ex", fmt::format("hd={} 4 heads over 2, 70 rows at 100, mask, gate, sink, window 120", d),
           [=](Ctx& c) -> Result<void> {
             // 100 positions before the batch and 70 in it make 170, which is exactly the size of
             // the caches, so the last row reads up to their final entry.
             const std::uint64_t h4 = 4, h2 = 2, rows = 70, at = 100;
             std::vector<std::uint32_t> mask;
             // The first word hides two blocks and the second one. Row 0 clears bits 0 and 5, row
             // 3 clears bits 21 and 14; the two in the first word cannot coincide, since 7r and 3r
             // + 5 differ by an odd number. Masks thus change from row to row within a workgroup.
             for (std::uint32_t r = 0; r < rows; ++r)
               mask.insert(mask.end(), {~(1u << (r * 7 % 32)) & ~(1u << ((r * 3 + 5) % 32)), ~(1u << (r % 32))});
             DevAddr q = c.rand(rows * h4 * d), qg = c.rand(rows * h4 * 2 * d), out = c.zeros(rows * h4 * d * 4),
                     step = c.ints({static_cast<std::int32_t>(at), 1}), sink = c.rand(h4), qm = c.words(mask);
             DevAddr kc = c.cache(km, d, (at + rows) * h2), vc = c.cache(vm, d, (at + rows) * h2);
             TRY(c.be.attn_prefill_ex(q, kc, vc, qg, out, step, rows, h4, h2, d, 0.07f, qm, 2, sink, 120));
             c.out(out, rows * h4 * d, kAttn);
             return {};
           });
  }
  cs.add("attn_prefill_ex", "hd=96 (refused)", [=](Ctx& c) -> Result<void> {
    DevAddr q = c.rand(96), out = c.zeros(96 * 4), step = c.ints({0, 1});
    return c.be.attn_prefill_ex(q, q, q, 0, out, step, 1, 1, 1, 96, 1.0f, 0, 0, 0, 0);
  });
  cs.add("attn_sel", "hd=64 nh=4 nkv=1 lists", [](Ctx& c) -> Result<void> {
    // Keys and values are given as plain f16 rows, whatever the cache modes are.
    DevAddr q = c.rand(2 * 4 * 64), kc = c.halves(10 * 64), vc = c.halves(10 * 64), out = c.zeros(2 * 4 * 64 * 4);
    // Each token has a list of four entries and a count. The first uses keys 3, 7 and 1, and its
    // trailing 0 is padding; the second uses 9, 2, 4 and 0, where the 0 is a real key.
    DevAddr idx = c.ints({3, 7, 1, 0, 9, 2, 4, 0}), cnt = c.ints({3, 4});
    TRY(c.be.attn_sel(q, kc, vc, idx, cnt, out, 2, 4, 1, 64, 4, 0.125f));
    c.out(out, 2 * 4 * 64, kAttn);
    return {};
  });
  // Eight query heads over each of two K/V heads, 256 dimensions, lists
  // longer than one tile of 32 keys, one of them empty (zeros out).
  cs.add("attn_sel", "hd=256 nh=16 nkv=2, 40 and 0 and 33 keys", [](Ctx& c) -> Result<void> {
    const std::uint64_t nt = 3, nh = 16, nkv = 2, d = 256, cells = 50, ns = 48;
    std::vector<std::int32_t> idx(nt * ns, 0);
    // Steps of 7 modulo 50 do not repeat within 48 entries, so a list has no duplicate key. Token
    // 0 starts 0, 7, 14 and token 1 starts 3, 10, 17.
    for (std::uint64_t t = 0; t < nt; ++t)
      for (std::uint64_t j = 0; j < ns; ++j) idx[t * ns + j] = static_cast<std::int32_t>((j * 7 + t * 3) % cells);
    // 40 keys are a tile of 32 and 8 more, 33 are a tile and a single key. The lists are filled
    // beyond the counts with valid cells, so a kernel that ignores a count gives a wrong sum
    // instead of a fault.
    DevAddr q = c.rand(nt * nh * d), kc = c.halves(cells * nkv * d), vc = c.halves(cells * nkv * d),
            out = c.zeros(nt * nh * d * 4), ids = c.ints(idx), cnt = c.ints({40, 0, 33});
    TRY(c.be.attn_sel(q, kc, vc, ids, cnt, out, nt, nh, nkv, d, static_cast<std::int32_t>(ns), 0.0625f));
    c.out(out, nt * nh * d, kAttn);
    return {};
  });
  cs.add("attn_sel", "nh=40 nkv=1 (refused)", [](Ctx& c) -> Result<void> {
    // One small buffer stands in for all arguments, since 40 query heads over a single K/V head
    // must be refused from the counts alone.
    DevAddr q = c.rand(64);
    return c.be.attn_sel(q, q, q, q, q, q, 1, 40, 1, 64, 1, 1.0f);
  });
  cs.add("idx_score", "nt=3 nk=40 nh=8", [](Ctx& c) -> Result<void> {
    DevAddr q = c.rand(3 * 8 * 128), w = c.rand(3 * 8), k = c.rand(40 * 128), out = c.zeros(3 * 40 * 4);
    TRY(c.be.idx_score(q, w, k, out, 3, 40, 8, 128));
    c.out(out, 3 * 40, kMath);
    return {};
  });
  cs.add("mla_attn", "t=2 nh=32 hd=96 vd=64 selected keys", [](Ctx& c) -> Result<void> {
    // A single cache is passed, with rows of 96, while the output rows are 64 wide per head; the
    // two widths must not be confused when stepping through the rows or the output.
    DevAddr q = c.rand(2 * 32 * 96), kc = c.halves(12 * 96), out = c.zeros(2 * 32 * 64 * 4);
    // The second token has a count of 3, so it attends to 7, 2 and 8, and the final 1 must be
    // ignored.
    DevAddr idx = c.words({3, 11, 0, 5, 7, 2, 8, 1}), cnt = c.ints({4, 3});
    TRY(c.be.mla_attn(q, kc, idx, cnt, out, 2, 32, 96, 64, 4, 4, 0, 0, 0.3f));
    c.out(out, 2 * 32 * 64, kAttn);
    return {};
  });
  cs.add("mla_attn", "t=1 nh=4 hd=64 vd=64 all keys", [](Ctx& c) -> Result<void> {
    // Without a key list the count of 9 covers the whole cache. The scale is 1.0 here, so the
    // queries are drawn small to keep the softmax spread over the keys instead of settling on one.
    DevAddr q = c.rand(4 * 64, 0.2f), kc = c.halves(9 * 64), out = c.zeros(4 * 64 * 4), cnt = c.ints({9});
    TRY(c.be.mla_attn(q, kc, 0, cnt, out, 1, 4, 64, 64, 0, 9, 0, 0, 1.0f));
    c.out(out, 4 * 64, kAttn);
    return {};
  });
  cs.add("mla_attn", "vd=96 (refused)", [](Ctx& c) -> Result<void> {
    DevAddr q = c.rand(16 * 576), cnt = c.ints({1});
    return c.be.mla_attn(q, q, 0, cnt, q, 1, 16, 576, 96, 0, 1, 0, 0, 1.0f);
  });
  cs.add("vit_norm", "rows=3 n=100", [](Ctx& c) -> Result<void> {
    DevAddr x = c.rand(300), out = c.zeros(1200), w = c.rand(100), b = c.rand(100);
    TRY(c.be.vit_norm(x, out, w, b, 3, 100, 1e-6f));
    c.out(out, 300, kMath);
    return {};
  });
  // Runs the five activation codes 0 to 4 on the same shape. The stride of 80 exceeds the 70
  // columns, and the 10 floats after a row are compared too, so neither bias nor activation may
  // reach them.
  for (int act = 0; act <= 4; ++act) {
    cs.add("vit_bias", fmt::format("rows=2 cols=70 stride 80 act {}", act), [=](Ctx& c) -> Result<void> {
      DevAddr y = c.rand(160, 3), bias = c.rand(70);
      TRY(c.be.vit_bias(y, 80, bias, 2, 70, act));
      c.out(y, 160, kMath);
      return {};
    });
  }
  // Rows over several workgroups and key tiles with a part-filled last one;
  // a head width that is no multiple of four; a refused width.
  for (const auto [n, nh, hd] : {std::array<std::uint64_t, 3>{70, 3, 13}, std::array<std::uint64_t, 3>{33, 2, 80}}) {
    // The shape text and the closure both take their sizes from the loop entry: 70 rows with heads
    // of 13, which leave one dimension after three groups of four, and 33 rows with heads of 80.
    cs.add("vit_attn", fmt::format("n={} nh={} hd={}", n, nh, hd), [=](Ctx& c) -> Result<void> {
      DevAddr q = c.rand(n * nh * hd), k = c.rand(n * nh * hd), v = c.rand(n * nh * hd),
              out = c.zeros(n * nh * hd * 4);
      TRY(c.be.vit_attn(q, k, v, out, n, nh, hd, 0.3f));
      c.out(out, n * nh * hd, kAttn);
      return {};
    });
  }
  cs.add("vit_attn", "hd=200 (refused)", [](Ctx& c) -> Result<void> {
    // A width of 200 is refused, whereas the accepted cases here go up to 80, so the buffer can
    // serve for every argument.
    DevAddr q = c.rand(200);
    return c.be.vit_attn(q, q, q, q, 1, 1, 200, 1.0f);
  });
  // Rows over three workgroups of 64; widths a multiple of 8 that are not
  // whole steps of 32 dimensions.
  for (const auto& [n, nh, hd] : {std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{130, 2, 72}, {65, 1, 8}}) {
    // 130 rows fill two workgroups and put 2 into a third; 65 rows put a single one into a second.
    // A head of 72 is two steps of 32 with 8 left over, and a head of 8 never fills one step.
    cs.add("vit_attn", fmt::format("n={} nh={} hd={} several row tiles", n, nh, hd), [=](Ctx& c) -> Result<void> {
      DevAddr q = c.rand(n * nh * hd), k = c.rand(n * nh * hd), v = c.rand(n * nh * hd), out = c.zeros(n * nh * hd * 4);
      TRY(c.be.vit_attn(q, k, v, out, n, nh, hd, 0.2f));
      c.out(out, n * nh * hd, kAttn);
      return {};
    });
  }
  cs.add("vit_attn", "n=40 nh=2 hd=64", [](Ctx& c) -> Result<void> {
    DevAddr q = c.rand(40 * 2 * 64), k = c.rand(40 * 2 * 64), v = c.rand(40 * 2 * 64), out = c.zeros(40 * 2 * 64 * 4);
    TRY(c.be.vit_attn(q, k, v, out, 40, 2, 64, 0.125f));
    c.out(out, 40 * 2 * 64, kAttn);
    return {};
  });
}

// Operations that carry state from token to token: causal convolutions, the delta-net recurrence
// and the stream mixing. Their cases compare the state as well as the output, since a wrong state
// would do its damage one step later.
void recurrent(Cases& cs) {
  cs.add("conv_silu", "ch=256 kw=4 two normed blocks", [](Ctx& c) -> Result<void> {
    // A kernel of width 4 needs the three previous inputs of each channel, hence a state of 3 *
    // 256. The last two size arguments before eps are that width and the number of leading blocks
    // to be normed.
    DevAddr qkv = c.rand(256), state = c.rand(3 * 256), w = c.rand(256 * 4), y = c.zeros(256 * 4);
    TRY(c.be.conv_silu(qkv, state, w, y, 256, 4, 2, 1e-6f));
    c.out(y, 256, kMath);
    // The state is shifted and the new input appended without arithmetic, so no error is allowed.
    c.out(state, 3 * 256, 0);
    return {};
  });
  cs.add("conv_silu_multi", "2 sequences ch=64 kw=4", [](Ctx& c) -> Result<void> {
    DevAddr qkv = c.rand(2 * 64), s0 = c.rand(3 * 64), s1 = c.rand(3 * 64), w = c.rand(64 * 4),
            y = c.zeros(2 * 64 * 4);
    // The state addresses are passed as a host array, one per sequence, while inputs and outputs
    // of both sequences lie in one buffer each.
    const DevAddr states[2] = {s0, s1};
    TRY(c.be.conv_silu_multi(qkv, 0, states, w, y, 64, 4, 1e-6f));
    c.out(y, 2 * 64, kMath);
    // The second sequence's state is the telling one: it is wrong if the kernel uses the first
    // address for both.
    c.out(s1, 3 * 64, 0);
    return {};
  });
  cs.add("conv_state", "ch=64 kw=4 T=5 snapshots", [](Ctx& c) -> Result<void> {
    // Five tokens with four snapshots of 3 * 64 floats: one snapshot fewer than tokens, as the
    // state after the last token is available in the state buffer. Five tokens also exceed the
    // history of three, so the initial state is fully pushed out.
    DevAddr qkv = c.rand(5 * 64), state = c.rand(3 * 64), w = c.rand(64 * 4), y = c.zeros(5 * 64 * 4),
            snap = c.zeros(4 * 3 * 64 * 4);
    TRY(c.be.conv_state(qkv, state, w, y, 64, 4, 5, snap, 4));
    c.out(y, 5 * 64, kMath);
    c.out(state, 3 * 64, 0);
    c.out(snap, 4 * 3 * 64, 0);
    return {};
  });
  // Channels of one token: queries and keys take 2 * 2 * 64 = 256 and the values 4 * 32 = 128, so
  // ych is 384.
  const int nk = 2, nv = 4, dk = 64, dv = 32, ych = 2 * nk * dk + nv * dv;
  // The flag selects between two layouts of the same channels, so both runs have equal sizes and a
  // kernel that ignores it fails one of them.
  for (bool ilv : {false, true}) {
    cs.add("deltanet_seq", fmt::format("dk=64 dv=32 T=3 gates ilv={}", ilv), [=](Ctx& c) -> Result<void> {
      // The inputs and the state are drawn small because the state is fed back over three tokens,
      // and large values would magnify rounding differences beyond kMath.
      DevAddr y = c.rand(3 * ych, 0.3f), s = c.rand(nv * dv * dk, 0.1f), beta = c.rand(3 * nv, 2),
              g = c.rand(3 * nv, 2), dtb = c.rand(nv), ga = c.rand(nv), o = c.zeros(3 * nv * dv * 4),
              snap = c.zeros(2 * nv * dv * dk * 4);
      TRY(c.be.deltanet_seq(y, s, beta, g, dtb, ga, o, nk, nv, ilv, dk, dv, 0.125f, 3, ych, snap, 2));
      c.out(o, 3 * nv * dv, kMath);
      c.out(s, nv * dv * dk, kMath);
      // Two snapshots for three tokens are compared besides the final state, which shows at which
      // token a divergence begins.
      c.out(snap, 2 * nv * dv * dk, kMath);
      return {};
    });
  }
  cs.add("deltanet", "one step", [=](Ctx& c) -> Result<void> {
    // The two gate parameter buffers are absent (0), so beta and g are given in the form the
    // recurrence uses directly, and one token needs no snapshots.
    DevAddr y = c.rand(ych, 0.3f), s = c.rand(nv * dv * dk, 0.1f), beta = c.rand(nv), g = c.rand(nv, 0.2f),
            o = c.zeros(nv * dv * 4);
    TRY(c.be.deltanet(y, s, beta, g, 0, 0, o, nk, nv, true, dk, dv, 0.125f, 1, ych, 0, 0));
    c.out(o, nv * dv, kMath);
    c.out(s, nv * dv * dk, kMath);
    return {};
  });
  cs.add("deltanet_seq_multi", "2 sequences", [=](Ctx& c) -> Result<void> {
    DevAddr y = c.rand(2 * ych, 0.3f), s0 = c.rand(nv * dv * dk, 0.1f), s1 = c.rand(nv * dv * dk, 0.1f),
            beta = c.rand(2 * nv), g = c.rand(2 * nv, 0.2f), o = c.zeros(2 * nv * dv * 4);
    // Each sequence has its own state buffer and takes one token from y, so the kernel must step
    // through y by ych and switch the state address together.
    const DevAddr states[2] = {s0, s1};
    TRY(c.be.deltanet_seq_multi(y, 0, states, beta, g, o, nk, nv, true, dk, dv, 0.125f, ych));
    c.out(o, 2 * nv * dv, kMath);
    c.out(s1, nv * dv * dk, kMath);
    return {};
  });
  cs.add("deltanet_seq", "dk=48 (refused)", [](Ctx& c) -> Result<void> {
    DevAddr y = c.rand(16);
    return c.be.deltanet_seq(y, y, y, y, 0, 0, y, 1, 1, false, 48, 32, 1.0f, 1, 16, 0, 0);
  });
  cs.add("dflash2_conv", "H=64 gs=16 K=3 T=4 part 1", [](Ctx& c) -> Result<void> {
    // The dynamic kernel has 4 tokens * 2 parts * 3 taps * 4 groups values, the groups being 64 /
    // 16; the base kernel has 2 parts * 3 taps * 64. Part 1 is used so that the offset to the
    // second part is not zero.
    DevAddr x = c.rand(4 * 64), dyn = c.rand(4 * 2 * 3 * 4), base = c.rand(2 * 3 * 64), out = c.zeros(4 * 64 * 4);
    TRY(c.be.dflash2_conv(x, dyn, base, out, 64, 16, 3, 4, 1));
    c.out(out, 4 * 64, kMath);
    return {};
  });
  cs.add("ple_gate", "n=32 streams=2 tokens=3", [](Ctx& c) -> Result<void> {
    // Keys, queries and results have a row per token and stream, 6 in all, while the value has one
    // row per token that both streams share.
    DevAddr key = c.rand(6 * 32), query = c.rand(6 * 32), value = c.rand(3 * 32), gated = c.zeros(6 * 32 * 4);
    TRY(c.be.ple_gate(key, query, value, gated, 32, 2, 3));
    c.out(gated, 6 * 32, kMath);
    return {};
  });
  cs.add("ple_conv", "d=40 nt=3 at 10", [](Ctx& c) -> Result<void> {
    // The ring holds 16 rows, and three tokens from position 10 take the rows 10 to 12, so the
    // case does not wrap.
    DevAddr r = c.rand(3 * 40), gated = c.rand(3 * 40), norm = c.rand(3 * 40), kw = c.rand(40 * 4),
            ring = c.rand(16 * 40), step = c.ints({10, 0});
    TRY(c.be.ple_conv(r, gated, norm, kw, ring, step, 40, 3));
    c.out(r, 3 * 40, kMath);
    // The ring receives copies of its inputs, so it must match without error, including the 13
    // rows that this call does not write.
    c.out(ring, 16 * 40, 0);
    return {};
  });
  cs.add("hc_mix", "plain 3 streams n=50 tokens=2", [](Ctx& c) -> Result<void> {
    DevAddr xn = c.rand(2 * 3 * 50), g = c.rand(2 * 3 * 50), out = c.zeros(2 * 50 * 4);
    TRY(c.be.hc_mix(xn, g, out, 50, 3, 2));
    c.out(out, 100, kMath);
    return {};
  });
  cs.add("hc_mix", "mixed form 4 streams", [](Ctx& c) -> Result<void> {
    const std::uint32_t od = 24;
    DevAddr xn = c.rand(2 * 4 * 50), g = c.rand(32 + 2 * od), out = c.zeros(2 * 50 * 4);
    // The count argument is packed: 4 streams in the low bits, 0x100 for the mixed form and od in
    // the bits from 16 up. The shift binds before the or, so 24 gives 0x180104.
    TRY(c.be.hc_mix(xn, g, out, 50, 0x100 | 4 | od << 16, 2));
    c.out(out, 100, kMath);
    return {};
  });
  cs.add("hc_write", "plain 3 streams clear", [](Ctx& c) -> Result<void> {
    DevAddr r = c.rand(2 * 3 * 50), out = c.rand(2 * 50), inj = c.rand(2 * 3);
    TRY(c.be.hc_write(r, out, inj, 50, 3, 2, true));
    c.out(r, 300, kMath);
    // The last argument asks for out to be cleared after use, so both sides should be all zero.
    // The normalised error has no reference to divide by then and falls back to the largest
    // difference, for which 0 is the right tolerance.
    c.out(out, 100, 0);
    return {};
  });
  // The mixed form without an extra flag and with either of two, in separate cases so that a
  // failure names the flag.
  for (std::uint32_t mode : {0u, 0x200u, 0x400u}) {
    cs.add("hc_write", fmt::format("mixed form 4 streams flags {:#x}", mode), [=](Ctx& c) -> Result<void> {
      const std::uint32_t od = 24;
      DevAddr r = c.rand(2 * 4 * 50), out = c.rand(2 * 50), inj = c.rand(32 + 2 * od);
      TRY(c.be.hc_write(r, out, inj, 50, 0x100 | mode | 4 | od << 16, 2, false));
      c.out(r, 400, kMath);
      // Clearing is off here, so out is compared as a buffer that the mixed form may leave alone
      // or rewrite.
      c.out(out, 100, kMath);
      return {};
    });
  }
}

// Expert selection, the mailbox exchange with the CPU and the summing of expert outputs. The
// mailbox layouts used here are word offsets into pinned memory, and the cases that read answers
// write them in advance, so no second thread is needed.
void routing(Cases& cs) {
  for (bool sig : {false, true}) {
    cs.add("router_topk", fmt::format("n=60 k=6 tokens=3 sigmoid={}", sig), [=](Ctx& c) -> Result<void> {
      // Three tokens with six picks each give 18 ids and 18 weights.
      DevAddr p = c.rand(3 * 60, 4), ids = c.zeros(18 * 4), wts = c.zeros(18 * 4);
      TRY(c.be.router_topk(p, 60, 6, 1.5f, ids, wts, 3, sig));
      // Exact ids fix the order of the picks as well as the set, because the weights are stored in
      // the same order and later steps pair them by index.
      c.out_exact(ids, 18 * 4);
      c.out(wts, 18, kMath);
      return {};
    });
  }
  cs.add("router_topk", "ties", [](Ctx& c) -> Result<void> {
    // The value 3 occurs at indices 1, 2, 4 and 5, four candidates for three places, so the result
    // depends purely on the rule for ties.
    DevAddr p = c.floats({1, 3, 3, 0, 3, 3}), ids = c.zeros(12), wts = c.zeros(12);
    TRY(c.be.router_topk(p, 6, 3, 0.0f, ids, wts, 1, false));
    c.out_exact(ids, 12);
    return {};
  });
  cs.add("router_topk", "n=513 (refused)", [](Ctx& c) -> Result<void> {
    DevAddr p = c.rand(513);
    return c.be.router_topk(p, 513, 2, 0, p, p, 1, false);
  });
  for (bool miss : {false, true}) {
    cs.add("moe_route", fmt::format("n=16 k=4 T=2 mailbox, {}", miss ? "a miss" : "all resident"),
           [=](Ctx& c) -> Result<void> {
             std::vector<std::int32_t> tab(16);
             // In the miss case the experts 0, 3, 6, 9, 12 and 15 have no slot (-1); the others
             // sit in the slot of their own number. Without misses the table is the identity.
             for (int i = 0; i < 16; ++i) tab[i] = miss && i % 3 == 0 ? -1 : i;
             // Two tokens with four picks make 8 entries, 32 bytes per list. The hidden rows are
             // two of 8 floats, which the routing needs in case an expert has to be computed on
             // the CPU.
             DevAddr p = c.rand(2 * 16, 3), table = c.ints(tab), ids = c.zeros(32), wts = c.zeros(32),
                     slots = c.zeros(32), wh = c.zeros(32), h = c.rand(2 * 8), step = c.ints({7, 5}),
                     pid = c.zeros(16);
             // The hidden rows are posted from word 128 and need 2 * 8 = 16 words, so 160 words
             // leave a margin behind the last one written.
             PinnedBuffer mb = c.pinned(160);
             TRY(c.be.moe_route(p, 16, 4, 0.0f, table, ids, wts, slots, wh, h, mb.addr, 8, 128, step, 2, pid, false));
             c.out_exact(ids, 32);
             c.out(wts, 8, kMath);
             c.out_exact(slots, 32);
             c.out(wh, 8, kMath);
             c.out_exact(pid, 16);
             // Every word the routing posts: sequence, count and done words,
             // ids, weights, slots and, with a miss, the hidden rows.
             c.out_pinned(mb, 0, 3);
             c.out_pinned(mb, 32, 8);
             // The weights are the one part of the mailbox that is computed in floating point, so
             // they are read as f32 under a tolerance while the words around them are compared as
             // bytes.
             c.out_pinned(mb, 40, 8, kMath);
             c.out_pinned(mb, 48, 8);
             c.out_pinned(mb, 128, 16);
             return {};
           });
  }
  cs.add("moe_combine", "k=2 T=2 shared expert, CPU rows answered", [](Ctx& c) -> Result<void> {
    const std::uint64_t n = 40;
    // The second pick of the first token has slot -1 and weight 0: its share does not come from ye
    // but from the CPU rows in the mailbox.
    DevAddr x = c.rand(2 * n), ye = c.rand(4 * n), w = c.floats({0.5f, 0.0f, 0.25f, 0.75f}),
            sh = c.rand(2 * n), sg = c.rand(2), step = c.ints({3, 9}), slots = c.ints({0, -1, 2, 1});
    // Word 16 holds the sequence number of the CPU's answer. It is set to 9, the second word of
    // step, so the answer counts as already there when the combine looks for it.
    std::map<std::uint64_t, std::uint32_t> init = {{16, 9}};
    // The CPU rows begin at word 64 and are stored as the bit patterns of f32 values, 0.00, 0.01
    // up to 0.79 for the 80 floats, because the mailbox is made of 32-bit words.
    for (std::uint64_t i = 0; i < 2 * n; ++i) init[64 + i] = std::bit_cast<std::uint32_t>(0.01f * static_cast<float>(i));
    PinnedBuffer mb = c.pinned(64 + 2 * n, init);
    TRY(c.be.moe_combine(x, ye, w, 2, sh, sg, mb.addr, 64, step, slots, n, 2));
    c.out(x, 2 * n, kMath);
    return {};
  });
  cs.add("moe_combine_seq", "k=2 T=3", [](Ctx& c) -> Result<void> {
    // The index list is a permutation of the six expert rows, and its inverse is {1, 2, 4, 5, 3,
    // 0}, a different list. Applying it in the wrong direction therefore gives a different sum.
    DevAddr x = c.rand(3 * 20), ye = c.rand(6 * 20), wts = c.rand(6), inv = c.ints({5, 0, 1, 4, 2, 3}),
            sh = c.rand(3 * 20), sg = c.rand(3);
    TRY(c.be.moe_combine_seq(x, ye, wts, inv, 2, sh, sg, 20, 3));
    c.out(x, 60, kMath);
    return {};
  });
  cs.add("moe_prefetch", "k=2", [](Ctx& c) -> Result<void> {
    // Expert 1 is resident in slot 0 and expert 0 is absent (-1), so the call meets both kinds. A
    // prefetch has no result to compare, and the case passes on the call's outcome.
    DevAddr ids = c.ints({1, 0}), table = c.ints({-1, 0}), pool = c.zeros(4096);
    return c.be.moe_prefetch(ids, 2, table, pool, 4096, 1024);
  });
  cs.add("ink_route", "n=40 k=4 rows=2 bias and scales", [](Ctx& c) -> Result<void> {
    // One bias per expert for two rows of 40 logits. The two per-expert scale buffers are shared
    // by the rows, while ids, weights and resulting scales have 2 * 4 entries.
    DevAddr logits = c.rand(80, 3), bias = c.rand(40, 0.5f), ids = c.zeros(32), wts = c.zeros(32),
            gu = c.rand(40), dn = c.rand(40), gsc = c.zeros(32);
    TRY(c.be.ink_route(logits, bias, ids, wts, gu, dn, gsc, 40, 4, 2.5f, 2));
    c.out_exact(ids, 32);
    c.out(wts, 8, kMath);
    c.out(gsc, 8, 0);
    return {};
  });
  cs.add("ink_route", "k=33 (refused)", [](Ctx& c) -> Result<void> {
    // With 33 picks requested the call is refused on the count, so one buffer can stand for inputs
    // and outputs.
    DevAddr p = c.rand(40);
    return c.be.ink_route(p, 0, p, p, 0, 0, 0, 40, 33, 1.0f, 1);
  });
  cs.add("ink_slots", "k=3 one miss", [](Ctx& c) -> Result<void> {
    // The ids 4, 1 and 2 look up the slots 2, 1 and -1. Ids and slots differ for the first pick,
    // so a kernel that stores the id instead of the slot is caught.
    DevAddr ids = c.ints({4, 1, 2}), wts = c.rand(3), table = c.ints({0, 1, -1, 3, 2}), slots = c.zeros(12),
            wh = c.zeros(12), h = c.rand(16), step = c.ints({0, 3});
    PinnedBuffer mb = c.pinned(128);
    TRY(c.be.ink_slots(ids, wts, table, slots, wh, h, mb.addr, 16, 64, step, 3));
    c.out_exact(slots, 12);
    c.out(wh, 3, 0);
    c.out_pinned(mb, 0, 3);
    // Nine words from 32 on: ids, weights and slots, three of each. The weights here are passed on
    // and not computed, so the bytes can be compared as a whole.
    c.out_pinned(mb, 32, 9);
    c.out_pinned(mb, 64, 16);
    return {};
  });
  cs.add("ink_ffn_sum_mb", "k=3 one miss answered", [](Ctx& c) -> Result<void> {
    // Word 16 matches the 3 in the second word of step, which marks the CPU's answer as delivered
    // before the call.
    std::map<std::uint64_t, std::uint32_t> init = {{16, 3}};
    // The CPU row of 24 floats starts at word 40, so it ends with word 63, the last of the 64
    // allocated; the values run from 0 to 11.5.
    for (int i = 0; i < 24; ++i) init[40 + i] = std::bit_cast<std::uint32_t>(0.5f * static_cast<float>(i));
    PinnedBuffer mb = c.pinned(64, init);
    // The missing pick has weight 0 and slot -1, so its row in d must not enter the sum, although
    // it holds random values.
    DevAddr acc = c.zeros(24 * 4), d = c.rand(3 * 24), wh = c.floats({0.5f, 0.0f, 0.25f}), step = c.ints({0, 3}),
            slots = c.ints({1, -1, 0});
    TRY(c.be.ink_ffn_sum_mb(acc, d, wh, 3, 24, mb.addr, 40, step, slots));
    c.out(acc, 24, kMath);
    return {};
  });
  cs.add("ink_ffn_sum_batch", "ne=3 n=24 nt=2 with CPU rows", [](Ctx& c) -> Result<void> {
    // Two tokens with three expert rows of 24 each, and one CPU row per token that is added
    // without a weight of its own in the list.
    DevAddr acc = c.zeros(48 * 4), d = c.rand(2 * 3 * 24), wts = c.rand(6), cpu = c.rand(48);
    TRY(c.be.ink_ffn_sum_batch(acc, d, wts, 3, 24, 2, cpu));
    c.out(acc, 48, kMath);
    return {};
  });
  cs.add("ink_ffn_sum", "ne=2 n=24", [](Ctx& c) -> Result<void> {
    DevAddr acc = c.zeros(24 * 4), d = c.rand(2 * 24), wts = c.rand(2);
    TRY(c.be.ink_ffn_sum(acc, d, wts, 2, 24, 0));
    c.out(acc, 24, kMath);
    return {};
  });
}

// The ink_ operations: mixing, control, short convolutions, clipping into ring caches and
// attention with relative positions. Several come in a single-token and a batched form, and both
// are tested because they may be served by different kernels.
void inkling(Cases& cs) {
  const KvMode km = kv_mode_k(), vm = kv_mode_v();
  cs.add("ink_mix_batch", "nb=3 n=64 qrows=2 nt=2", [](Ctx& c) -> Result<void> {
    // The blocks have a row per token for each of the three, the output a row per token for each
    // of the two queries, so the strides of input and output differ.
    DevAddr blocks = c.rand(3 * 2 * 64), cur = c.rand(2 * 64), q = c.rand(2 * 64), out = c.zeros(2 * 2 * 64 * 4);
    TRY(c.be.ink_mix_batch(blocks, 3, cur, q, 2, out, 64, 2));
    c.out(out, 4 * 64, kMath);
    return {};
  });
  cs.add("ink_mix", "nb=1 n=64", [](Ctx& c) -> Result<void> {
    DevAddr blocks = c.rand(64), cur = c.rand(64), q = c.rand(64), out = c.zeros(64 * 4);
    TRY(c.be.ink_mix(blocks, 1, cur, q, 1, out, 64));
    c.out(out, 64, kMath);
    return {};
  });
  cs.add("ink_ctrl_batch", "n=32 rank=4 count=2 nt=2", [](Ctx& c) -> Result<void> {
    // The control weights are f16, two sets of rank 4. The first matrix has 64 columns, twice n,
    // and the other two have 32; small scales keep the products of three random matrices within a
    // moderate range.
    DevAddr down = c.halves(2 * 4 * 64, 0.2f), gain = c.halves(2 * 4 * 32, 0.5f), forget = c.halves(2 * 4 * 32, 0.5f),
            cur = c.rand(2 * 2 * 32), msg = c.rand(2 * 2 * 32), gate = c.zeros(2 * 2 * 4 * 4),
            out = c.zeros(2 * 2 * 32 * 4);
    TRY(c.be.ink_ctrl_batch(down, gain, forget, cur, 2, msg, gate, out, 32, 4, 2, 2));
    c.out(gate, 16, kMath);
    c.out(out, 128, kMath);
    return {};
  });
  cs.add("ink_ctrl", "n=32 rank=2 count=1", [](Ctx& c) -> Result<void> {
    DevAddr down = c.halves(2 * 64, 0.2f), gain = c.halves(2 * 32), forget = c.halves(2 * 32), cur = c.rand(32),
            msg = c.rand(32), gate = c.zeros(8), out = c.zeros(32 * 4);
    TRY(c.be.ink_ctrl(down, gain, forget, cur, 1, msg, gate, out, 32, 2, 1));
    c.out(out, 32, kMath);
    return {};
  });
  cs.add("ink_conv", "n=32 nc=4 per=8 taps", [](Ctx& c) -> Result<void> {
    // The taps have 4 values for each of the 32 / 8 = 4 channel groups, and the history holds the
    // nc - 1 = 3 previous rows.
    DevAddr cur = c.rand(32), w = c.rand(32 * 4), taps = c.rand(4 * 4), hist = c.rand(3 * 32), out = c.zeros(32 * 4);
    TRY(c.be.ink_conv(cur, w, taps, hist, out, 32, 4, 8));
    c.out(out, 32, kMath);
    // The history takes over the current row unchanged, so it is compared without tolerance.
    c.out(hist, 96, 0);
    return {};
  });
  cs.add("ink_conv_batch", "n=32 nc=4 nt=5", [](Ctx& c) -> Result<void> {
    // Five tokens are more than the three rows of history, so afterwards no row of the old history
    // is left; a batch that updates it from the front of the tokens would keep the wrong ones.
    DevAddr cur = c.rand(5 * 32), w = c.rand(32 * 4), hist = c.rand(3 * 32), out = c.zeros(5 * 32 * 4);
    TRY(c.be.ink_conv_batch(cur, w, 0, hist, out, 32, 4, 8, 5));
    c.out(out, 160, kMath);
    c.out(hist, 96, 0);
    return {};
  });
  cs.add("ink_conv_batch", "n_conv=9 (refused)", [](Ctx& c) -> Result<void> {
    DevAddr a = c.rand(64), b = c.zeros(64);
    return c.be.ink_conv_batch(a, a, 0, a, b, 4, 9, 1, 1);
  });
  // Keys are clipped through the first entries (thr > 0, the K cache), values
  // through the second (thr = 0, the V cache), as the engine pairs them.
  const std::int32_t rows = 2, ring = 4;
  for (std::int32_t w : {64, 96}) {
    for (float thr : {0.0f, 0.8f}) {
      // The name decides under which operation the case is reported and for which one a specified
      // refusal is looked up, so it has to follow the same condition as the call below.
      const std::string op = thr > 0 ? "ink_clip_n" : "ink_clip_n2";
      cs.add(op, fmt::format("w={} rows=2 nt=3 ring=4 thr={} log factor", w, thr), [=](Ctx& c) -> Result<void> {
        DevAddr x = c.rand(3 * rows * w), scale = c.rand(rows * w);
        // The cache mode belongs to the entry point: the form for keys writes the K mode, the one
        // for values the V mode. Sizing or decoding dst by the other mode would misread it when
        // the two differ.
        const KvMode mode = thr > 0 ? km : vm;
        DevAddr dst = c.zeros(ring * rows * kv_row_bytes(mode, w));
        if (thr > 0)
          TRY(c.be.ink_clip_n(x, scale, w, rows, 3, thr, 1e-6f, 1.25f, dst, 2, ring, 7, 0.3f, 4.0f));
        else
          TRY(c.be.ink_clip_n2(x, scale, w, rows, 3, thr, 1e-6f, 1.25f, dst, 2, ring, 7, 0.3f, 4.0f));
        c.out(x, 3 * rows * w, kMath);
        // The whole ring of 4 * 2 rows is compared, so rows outside the three stored tokens or in
        // the wrong ring slot show as well. The rows come from clipped values, hence kCodes and
        // not bytes.
        c.out_cache(dst, mode, w, ring * rows, kCodes);
        return {};
      });
    }
  }
  for (bool keys : {true, false}) {
    cs.add(keys ? "ink_clip_pos" : "ink_clip_pos2", fmt::format("w=128 position 9 ring 4 {}", keys ? "keys" : "values"),
           [=](Ctx& c) -> Result<void> {
             const KvMode mode = keys ? km : vm;
             // The position comes from device memory instead of an argument. Three tokens from
             // position 9 in a ring of 4 go to the slots 1, 2 and 3.
             DevAddr x = c.rand(3 * 128), pos = c.ints({9}), dst = c.zeros(4 * kv_row_bytes(mode, 128));
             if (keys)
               TRY(c.be.ink_clip_pos(x, 0, 128, 1, 3, 0.3f, 1e-6f, 1.0f, dst, 4, pos, 0.5f, 2.0f));
             else
               TRY(c.be.ink_clip_pos2(x, 0, 128, 1, 3, 0.0f, 1e-6f, 1.0f, dst, 4, pos, 0.5f, 2.0f));
             c.out(x, 3 * 128, kMath);
             c.out_cache(dst, mode, 128, 4, kCodes);
             return {};
           });
  }
  cs.add("ink_clip2", "w=40 no destination", [](Ctx& c) -> Result<void> {
    // With destination 0 nothing is stored and the clipped x is the sole result, which also allows
    // a width of 40 whatever the cache mode.
    DevAddr x = c.rand(2 * 40);
    TRY(c.be.ink_clip2(x, 0, 40, 2, 0.5f, 1e-6f, 1.0f, 0));
    c.out(x, 80, kMath);
    return {};
  });
  cs.add("ink_clip_n", "w=129 (refused)", [](Ctx& c) -> Result<void> {
    // 129 is one past a width of 128 and no destination is given, so the width itself is what gets
    // refused.
    DevAddr x = c.rand(129);
    return c.be.ink_clip_n(x, 0, 129, 1, 1, 1.0f, 1e-6f, 1.0f, 0, 0, 1, 0, 0, 1);
  });
  const std::uint64_t nh = 4;
  const std::int32_t nkv = 2, hd = 128, nr = 8, ext = 5;
  cs.add("ink_attn", "hd=128 rows=70 at=9 nr=8", [=](Ctx& c) -> Result<void> {
    // The scratch buffer has hd + 2 floats per head for each started group of 64 rows: two for the
    // 70 rows here, three for the 150 rows of a later case.
    DevAddr q = c.rand(nh * hd), r = c.rand(nh * nr), sink = c.rand(nh), gate = c.rand(nh * hd), bias = c.rand(ext * nr),
            sc = c.zeros(nh * 2 * (hd + 2) * 4), out = c.zeros(nh * hd * 4);
    DevAddr k = c.cache(km, hd, 80 * nkv), v = c.cache(vm, hd, 80 * nkv);
    // The newest row is at 9 while 70 rows are in use, so the distance of a key to the query has
    // to be counted around the ring: row 10 is the oldest, not the next.
    TRY(c.be.ink_attn(q, r, sink, gate, k, v, bias, sc, out, 70, 9, nh, nkv, hd, nr, ext));
    c.out(out, nh * hd, kAttn);
    return {};
  });
  cs.add("ink_attn2", "hd=128 position 10 ring 8", [=](Ctx& c) -> Result<void> {
    // Position 10 in a ring of 8 means that the ring has wrapped: the newest row is in slot 2 and
    // all eight slots hold valid rows.
    DevAddr q = c.rand(nh * hd), r = c.rand(nh * nr), sink = c.rand(nh), gate = c.rand(nh * hd), bias = c.rand(ext * nr),
            sc = c.zeros(nh * 2 * (hd + 2) * 4), out = c.zeros(nh * hd * 4), pos = c.ints({10});
    DevAddr k = c.cache(km, hd, 8 * nkv), v = c.cache(vm, hd, 8 * nkv);
    TRY(c.be.ink_attn2(q, r, sink, gate, k, v, bias, sc, out, 8, 8, pos, nh, nkv, hd, nr, ext));
    c.out(out, nh * hd, kAttn);
    return {};
  });
  const bool f16 = km == KvMode::F16 && vm == KvMode::F16;
  // Rows wider than 128 values, and 96-value heads, which only some back ends take.
  cs.add("ink_attn", "hd=64 rows=150 at=149, 2 heads over 1, no relative query", [=](Ctx& c) -> Result<void> {
    const std::uint64_t h2 = 2;
    const std::int32_t d = 64;
    // Without a relative query, its width, the bias table and the extent are passed as 0 together,
    // and the attention works on the content scores alone. The newest row is the last of the 150,
    // so the ring does not wrap.
    DevAddr q = c.rand(h2 * d), sink = c.rand(h2), gate = c.rand(h2 * d), sc = c.zeros(h2 * 3 * (d + 2) * 4),
            out = c.zeros(h2 * d * 4);
    DevAddr k = c.cache(km, d, 150), v = c.cache(vm, d, 150);
    TRY(c.be.ink_attn(q, 0, sink, gate, k, v, 0, sc, out, 150, 149, h2, 1, d, 0, 0));
    c.out(out, h2 * d, kAttn);
    return {};
  });
  cs.add("ink_attn2", "hd=128 position 3 ring 8, max rows 70", [=](Ctx& c) -> Result<void> {
    // Position 3 means four valid rows. The row limit of 70 and the ring of 8 are both larger, so
    // the number of keys has to come from the position; the other ring rows hold random data that
    // must not be read into the sum.
    DevAddr q = c.rand(nh * hd), r = c.rand(nh * nr), sink = c.rand(nh), gate = c.rand(nh * hd), bias = c.rand(ext * nr),
            sc = c.zeros(nh * 2 * (hd + 2) * 4), out = c.zeros(nh * hd * 4), pos = c.ints({3});
    DevAddr k = c.cache(km, hd, 8 * nkv), v = c.cache(vm, hd, 8 * nkv);
    TRY(c.be.ink_attn2(q, r, sink, gate, k, v, bias, sc, out, 70, 8, pos, nh, nkv, hd, nr, ext));
    c.out(out, nh * hd, kAttn);
    return {};
  });
  if (f16)
    cs.add("ink_attn_prefill", "hd=96 pos=30 nt=6 win=0 no gate", [=](Ctx& c) -> Result<void> {
      const std::uint64_t nt = 6;
      const std::int32_t d = 96;
      // Each of the six tokens brings its own relative query and sink per head. The positions 30
      // to 35 end exactly with the 36 that the caches hold.
      DevAddr q = c.rand(nt * nh * d), r = c.rand(nt * nh * nr), sink = c.rand(nt * nh), bias = c.rand(ext * nr),
              out = c.zeros(nt * nh * d * 4);
      DevAddr kc = c.cache(km, d, 36 * nkv), vc = c.cache(vm, d, 36 * nkv);
      TRY(c.be.ink_attn_prefill(q, r, sink, 0, kc, vc, 0, 0, bias, out, 30, nt, nh, nkv, d, nr, ext, 64, 0));
      c.out(out, nt * nh * d, kAttn);
      return {};
    });
  for (std::int32_t h : {32, 64, 128}) {
    if (!f16 && h != 128) continue;
    for (std::int32_t win : {0, 3}) {
      cs.add("ink_attn_prefill", fmt::format("hd={} pos=10 nt=3 win={}", h, win), [=](Ctx& c) -> Result<void> {
        const std::uint64_t nt = 3;
        DevAddr q = c.rand(nt * nh * h), r = c.rand(nt * nh * nr), sink = c.rand(nt * nh), gate = c.rand(nt * nh * h),
                bias = c.rand(ext * nr), out = c.zeros(nt * nh * h * 4);
        DevAddr kc = c.cache(km, h, 16 * nkv), vc = c.cache(vm, h, 16 * nkv);
        // With a window the cache is a ring of 4, in which three new rows would replace keys that
        // earlier tokens of the batch still need. The new keys and values are therefore passed in
        // their own buffers; without a window they are already in the cache and 0 is passed.
        DevAddr kn = win ? c.cache(km, h, nt * nkv) : 0, vn = win ? c.cache(vm, h, nt * nkv) : 0;
        TRY(c.be.ink_attn_prefill(q, r, sink, gate, kc, vc, kn, vn, bias, out, 10, nt, nh, nkv, h, nr, ext,
                                  win ? 4 : 16, win));
        c.out(out, nt * nh * h, kAttn);
        return {};
      });
    }
  }
  // More tokens than one block of any form holds, the last block part full.
  cs.add("ink_attn_prefill", "hd=128 pos=40 nt=21 win=0", [=](Ctx& c) -> Result<void> {
    // The 21 tokens from position 40 end at 60, within the 64 positions of the caches, so this
    // case differs from the one above in the number of blocks and not in wrapping.
    const std::uint64_t nt = 21;
    DevAddr q = c.rand(nt * nh * hd), r = c.rand(nt * nh * nr), sink = c.rand(nt * nh), gate = c.rand(nt * nh * hd),
            bias = c.rand(ext * nr), out = c.zeros(nt * nh * hd * 4);
    DevAddr kc = c.cache(km, hd, 64 * nkv), vc = c.cache(vm, hd, 64 * nkv);
    TRY(c.be.ink_attn_prefill(q, r, sink, gate, kc, vc, 0, 0, bias, out, 40, nt, nh, nkv, hd, nr, ext, 64, 0));
    c.out(out, nt * nh * hd, kAttn);
    return {};
  });
  cs.add("ink_attn_prefill", "hd=80 (refused)", [](Ctx& c) -> Result<void> {
    DevAddr q = c.rand(80);
    return c.be.ink_attn_prefill(q, 0, 0, 0, q, q, 0, 0, 0, q, 0, 1, 1, 1, 80, 0, 0, 1, 0);
  });
}

// The sparse key selection: pooling keys into blocks, then picking the best blocks for a row as a
// list of cells or as a bit mask.
void sparse(Cases& cs) {
  cs.add("qsa_pool", "p0=6 t=7", [](Ctx& c) -> Result<void> {
    // Seven tokens start at position 6, in the middle of a block, so the first pooled block needs
    // older keys from the ring, which is why the ring is filled with random rows and not zeros.
    DevAddr ik = c.rand(7 * 128), ring = c.rand(32 * 128), pool = c.zeros(4 * 128 * 4), w = c.rand(128),
            step = c.ints({6, 0});
    TRY(c.be.qsa_pool(ik, ring, pool, w, step, 7, 64, 10000.0f, 1e-6f));
    c.out(pool, 4 * 128, kMath);
    c.out(ring, 32 * 128, 0);
    return {};
  });
  for (std::int32_t mw : {0, 1}) {
    cs.add("qsa_select", fmt::format("rows=3 from 20 top=2 {}", mw ? "masks" : "cell lists"),
           [=](Ctx& c) -> Result<void> {
             // Pooled keys along one axis: block b scores b mod 3 apart, ties included.
             std::vector<float> pool(6 * 128, 0.0f), q(3 * 4 * 128, 0.0f);
             // The six blocks get the values 0, 2, 1, 0, 2, 1 in one dimension, so blocks 1 and 4
             // tie for the best score and the blocks 2 and 5 for the next.
             for (int b = 0; b < 6; ++b) pool[b * 128] = static_cast<float>((b * 5) % 3);
             // One query head has a nonzero value, 1, 2 or 3 by row. It scales the scores of a row
             // but keeps their order, so the choice does not depend on rounding.
             for (int r = 0; r < 3; ++r) q[r * 512] = 1.0f + static_cast<float>(r);
             DevAddr qa = c.floats(q), pa = c.floats(pool), score = c.zeros(3 * 8 * 4), sel = c.zeros(3 * 16 * 4),
                     mask = c.zeros(3 * 4), step = c.ints({20, 0});
             TRY(c.be.qsa_select(qa, pa, score, sel, mask, step, 0, 3, 8, 2, 16, mw));
             // The last argument switches the form of the result: 0 writes cell lists, a word
             // count writes masks of that many words per row. The buffer of the other form is not
             // part of the result and is not compared.
             if (mw)
               c.out_exact(mask, 12);
             else
               c.out_exact(sel, 3 * 16 * 4);
             return {};
           });
    // Many blocks with ties at the threshold; rows on both sides of dense,
    // with the position offset r0.
    struct Rows {
      std::int32_t step, r0, top, mod;
    };
    // The first entry starts at 290, where far more than 8 blocks lie behind a row. The second
    // reaches 30 as step 20 plus offset 10, so a kernel that forgets r0 works on the wrong rows.
    for (const Rows& rw : {Rows{290, 0, 8, 11}, Rows{20, 10, 8, 4}}) {
      cs.add("qsa_select", fmt::format("rows=10 from {} top={} ties {}", rw.step + rw.r0, rw.top, mw ? "masks" : "cell lists"),
             [=](Ctx& c) -> Result<void> {
               const std::uint64_t rows = 10, nbs = 100, sst = 48, words = 4;
               std::vector<float> pool(nbs * 128, 0.0f), q(rows * 4 * 128, 0.0f);
               // With mod 11 the values run 0, 7, 3, 10, 6 and so on and repeat after 11 blocks;
               // with mod 4 they run 0, 3, 2, 1. Equal scores are thus spread over the pool, and
               // the cut after the best 8 falls among equals.
               for (std::uint64_t b = 0; b < nbs; ++b)
                 pool[b * 128 + 1] = static_cast<float>((b * 7) % static_cast<std::uint64_t>(rw.mod));
               for (std::uint64_t r = 0; r < rows; ++r) {
                 // The first head is the same in each row and the second weighs 0, 1 or 2 by row
                 // number. Both look at the same dimension, so the scores change in size but ties
                 // stay exact ties in small whole numbers.
                 q[r * 512 + 1] = 1.0f;
                 q[r * 512 + 128 + 1] = static_cast<float>(r % 3);
               }
               DevAddr qa = c.floats(q), pa = c.floats(pool), score = c.zeros(rows * nbs * 4),
                       sel = c.zeros(rows * sst * 4), mask = c.zeros(rows * words * 4), step = c.ints({rw.step, 0});
               TRY(c.be.qsa_select(qa, pa, score, sel, mask, step, rw.r0, rows, nbs, rw.top, sst, mw ? words : 0));
               if (mw)
                 c.out_exact(mask, rows * words * 4);
               else
                 c.out_exact(sel, rows * sst * 4);
               return {};
             });
    }
  }
}

// The feed-forward half of a step: x += down(silu(gate(h)) * up(h)), h the
// normed x; g, u and out are scratch.
struct FfnBuffers {
  // Device addresses without ownership; the buffers belong to the context of the case. Callers
  // fill the struct by position, so the order of these members matters, and h, g, u and out may be
  // buffers that the first half of the step has finished with.
  DevAddr x, norm, h, g, u, out;
  std::uint64_t d, ff;
  float eps;
};
// Chains the norm, both projections, the gated activation, the down projection and the residual
// sum for one row. Each call reads what the previous one wrote, and x stays unchanged until the
// final add, which needs its old value.
Result<void> feed_forward(Ctx& c, const FfnBuffers& b, const DeviceMatrix& wg, const DeviceMatrix& wu,
                          const DeviceMatrix& wd) {
  TRY(c.be.rms_norm(b.x, static_cast<std::int32_t>(b.d), b.norm, b.h, static_cast<std::int32_t>(b.d),
                    static_cast<std::int32_t>(b.d), 1, b.eps));
  // Gate and up read the same h in one call. No quantised copy is passed (0), so a back end that
  // wants one has to make it itself.
  TRY(c.be.gemv_pair(wg, wu, b.h, static_cast<std::int32_t>(b.d), 0, b.g, b.u, 1));
  // Overwrites g with the gated product, which is why the down projection below reads g and u is
  // no longer needed.
  TRY(c.be.swiglu(b.g, b.u, b.ff));
  TRY(c.be.gemv(wd, b.g, b.out));
  return c.be.add(b.x, b.out, b.d);
}

// Decode steps of tiny layers composed from the operations, as an engine
// chains them: a failure here that no single case shows is a fault of the
// seams between operations (strides, layouts, positions, the shared xq
// buffer between products).
void decode_steps(Cases& cs) {
  // As in the single-operation cases, the modes are fixed when the list is built and copied into
  // the closures.
  const KvMode km = kv_mode_k(), vm = kv_mode_v();
  // Float weights take no int8 path: their steps agree to the attention's
  // tolerance (its f16 accumulator under reference numerics), which pins
  // the seams more tightly than the int8 tolerance can.
  for (QuantType t : {QuantType::F32, QuantType::Q8_0, QuantType::Q4K}) {
    const std::string tn = quant_type_name(t);
    // The float steps still pass through attention or other rounding, so they get kAttn and not
    // kFloatW; the quantised ones get kStep, because errors of several int8 products add up along
    // the chain.
    const double step_tol = t == QuantType::F32 ? kAttn : kStep;
    cs.add("decode_step", tn + " attention and feed-forward, hidden 256, 4x64 heads over 2", [=](Ctx& c) -> Result<void> {
      const std::uint64_t d = 256, nh = 4, nkv = 2, hd = 64, ff = 512, vocab = 96, pos = 6;
      const float eps = 1e-6f;
      // Matrices are declared as outputs by inputs: wo maps the 4 * 64 attention values back to
      // the hidden size, wd maps 512 to 256. They are drawn before the vectors, so a matrix more
      // or less changes all inputs that follow.
      DeviceMatrix wq = TRY(c.matrix(t, nh * hd, d)), wk = TRY(c.matrix(t, nkv * hd, d)),
                   wv = TRY(c.matrix(t, nkv * hd, d)), wo = TRY(c.matrix(t, d, nh * hd)),
                   wg = TRY(c.matrix(t, ff, d)), wu = TRY(c.matrix(t, ff, d)), wd = TRY(c.matrix(t, d, ff)),
                   wout = TRY(c.matrix(t, vocab, d));
      DevAddr x = c.rand(d), n1 = c.rand(d), n2 = c.rand(d), n3 = c.rand(d), qn = c.rand(hd), kn = c.rand(hd);
      DevAddr h = c.zeros(d * 4), q = c.zeros(nh * hd * 4), k = c.zeros(nkv * hd * 4), v = c.zeros(nkv * hd * 4),
              qr = c.zeros(nh * hd * 4), kr = c.zeros(nkv * hd * 4), att = c.zeros(nh * hd * 4),
              o = c.zeros(d * 4), g = c.zeros(ff * 4), u = c.zeros(ff * 4), logits = c.zeros(vocab * 4),
              step = c.ints({static_cast<std::int32_t>(pos), 1});
      // Seven positions: random keys and values for the six earlier tokens and a last row that
      // this step replaces with its own.
      DevAddr kc = c.cache(km, hd, (pos + 1) * nkv), vc = c.cache(vm, hd, (pos + 1) * nkv);
      // Writes the normed row to h and leaves x alone, since x is needed for the residual sum
      // after the attention.
      TRY(c.be.rms_norm(x, d, n1, h, d, d, 1, eps));
      TRY(c.be.gemv(wq, h, q));
      TRY(c.be.gemv_pair(wk, wv, h, d, 0, k, v, 1));
      // The rows per token equal the head count, so the four heads share position 6 instead of
      // advancing one position per row. The keys below are treated alike with their two heads.
      TRY(c.be.rms_norm_rope(q, hd, qn, qr, hd, nh, eps, nh, hd, step, 10000.0f));
      // Stores the rotated key and the plain value at position 6. It has to come before the
      // attention, which includes the current token; otherwise the random row from the setup would
      // be read in its place.
      TRY(c.be.rms_norm_rope_kv(k, hd, kn, kr, hd, nkv, eps, nkv, hd, step, 10000.0f, v, kc, vc));
      // The scale 0.125 is 1 / sqrt(64) for the head width. A gq_min of 0 permits grouped serving
      // from the first position.
      TRY(c.be.attn_decode_ex(qr, kc, vc, 0, att, 0, step, nh, nkv, hd, 0.125f, 0, 1, 0, 0));
      TRY(c.be.gemv(wo, att, o));
      TRY(c.be.add(x, o, d));
      // h and o are reused as scratch here; their contents from the attention half have been
      // consumed by the add just before.
      TRY(feed_forward(c, {x, n2, h, g, u, o, d, ff, eps}, wg, wu, wd));
      TRY(c.be.rms_norm(x, d, n3, h, d, d, 1, eps));
      TRY(c.be.gemv(wout, h, logits));
      // x shows the state of the residual stream and logits the result after a last norm and
      // product, so a failure of the logits alone points at the end of the chain.
      c.out(x, d, step_tol);
      c.out(logits, vocab, step_tol);
      return {};
    });
    cs.add("decode_step", tn + " recurrent delta-net layer and feed-forward, hidden 256, 2 value heads of 128",
           [=](Ctx& c) -> Result<void> {
      const std::uint64_t d = 256, nk = 1, nv = 2, dk = 128, dv = 128, kw = 4, ff = 512;
      // Queries and keys take 2 * 128 channels and the values 2 * 128, so the projection has 512
      // outputs.
      const std::uint64_t ych = 2 * nk * dk + nv * dv;
      const float eps = 1e-6f;
      DeviceMatrix wqkv = TRY(c.matrix(t, ych, d)), wz = TRY(c.matrix(t, nv * dv, d)), wb = TRY(c.matrix(t, nv, d)),
                   wa = TRY(c.matrix(t, nv, d)), wo = TRY(c.matrix(t, d, nv * dv)), wg = TRY(c.matrix(t, ff, d)),
                   wu = TRY(c.matrix(t, ff, d)), wd = TRY(c.matrix(t, d, ff));
      // The convolution keeps three previous rows of 512 channels, and the recurrent state is a
      // 128 by 128 matrix per value head. Both start with random contents, as if earlier tokens
      // had been processed.
      DevAddr x = c.rand(d), n1 = c.rand(d), n2 = c.rand(d), wconv = c.rand(ych * kw), conv = c.rand((kw - 1) * ych),
              state = c.rand(nv * dv * dk, 0.1f), dtb = c.rand(nv), ga = c.floats({-0.5f, -1.0f}), wn = c.rand(dv);
      DevAddr h = c.zeros(d * 4), qkv = c.zeros(ych * 4), z = c.zeros(nv * dv * 4), braw = c.zeros(nv * 4),
              araw = c.zeros(nv * 4), y = c.zeros(ych * 4), o = c.zeros(nv * dv * 4), out = c.zeros(d * 4),
              g = c.zeros(ff * 4), u = c.zeros(ff * 4);
      TRY(c.be.rms_norm(x, d, n1, h, d, d, 1, eps));
      // The first product gives the mixed channels, the second the gate that norm_gate applies
      // after the recurrence. Both must read h before the feed-forward half overwrites it.
      TRY(c.be.gemv_pair(wqkv, wz, h, d, 0, qkv, z, 1));
      TRY(c.be.gemv_pair(wb, wa, h, d, 0, braw, araw, 1));
      // The number of normed blocks is 2 * 1 * 128 / 128 = 2, the queries and the keys; the value
      // channels behind them are convolved without a norm.
      TRY(c.be.conv_silu(qkv, conv, wconv, y, ych, kw, 2 * nk * dk / 128, eps));
      // The factor is 1 / sqrt(128) for the key width. braw and araw are raw projections here, so
      // the gate parameters are passed along to turn them into the gates in the same call.
      TRY(c.be.deltanet_seq(y, state, braw, araw, dtb, ga, o, nk, nv, true, dk, dv, 0.08838834764831845f, 1, ych, 0, 0));
      TRY(c.be.norm_gate(o, wn, z, dv, nv, eps));
      TRY(c.be.gemv(wo, o, out));
      TRY(c.be.add(x, out, d));
      TRY(feed_forward(c, {x, n2, h, g, u, out, d, ff, eps}, wg, wu, wd));
      c.out(x, d, step_tol);
      // The state and the history are what the next token would start from, so they are compared
      // in addition to x. The history holds products of this step and thus gets the step
      // tolerance, not 0.
      c.out(state, nv * dv * dk, step_tol);
      c.out(conv, (kw - 1) * ych, step_tol);
      return {};
    });
    cs.add("decode_step", tn + " mixture of 6 experts, top 2, hidden 256", [=](Ctx& c) -> Result<void> {
      const std::uint64_t d = 256, ne = 6, k = 2, ff = 256;
      // The router has float weights whatever type is tested. The picks are compared exactly, and
      // int8 error in the scores could swap two close experts and make the rest of the step
      // incomparable.
      DeviceMatrix router = TRY(c.matrix(QuantType::F32, ne, d));
      // The six experts are stacked by rows in one matrix per role, so an expert's weights are
      // found by its id times the stride.
      DeviceMatrix gate = TRY(c.matrix(t, ne * ff, d)), up = TRY(c.matrix(t, ne * ff, d)),
                   down = TRY(c.matrix(t, ne * d, ff));
      // Bytes per expert. The down projection has the roles of d and ff exchanged, so its stride
      // is computed separately even though both are 256 here.
      const std::uint64_t gstride = row_bytes(t, d) * ff, dstride = row_bytes(t, ff) * d;
      DevAddr x = c.rand(d), n1 = c.rand(d), h = c.zeros(d * 4), p = c.zeros(ne * 4), ids = c.zeros(k * 4),
              wts = c.zeros(k * 4), g = c.zeros(k * ff * 4), u = c.zeros(k * ff * 4), ye = c.zeros(k * d * 4);
      TRY(c.be.rms_norm(x, d, n1, h, d, d, 1, 1e-6f));
      TRY(c.be.gemv(router, h, p));
      TRY(c.be.router_topk(p, ne, k, 0.0f, ids, wts, 1, false));
      // The group size is k, since both picked experts read the single row h. The ids come
      // straight from the router's output buffer and serve as indices, as all six experts are
      // present.
      TRY(c.be.moe_gemv(t, ff, d, gate.data, gstride, ids, k, h, d, static_cast<std::int32_t>(k), g, std::nullopt, 0));
      TRY(c.be.moe_gemv(t, ff, d, up.data, gstride, ids, k, h, d, static_cast<std::int32_t>(k), u, std::nullopt, 0));
      // The gate rows of both experts are adjacent, so one call over k * ff values handles them
      // together.
      TRY(c.be.swiglu(g, u, k * ff));
      // Now the group size is 1: each expert has its own activation row in g, and pick j has to
      // read row j.
      TRY(c.be.moe_gemv(t, d, ff, down.data, dstride, ids, k, g, ff, 1, ye, std::nullopt, 0));
      c.out_exact(ids, k * 4);
      c.out(wts, k, kMath);
      // The expert outputs are compared before any weighting, next to the ids and weights that a
      // combine would apply to them.
      c.out(ye, k * d, step_tol);
      return {};
    });
  }
}

}  // namespace

// Builds the full list anew on each call; the order of the groups, and of the cases in them, is
// the order in which the harness receives them.
std::vector<Case> parity_cases() {
  Cases cs;
  services(cs);
  products(cs);
  norms_and_elementwise(cs);
  rotary(cs);
  attention(cs);
  recurrent(cs);
  routing(cs);
  inkling(cs);
  sparse(cs);
  decode_steps(cs);
  // list is a member of a local object, which a plain return would copy, closures and strings
  // included; the move hands the vector over.
  return std::move(cs.list);
}

}  // namespace torvex::parity
