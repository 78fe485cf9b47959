// The two products every matrix of the model goes through. With fast_cpu off
// they take the dequantising product whose row sum runs in index order. With
// it on, a weight whose type has a quantised-activation kernel and whose row
// length fits the kernel's block alignment multiplies against BlockQ8K blocks
// of the input (quantised once per holder); any other weight takes the
// dequantising batch product.
#include <algorithm>
#include <array>

#include "base/pool.hpp"
#include "cpu_moe/kernels.hpp"
#include "cpu_moe/matvec.hpp"
#include "model/internal.hpp"
#include "model/model.hpp"

namespace torvex {

// Gives the kernel's block length less one. The lengths are powers of two, so ne0 & mask is zero
// just when the row is a whole number of blocks. A row of 4160 values leaves 64 under the masks
// 255 and 127 but 0 under 63, so a Q2_0 weight of that length has a kernel only with shared_int.
std::uint64_t kernel_block_mask(QuantType t, bool shared_int) {
  switch (t) {
    case QuantType::Q1_0:
    case QuantType::PQ2_0:
    case QuantType::PTQ1_0:
    case QuantType::PTQ1R:
      return 127;
    case QuantType::Q8_1:
    case QuantType::MXFP4:
      return 31;
    case QuantType::Q2_0:
    case QuantType::NVFP4:
      return shared_int ? 63 : 255;
    case QuantType::Q4_0:
    case QuantType::Q4_1:
    case QuantType::Q5_0:
    case QuantType::Q5_1:
    case QuantType::Q8_0:
    case QuantType::IQ4NL:
      return shared_int ? 31 : 255;
    default:
      return 255;
  }
}

namespace {

// The one-row kernel of a weight when the quantised road applies, else null.
RowKernel kernel_for(const TensorView& w) {
  if ((w.ne0 & kernel_block_mask(w.quant, cpu_shared_int_enabled())) != 0) return nullptr;
  return select_row_kernel(quant_code(w.quant));
}

// Quantises b rows of n values into the holder, one block list per row. A filled holder is taken
// as it is, without comparing x, so a caller that moves on to another input must reset it first.
void fill(QuantizedInput& h, std::span<const float> x, std::size_t b, std::size_t n) {
  if (h.filled) return;
  // Lists keep their storage from earlier inputs: once they have held the
  // widest row of the model, filling allocates nothing.
  h.blocks.resize(b);
  // A row that does not end on a block of 256 gets one more: 4160 values take 17 blocks.
  const std::size_t nb = (n + 255) / 256;
  for (auto& list : h.blocks) list.resize(nb);
  if (b == 1) {
    quantize_q8k_into(x, h.blocks[0]);
  } else {
    // Each task writes only the lists of its own rows, so the tasks need no lock.
    parallel_for(b, 1, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) quantize_q8k_into(x.subspan(j * n, n), h.blocks[j]);
    });
  }
  h.filled = true;
}

bool scalar_switch() { return std::getenv("TORVEX_SCALAR") != nullptr; }

}  // namespace

// Computes y = w x for one input row. Callers that multiply several weights by the same x pass one
// holder, so that x is quantised on the first call and reused on the later ones.
void model_matvec_into(const Model& model, const TensorView& w, std::span<const float> x, std::span<float> y,
                       QuantizedInput* holder) {
  MODEL_INVARIANT(x.size() == w.ne0 && y.size() == w.ne1);
  if (!model.fast_cpu) {
    tensor_matvec(w, x, y);
    return;
  }
  const RowKernel kernel = kernel_for(w);
  if (!kernel) {
    tensor_matmul(w, x, 1, y);
  } else {
    QuantizedInput own;
    QuantizedInput& h = holder ? *holder : own;
    fill(h, x, 1, x.size());
    matvec_rows_parallel(w, h.blocks[0].data(), h.blocks[0].size(), y, kernel);
  }
  // The delta is computed from x itself, not from its quantised blocks, and must come after the
  // product has written y.
  add_tensor_lora(model.lora, w.data, x, y);
}

// Multiplies up to 8 weights by one shared x. On the kernel road the row chunks of all weights
// form one numbered list, so the pool shares the work evenly even when the weights differ in
// height.
void model_matvec_group(const Model& model, std::span<const MatvecJob> jobs, std::span<const float> x,
                        QuantizedInput* holder) {
  // One pool dispatch for all weights when every one takes the kernel road.
  bool kernels = model.fast_cpu && jobs.size() > 1;
  std::array<RowKernel, 8> k{};
  MODEL_INVARIANT(jobs.size() <= k.size());
  for (std::size_t i = 0; kernels && i < jobs.size(); ++i) {
    k[i] = kernel_for(*jobs[i].w);
    // One weight without a kernel, or of type PTQ1R, sends the whole group down the one-by-one
    // road, where a passed holder still saves the repeated quantising.
    kernels = k[i] != nullptr && jobs[i].w->quant != QuantType::PTQ1R;
  }
  if (!kernels) {
    for (const MatvecJob& j : jobs) model_matvec_into(model, *j.w, x, j.y, holder);
    return;
  }
  QuantizedInput own;
  QuantizedInput& h = holder ? *holder : own;
  fill(h, x, 1, x.size());
  // first[i] is the number of the first chunk of weight i, and the entry after the last weight is
  // the total. With chunks of 32 rows, weights of 100 and 40 rows give 0, 4, 6; chunk 5 is then
  // local chunk 1 of the second weight and covers its rows 32 to 39.
  std::array<std::size_t, 9> first{};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    MODEL_INVARIANT(x.size() == jobs[i].w->ne0 && jobs[i].y.size() == jobs[i].w->ne1);
    first[i + 1] = first[i] + (jobs[i].w->ne1 + kMatvecChunkRows - 1) / kMatvecChunkRows;
  }
  const BlockQ8K* act = h.blocks[0].data();
  const std::size_t nact = h.blocks[0].size();
  parallel_for(first[jobs.size()], 1, [&](std::size_t c0, std::size_t c1) {
    // Chunk numbers rise within a task, so i only moves forward. The loop below may take several
    // steps at once, both at the start of a task and over a weight without rows.
    std::size_t i = 0;
    for (std::size_t c = c0; c < c1; ++c) {
      while (c >= first[i + 1]) ++i;
      const TensorView& w = *jobs[i].w;
      const std::size_t local = c - first[i];
      const std::size_t r0 = local * kMatvecChunkRows;
      const std::size_t rows = std::min<std::size_t>(kMatvecChunkRows, w.ne1 - r0);
      matvec_chunk(local, jobs[i].y.subspan(r0, rows), k[i], w, row_bytes(w.quant, w.ne0), act, nact);
    }
  });
  for (const MatvecJob& j : jobs) add_tensor_lora(model.lora, j.w->data, x, j.y);
}

std::vector<float> model_matvec(const Model& model, const TensorView& w, std::span<const float> x,
                                QuantizedInput* holder) {
  std::vector<float> y(w.ne1, 0.0f);
  model_matvec_into(model, w, x, y, holder);
  return y;
}

// Multiplies w by b input rows; x and y hold them one after the other. The kernels write in
// another layout, which is turned round at the end.
void model_matmul_into(const Model& model, const TensorView& w, std::span<const float> x, std::size_t b,
                       std::span<float> y, QuantizedInput* holder) {
  MODEL_INVARIANT(x.size() == b * w.ne0 && y.size() == b * w.ne1);
  if (b <= 1 || !model.fast_cpu) {
    for (std::size_t j = 0; j < b; ++j) {
      // Each row is a new input and needs a fresh holder. The caller's holder is not touched on
      // this road.
      QuantizedInput own;
      model_matvec_into(model, w, x.subspan(j * w.ne0, w.ne0), y.subspan(j * w.ne1, w.ne1), &own);
    }
    return;
  }
  const RowKernel one = kernel_for(w);
  auto add_deltas = [&] {
    for (std::size_t j = 0; j < b; ++j)
      add_tensor_lora(model.lora, w.data, x.subspan(j * w.ne0, w.ne0), y.subspan(j * w.ne1, w.ne1));
  };
  if (!one) {
    tensor_matmul(w, x, b, y);
    add_deltas();
    return;
  }
  QuantizedInput own;
  QuantizedInput& h = holder ? *holder : own;
  fill(h, x, b, w.ne0);
  // These are views into the holder's lists, so h must not be refilled or reset until the loop
  // below is done.
  std::vector<ActRow> acts(b);
  for (std::size_t j = 0; j < b; ++j) acts[j] = ActRow{h.blocks[j].data(), h.blocks[j].size()};
  const FourColumnKernel four = select_four_column_kernel(quant_code(w.quant));
  const bool ptq1r = w.quant == QuantType::PTQ1R && !scalar_switch() && !cpu_shared_int_enabled();
  const std::size_t rb = row_bytes(w.quant, w.ne0);
  // work keeps the b results of one weight row side by side: with b = 3, weight row 2 and input 1
  // sit at place 7. A chunk of weight rows is then one unbroken slice, and no two tasks write the
  // same values.
  std::vector<float> work(w.ne1 * b, 0.0f);
  const std::size_t chunks = (w.ne1 + kMatvecChunkRows - 1) / kMatvecChunkRows;
  parallel_for(chunks, 1, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t first = c * kMatvecChunkRows;
      const std::size_t rows = std::min<std::size_t>(kMatvecChunkRows, w.ne1 - first);
      std::span<float> out(work.data() + first * b, rows * b);
      if (ptq1r)
        matmul_rows_chunk_ptq1r(c, out, w, rb, acts, one);
      else
        matmul_rows_chunk_dot4(c, out, w, rb, acts, four, one);
    }
  });
  // Turns the results round into y, where each input row has its ne1 values together.
  for (std::size_t j = 0; j < b; ++j)
    for (std::size_t r = 0; r < w.ne1; ++r) y[j * w.ne1 + r] = work[r * b + j];
  add_deltas();
}

// Joins the rows into one block for model_matmul_into and splits the result again. An empty list
// gives an empty list.
std::vector<std::vector<float>> model_matmul(const Model& model, const TensorView& w,
                                             const std::vector<std::vector<float>>& xs, QuantizedInput* holder) {
  std::vector<float> joined;
  joined.reserve(xs.size() * w.ne0);
  for (const auto& x : xs) {
    MODEL_INVARIANT(x.size() == w.ne0);
    joined.insert(joined.end(), x.begin(), x.end());
  }
  std::vector<float> y(xs.size() * w.ne1, 0.0f);
  model_matmul_into(model, w, joined, xs.size(), y, holder);
  std::vector<std::vector<float>> out(xs.size());
  for (std::size_t j = 0; j < xs.size(); ++j)
    out[j].assign(y.begin() + static_cast<std::ptrdiff_t>(j * w.ne1),
                  y.begin() + static_cast<std::ptrdiff_t>((j + 1) * w.ne1));
  return out;
}

}  // namespace torvex
