// CPU kernel speed against the machine's memory bandwidth.
//
// - Read bandwidth: a 2 GiB buffer of random bytes read by 1, 2, 4 and 8 pool threads.
// - Matrix-vector products per weight type and shape on the same thread
//   counts, each iteration on the next of many distinct matrices laid over at
//   least 2 GiB of random weights, so the weights come from DRAM.
// - Per-kernel single-thread speed on cache-resident rows, scalar against SIMD.
// - The activation quantiser against the product it feeds.
// - The batched row product over eight-row groups against the four-column
//   kernels for P = 4 .. 64 activation rows (one thread, a 32-row chunk of
//   4096-value rows, as the products hand it over), the cost of the repacking
//   alone, and the batched Q8_0 product on cache-resident data on all threads:
//   the machine's multiply-add rate for prefill (the compute bound).
// After the runs a summary table is printed.

#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "common/memory.hpp"
#include "cpu_moe/gemm_rows.hpp"
#include "cpu_moe/int_kernels.hpp"
#include "cpu_moe/int_types.hpp"
#include "cpu_moe/kquant_int.hpp"
#include "cpu_moe/matvec.hpp"
#include "cpu_moe/repack.hpp"
#include "cpu_moe/type_kernels.hpp"

namespace {

using torvex::QuantType;

// Sizes are in bytes. The weight buffer has 128 MiB more than the read test uses because BM_Matvec
// rounds down to whole matrices and so leaves up to one matrix unused. At one byte a value the
// largest shape, 14336 by 4096, takes 56 MiB, so the loss stays within the extra and at least 2
// GiB is still covered.
constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr std::size_t kReadBytes = 2 * kGiB;
constexpr std::size_t kWeightBytes = 2 * kGiB + 128 * (std::size_t{1} << 20);

// One buffer of random bytes serves the bandwidth test and every weight
// matrix.
const std::uint8_t* random_buffer() {
  // Built on the first call and kept until the program ends. That first call also sets the pool's
  // thread count to 0, so a benchmark must fetch the buffer before it sets its own count, or the
  // count would be lost. The size is a whole number of 4096-word pieces (69632 of them), which
  // matters because random_words fills whole pieces only.
  static std::unique_ptr<std::uint64_t[]> buf = [] {
    torvex::set_pool_threads(0);
    return torvex::bench::random_words(kWeightBytes / 8, [](std::size_t n, std::size_t grain, auto&& body) {
      torvex::parallel_for(n, grain, body);
    });
  }();
  return reinterpret_cast<const std::uint8_t*>(buf.get());
}

using torvex::bench::read_range;

// The buffer is fetched before the thread count is set, since building it changes the count. An
// iteration reads the first 2 GiB as 2048 pieces of 1 MiB, and the summary uses the result as the
// 100% mark for matvec at the same thread count.
void BM_ReadBandwidth(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::uint8_t* buf = random_buffer();
  torvex::set_pool_threads(threads);
  torvex::bench::run_read_bandwidth(state, buf, kReadBytes, [](std::size_t n, std::size_t grain, auto&& body) { torvex::parallel_for(n, grain, body); });
  // The pool is shared by all benchmarks in the process, so the count is put back for those that
  // run next.
  torvex::set_pool_threads(0);
}

struct Shape {
  std::size_t rows, cols;
};
// A benchmark argument is a position in this table. Each cols value also needs a quantize_q8k run
// of the same length in register_all, otherwise the summary leaves that shape out of its quantiser
// table.
const Shape kShapes[] = {{14336, 4096}, {4096, 14336}, {4096, 4096}, {768, 2048}};

// The position is the first argument of matvec, while the summary finds results by type name. Each
// entry adds 16 runs (four shapes at four thread counts) of at least 0.3 s, so the 24 types take
// about two minutes or more.
const QuantType kTypes[] = {QuantType::Q8_0, QuantType::Q4_0, QuantType::Q4_1, QuantType::Q5_0,
                            QuantType::Q5_1, QuantType::Q8_1, QuantType::Q8K,
                            QuantType::Q2K,  QuantType::Q3K,  QuantType::Q4K,  QuantType::Q5K,
                            QuantType::Q6K,  QuantType::Q2_0, QuantType::TQ1_0, QuantType::PTQ1_0,
                            QuantType::PTQ1R, QuantType::NVFP4,
                            // reached through the integer set only (IQ: until their per-type kernels exist)
                            QuantType::Q1_0, QuantType::PQ2_0, QuantType::TQ2_0, QuantType::MXFP4,
                            QuantType::IQ2XXS, QuantType::IQ3S, QuantType::IQ4XS};

// Used both in the run's label and in the key the summary looks up, so the two agree whatever the
// format is.
std::string shape_name(const Shape& s) { return std::to_string(s.rows) + "x" + std::to_string(s.cols); }

using torvex::bench::random_floats;

// Times the product alone: the activations are quantised and the kernel is chosen before the loop.
// The thread count is set after random_buffer() has returned, because the buffer's first use
// resets it.
void BM_Matvec(benchmark::State& state) {
  const QuantType type = kTypes[state.range(0)];
  const Shape shape = kShapes[state.range(1)];
  const int threads = static_cast<int>(state.range(2));
  const std::size_t rb = torvex::row_bytes(type, shape.cols);
  const std::size_t matrix = rb * shape.rows;
  // Rounded down, so that the last matrix ends inside the buffer. At one byte a value a 14336 by
  // 4096 matrix is 56 MiB, and 2176 / 56 gives 38 matrices, or 2128 MiB.
  const std::size_t count = kWeightBytes / matrix;  // at least 2 GiB of distinct weights
  const std::uint8_t* buf = random_buffer();
  const auto act = torvex::quantize_q8k(random_floats(shape.cols, 1));
  const torvex::RowKernel kernel = torvex::select_row_kernel(torvex::quant_code(type));
  std::vector<float> out(shape.rows);
  torvex::set_pool_threads(threads);
  std::size_t next = 0;
  for (auto _ : state) {
    torvex::TensorView w;
    // Steps through the matrices in turn and wraps to the first after the last. A matrix comes
    // round again only after all the others have been read, by which time the caches hold other
    // data.
    w.data = buf + (next++ % count) * matrix;
    w.len = matrix;
    w.ne0 = shape.cols;
    w.ne1 = shape.rows;
    w.quant = type;
    torvex::matvec_rows_parallel(w, act.data(), act.size(), out, kernel);
    benchmark::DoNotOptimize(out.data());
  }
  torvex::set_pool_threads(0);
  // Only weight bytes are counted, not activations or results, so the figure can be set directly
  // against the read bandwidth.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * matrix));
  // The label doubles as the key of matvec_ and matvec_s_: type name, shape, then the thread
  // count, as in "14336x4096 t8" after the name. print_summary builds the same string, and a
  // change on one side alone turns the table's cells into dashes.
  state.SetLabel(std::string(torvex::quant_type_name(type)) + " " + shape_name(shape) + " t" + std::to_string(threads));
}

// The forms of one type in the integer set. A one-row kernel returns the dot product with one
// activation row; a four-column kernel writes four results to its output, one for each activation
// row.
struct KernelForms {
  QuantType type;
  torvex::RowKernel scalar, simd;
  torvex::FourColumnKernel four_scalar, four_simd;
};
// Every entry fills all four pointers, and register_all relies on this by registering the four
// forms without a null check. IQ1M names the same function as scalar and SIMD, so its ratios in
// the summary compare a function with itself.
const KernelForms kForms[] = {
    {QuantType::Q8_0, torvex::dot_q8_0_int, torvex::dot_q8_0_int_simd, torvex::dot4_q8_0_int, torvex::dot4_q8_0_int_simd},
    {QuantType::Q4_0, torvex::dot_q4_0_int, torvex::dot_q4_0_int_simd, torvex::dot4_q4_0_int, torvex::dot4_q4_0_int_simd},
    {QuantType::Q4_1, torvex::dot_q4_1_int, torvex::dot_q4_1_int_simd, torvex::dot4_q4_1_int, torvex::dot4_q4_1_int_simd},
    {QuantType::Q5_0, torvex::dot_q5_0_int, torvex::dot_q5_0_int_simd, torvex::dot4_q5_0_int, torvex::dot4_q5_0_int_simd},
    {QuantType::Q5_1, torvex::dot_q5_1_int, torvex::dot_q5_1_int_simd, torvex::dot4_q5_1_int, torvex::dot4_q5_1_int_simd},
    {QuantType::Q8_1, torvex::dot_q8_1_int, torvex::dot_q8_1_int_simd, torvex::dot4_q8_1_int, torvex::dot4_q8_1_int_simd},
    {QuantType::Q8K, torvex::dot_q8_k_int, torvex::dot_q8_k_int_simd, torvex::dot4_q8_k_int, torvex::dot4_q8_k_int_simd},
#define TORVEX_FORMS(T, n) \
  {QuantType::T, torvex::dot_##n##_int, torvex::dot_##n##_int_simd, torvex::dot4_##n##_int, torvex::dot4_##n##_int_simd}
    TORVEX_FORMS(Q1_0, q1_0), TORVEX_FORMS(Q2_0, q2_0), TORVEX_FORMS(PQ2_0, pq2_0), TORVEX_FORMS(TQ1_0, tq1_0),
    TORVEX_FORMS(TQ2_0, tq2_0), TORVEX_FORMS(PTQ1_0, ptq1_0), TORVEX_FORMS(PTQ1R, ptq1_0r),
    TORVEX_FORMS(MXFP4, mxfp4), TORVEX_FORMS(NVFP4, nvfp4), TORVEX_FORMS(Q2K, q2_k), TORVEX_FORMS(Q3K, q3_k),
    TORVEX_FORMS(Q4K, q4_k), TORVEX_FORMS(Q5K, q5_k), TORVEX_FORMS(Q6K, q6_k), TORVEX_FORMS(IQ1S, iq1_s),
    {QuantType::IQ1M, torvex::dot_iq1_m_int, torvex::dot_iq1_m_int, torvex::dot4_iq1_m_int, torvex::dot4_iq1_m_int},
    TORVEX_FORMS(IQ2XXS, iq2_xxs), TORVEX_FORMS(IQ2XS, iq2_xs), TORVEX_FORMS(IQ2S, iq2_s),
    TORVEX_FORMS(IQ3XXS, iq3_xxs), TORVEX_FORMS(IQ3S, iq3_s), TORVEX_FORMS(IQ4XS, iq4_xs),
    TORVEX_FORMS(IQ4NL, iq4_nl),
#undef TORVEX_FORMS
};
// Indexed by the form argument. The order must match the switch in BM_Kernel, and the words are
// the ones print_summary looks up in kernel_.
const char* const kFormNames[] = {"scalar", "simd", "four_scalar", "four_simd"};

// 32 rows of 4096 values: cache-resident weights (at most 37 KB) and four
// activation rows. `call(out, row, row_bytes, rows)` runs one kernel form on
// one weight row; the rate counts weight bytes (a four-column call reads each
// weight once for four rows).
template <class Call>
void run_cache_resident(benchmark::State& state, QuantType type, std::uint32_t seed, const std::string& label,
                        Call call) {
  constexpr std::size_t kCols = 4096, kRows = 32;
  const std::size_t rb = torvex::row_bytes(type, kCols);
  const std::uint8_t* w = random_buffer();
  // rows holds pointers into acts, so acts must stay alive and unchanged while the kernels run.
  // The seeds seed to seed + 3 give four different activation rows.
  std::vector<torvex::BlockQ8K> acts[4];
  torvex::ActRow rows[4];
  for (std::uint32_t c = 0; c < 4; ++c) {
    acts[c] = torvex::quantize_q8k(random_floats(kCols, seed + c));
    rows[c] = {acts[c].data(), acts[c].size()};
  }
  // Sized for the four-column forms; the one-row forms write out[0] only.
  float out[4];
  for (auto _ : state) {
    for (std::size_t r = 0; r < kRows; ++r) {
      call(out, w + r * rb, rb, rows);
      benchmark::DoNotOptimize(out);
    }
  }
  // The count is the same for one-row and four-column forms, though the latter do four dot
  // products per weight row. At equal GB/s a four-column kernel therefore does four times the
  // work, which the summary's 4c/1r column takes into account.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRows * rb));
  state.SetLabel(std::string(torvex::quant_type_name(type)) + " " + label);
}

void BM_Kernel(benchmark::State& state) {
  const KernelForms& k = kForms[state.range(0)];
  const int form = static_cast<int>(state.range(1));
  run_cache_resident(state, k.type, 10, kFormNames[form],
                     [&](float* out, const std::uint8_t* row, std::size_t rb, const torvex::ActRow* rows) {
                       // The switch runs once per weight row inside the timed loop, for every form
                       // alike. One-row forms use the first of the four activation rows and ignore
                       // the rest.
                       switch (form) {
                         case 0: out[0] = k.scalar(row, rb, rows[0].blocks, rows[0].count); break;
                         case 1: out[0] = k.simd(row, rb, rows[0].blocks, rows[0].count); break;
                         case 2: k.four_scalar(out, row, rb, rows); break;
                         default: k.four_simd(out, row, rb, rows); break;
                       }
                     });
}

// The per-type kernels (what the selectors hand out by default): scalar and
// SIMD one-row forms and the AVX2 four-column kernel, where the type has them
// (for Q4_0 .. Q5_1 the four-row form of the one-row kernel that products of
// several inputs take).
struct TypeForms {
  // A null pointer means that the type has no such form. BM_TypeKernel calls the pointers
  // unchecked and depends on register_all to leave those forms out.
  QuantType type;
  torvex::RowKernel scalar, simd;
  torvex::FourColumnKernel four;
};
const TypeForms kTypeForms[] = {
    {QuantType::Q2K, torvex::dot_q2_k_scalar, torvex::dot_q2_k_avx2, torvex::dot4_q2_k_avx2},
    {QuantType::Q3K, torvex::dot_q3_k_scalar, torvex::dot_q3_k_avx2, torvex::dot4_q3_k_avx2},
    {QuantType::Q4K, torvex::dot_q4_k_scalar, torvex::dot_q4_k_avx2, torvex::dot4_q4_k_avx2},
    {QuantType::Q5K, torvex::dot_q5_k_scalar, torvex::dot_q5_k_avx2, torvex::dot4_q5_k_avx2},
    {QuantType::Q6K, torvex::dot_q6_k_scalar, torvex::dot_q6_k_avx2, torvex::dot4_q6_k_avx2},
    {QuantType::Q8_0, torvex::dot_q8_0_scalar, torvex::dot_q8_0_avx2, torvex::dot4_q8_0_avx2},
    {QuantType::Q4_0, torvex::dot_q4_0_scalar, torvex::dot_q4_0_avx2, torvex::dot_q4_0_avx2_x4},
    {QuantType::Q4_1, torvex::dot_q4_1_scalar, torvex::dot_q4_1_avx2, torvex::dot_q4_1_avx2_x4},
    {QuantType::Q5_0, torvex::dot_q5_0_scalar, torvex::dot_q5_0_avx2, torvex::dot_q5_0_avx2_x4},
    {QuantType::Q5_1, torvex::dot_q5_1_scalar, torvex::dot_q5_1_avx2, torvex::dot_q5_1_avx2_x4},
    {QuantType::Q2_0, torvex::dot_q2_0_scalar, torvex::dot_q2_0_avx2, torvex::dot4_q2_0_avx2},
    {QuantType::TQ1_0, torvex::dot_tq1_0_scalar, torvex::dot_tq1_0_avx2, nullptr},
    {QuantType::PTQ1_0, nullptr, torvex::dot_ptq1_0_avx2, torvex::dot4_ptq1_0_avx2},
    {QuantType::PTQ1R, nullptr, torvex::dot_ptq1_0r_avx2, torvex::dot4_ptq1_0r_avx2},
    {QuantType::NVFP4, torvex::dot_nvfp4_scalar, torvex::dot_nvfp4_avx2, nullptr},
};
// One name more than TypeForms has pointers: form 3, the chunk, takes its kernel from
// select_kernels instead. Its label is written out in BM_TypeKernel and has to keep the same word
// for the summary to find it.
const char* const kTypeFormNames[] = {"scalar", "simd", "four", "chunk"};

void BM_TypeKernel(benchmark::State& state) {
  const TypeForms& k = kTypeForms[state.range(0)];
  const int form = static_cast<int>(state.range(1));
  // Handled apart because a chunk routine takes all 32 rows in one call, whereas
  // run_cache_resident calls a kernel row by row. Both count 32 rows of weight bytes per
  // iteration, so the figures can be compared.
  if (form == 3) {
    // The 32 rows as one chunk through the chunk routine the table selects
    // (the road of the model's and the matrix layer's products).
    const torvex::KernelChoice choice = torvex::select_kernels(torvex::quant_code(k.type));
    constexpr std::size_t kCols = 4096, kRows = 32;
    const std::size_t rb = torvex::row_bytes(k.type, kCols);
    const auto act = torvex::quantize_q8k(random_floats(kCols, 20));
    torvex::TensorView w{random_buffer(), kRows * rb, kCols, kRows, 1.0f, k.type};
    // One result per weight row, as there is a single activation row here.
    float out[kRows];
    for (auto _ : state) {
      choice.chunk(0, std::span<float>(out), w, rb, act.data(), act.size(), choice.one);
      benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRows * rb));
    state.SetLabel(std::string(torvex::quant_type_name(k.type)) + " chunk");
    return;
  }
  run_cache_resident(state, k.type, 20, kTypeFormNames[form],
                     [&](float* out, const std::uint8_t* row, std::size_t rb, const torvex::ActRow* rows) {
                       switch (form) {
                         case 0: out[0] = k.scalar(row, rb, rows[0].blocks, rows[0].count); break;
                         case 1: out[0] = k.simd(row, rb, rows[0].blocks, rows[0].count); break;
                         // Only form 2 gets here, since form 3 has already returned.
                         default: k.four(out, row, rb, rows); break;
                       }
                     });
}

// The result is created and destroyed in every iteration, so the time includes its storage. The
// summary uses the time per iteration, not the item rate, and finds it by the length given as
// argument.
void BM_Quantize(benchmark::State& state) {
  const auto x = random_floats(static_cast<std::size_t>(state.range(0)), 3);
  for (auto _ : state) {
    auto q = torvex::quantize_q8k(x);
    benchmark::DoNotOptimize(q.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * x.size()));
}

// Valid weight rows of a batched type: random codes with small finite scales.
std::vector<std::uint8_t> batched_rows(QuantType type, std::size_t rows, std::size_t cols) {
  const std::size_t rb = torvex::row_bytes(type, cols);
  // A copy, because the scales are overwritten below and the shared buffer has to stay as it is
  // for the other benchmarks.
  std::vector<std::uint8_t> w(random_buffer(), random_buffer() + rows * rb);
  const std::size_t bb = torvex::block_bytes(type);
  std::vector<std::size_t> halves;
  switch (type) {
    case QuantType::Q8_0: halves = {0}; break;
    case QuantType::Q2K: halves = {80, 82}; break;
    case QuantType::Q3K: halves = {108}; break;
    case QuantType::Q4K: case QuantType::Q4_1: case QuantType::Q5_1: halves = {0, 2}; break;
    case QuantType::Q4_0: case QuantType::Q5_0: halves = {0}; break;
    default: halves = {208}; break;
  }
  // As a half float this has exponent field 5 and a zero fraction, which is 2 to the power 5 - 15,
  // or 1/1024.
  const std::uint16_t small = 0x1400;  // about 0.001
  for (std::size_t at = 0; at + bb <= w.size(); at += bb)
    for (std::size_t h : halves) std::memcpy(w.data() + at + h, &small, 2);
  return w;
}

// The position in this table is the first argument of batched and the only one of repack, so both
// cover the same types.
const QuantType kBatchedTypes[] = {QuantType::Q4_0, QuantType::Q4_1, QuantType::Q5_0, QuantType::Q5_1, QuantType::Q8_0,
                                   QuantType::Q2K,  QuantType::Q3K,  QuantType::Q4K,  QuantType::Q5K,  QuantType::Q6K};

// rows points into the storage of the vectors in blocks. Moving a Batch keeps the pointers good,
// because the inner storage moves along; a copy's rows would still point into the original.
struct Batch {
  std::vector<std::vector<torvex::BlockQ8K>> blocks;
  std::vector<torvex::ActRow> rows;
};
Batch activation_rows(std::size_t p, std::size_t cols) {
  Batch b;
  // A different seed for each row, so the p activation rows differ from one another but are the
  // same in every run, for both forms.
  for (std::size_t a = 0; a < p; ++a) b.blocks.push_back(torvex::quantize_q8k(random_floats(cols, 40 + a)));
  for (auto& v : b.blocks) b.rows.push_back({v.data(), v.size()});
  return b;
}

// One 32-row chunk of 4096-value rows against P activation rows: the batched
// product (form 0) or the four-column kernel in fours and the one-row kernel
// for the rest (form 1; the 32-value types: their one-row kernel's four-input
// form). Counted in dot products of 4096 values per second.
void BM_Batched(benchmark::State& state) {
  // Both forms work on the same weights and activations, so their ratio compares the same p times
  // 32 dot products done in two ways.
  const QuantType type = kBatchedTypes[state.range(0)];
  const std::size_t p = static_cast<std::size_t>(state.range(1));
  const bool batched = state.range(2) == 0;
  constexpr std::size_t kCols = 4096, kRows = 32;
  const std::size_t rb = torvex::row_bytes(type, kCols);
  const auto w = batched_rows(type, kRows, kCols);
  const Batch acts = activation_rows(p, kCols);
  torvex::KernelChoice k = torvex::select_kernels(torvex::quant_code(type));
  // Some types have no four-column kernel in the selector's table. For them the four-input form
  // that belongs to the chosen one-row kernel stands in, so that form 1 has a kernel to call.
  if (k.four == nullptr) k.four = torvex::legacy_rows_x4(k.one);
  torvex::TensorView view{w.data(), w.size(), kCols, kRows, 1.0f, type};
  // One result for each pair of weight row and activation row.
  std::vector<float> out(kRows * p);
  for (auto _ : state) {
    if (batched) {
      // The batched product can decline by returning false. The run is then marked as failed, and
      // the break is needed because SkipWithError does not leave the loop by itself.
      // SummaryReporter passes over failed runs, so the table shows 0 for it.
      if (!torvex::gemm_rows_fast(torvex::quant_code(type), w, rb, acts.rows, 1.0f, out)) {
        state.SkipWithError("the batched product declined");
        break;
      }
    } else {
      torvex::matmul_rows_chunk_dot4(0, out, view, rb, acts.rows, k.four, k.one);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Dot products, not bytes: with P = 64 an iteration counts 32 * 64 = 2048.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows * p));
  state.SetLabel(std::string(torvex::quant_type_name(type)) + " P" + std::to_string(p) + (batched ? " batched" : " four"));
}

// Repacking alone: eight 4096-value rows into their groups; bytes of source rows per second.
void BM_Repack(benchmark::State& state) {
  const QuantType type = kBatchedTypes[state.range(0)];
  constexpr std::size_t kCols = 4096;
  // nb is the number of blocks in a row. The eight rows yield one group per block position, which
  // is why the destination holds nb groups.
  const std::size_t rb = torvex::row_bytes(type, kCols), nb = rb / torvex::block_bytes(type);
  const std::size_t group = torvex::x8_group_bytes(torvex::quant_code(type));
  const auto w = batched_rows(type, 8, kCols);
  std::vector<std::uint8_t> dst(nb * group);
  for (auto _ : state) {
    torvex::repack_x8(torvex::quant_code(type), w.data(), w.size(), rb, dst.data(), dst.size());
    benchmark::DoNotOptimize(dst.data());
  }
  // Source bytes of the eight rows, whatever the size of the groups written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 8 * rb));
  state.SetLabel(torvex::quant_type_name(type));
}

// The compute bound: every pool thread runs the batched Q8_0 product on its
// own cache-resident chunk (32 rows of 4096 values against 64 activation
// rows). Counted in byte multiply-adds per second.
void BM_MultiplyAddPeak(benchmark::State& state) {
  // batched_rows reaches random_buffer(), whose first use resets the pool, so the weights are
  // prepared before the thread count is set.
  const int threads = static_cast<int>(state.range(0));
  constexpr std::size_t kCols = 4096, kRows = 32, kP = 64;
  const std::size_t rb = torvex::row_bytes(QuantType::Q8_0, kCols);
  const auto w = batched_rows(QuantType::Q8_0, kRows, kCols);
  const Batch acts = activation_rows(kP, kCols);
  torvex::set_pool_threads(threads);
  for (auto _ : state) {
    // As many pieces as threads, with a grain of one. The weights and activations are only read
    // and are shared by all pieces, while each call of the body has its own out, so no two threads
    // write to the same results.
    torvex::parallel_for(static_cast<std::size_t>(threads), 1, [&](std::size_t b, std::size_t e) {
      std::vector<float> out(kRows * kP);
      for (std::size_t i = b; i < e; ++i)
        torvex::gemm_rows_fast(torvex::quant_code(QuantType::Q8_0), w, rb, acts.rows, 1.0f, out);
      benchmark::DoNotOptimize(out.data());
    });
  }
  torvex::set_pool_threads(0);
  // A piece does 32 * 4096 * 64 = 8388608 multiply-adds, so an iteration on eight threads counts
  // 67108864.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * threads * kRows * kCols * kP));
}

// The names given here are the ones ReportRuns compares against; a renamed benchmark still runs
// but drops out of the summary. Runs that use the pool ask for real time, because rates are
// otherwise taken from the main thread's CPU time and would miss the work of the others.
void register_all() {
  for (int t : {1, 2, 4, 8}) benchmark::RegisterBenchmark("read_bandwidth", BM_ReadBandwidth)->Arg(t)->UseRealTime()->MinTime(1.0);
  for (int ty = 0; ty < static_cast<int>(std::size(kTypes)); ++ty)
    for (int s = 0; s < static_cast<int>(std::size(kShapes)); ++s)
      for (int t : {1, 2, 4, 8})
        benchmark::RegisterBenchmark("matvec", BM_Matvec)->Args({ty, s, t})->UseRealTime()->MinTime(0.3);
  for (int k = 0; k < static_cast<int>(std::size(kForms)); ++k)
    for (int f = 0; f < 4; ++f) benchmark::RegisterBenchmark("kernel", BM_Kernel)->Args({k, f})->MinTime(0.2);
  for (int k = 0; k < static_cast<int>(std::size(kTypeForms)); ++k) {
    const TypeForms& f = kTypeForms[k];
    // Indexed by form, in the order of kTypeFormNames. The last entry asks the selector for a
    // one-row kernel, since the chunk form passes that kernel on instead of one from the table.
    const bool has[] = {f.scalar != nullptr, f.simd != nullptr, f.four != nullptr,
                        torvex::select_kernels(torvex::quant_code(f.type)).one != nullptr};
    for (int form = 0; form < 4; ++form)
      if (has[form]) benchmark::RegisterBenchmark("type_kernel", BM_TypeKernel)->Args({k, form})->MinTime(0.2);
  }
  // These are the column counts that occur in kShapes, so each product in the summary finds the
  // time to quantise its activations.
  for (int n : {2048, 4096, 14336}) benchmark::RegisterBenchmark("quantize_q8k", BM_Quantize)->Arg(n)->MinTime(0.2);
  for (int ty = 0; ty < static_cast<int>(std::size(kBatchedTypes)); ++ty) {
    for (int p : {4, 8, 16, 32, 64})
      for (int form : {0, 1}) benchmark::RegisterBenchmark("batched", BM_Batched)->Args({ty, p, form})->MinTime(0.2);
    benchmark::RegisterBenchmark("repack", BM_Repack)->Arg(ty)->MinTime(0.2);
  }
  for (int t : {1, 8}) benchmark::RegisterBenchmark("multiply_add_peak", BM_MultiplyAddPeak)->Arg(t)->UseRealTime()->MinTime(1.0);
}

// Collects the figures of every run for the summary table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // The base class prints the usual console lines first. The figures are then filed by benchmark
  // name, under the run's label or its numeric argument. If a run is repeated, the last repetition
  // replaces the earlier ones.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Aggregates such as the mean of repetitions are left out too, as they would overwrite the
      // figures of real runs.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // Registering a benchmark with another time unit would make this factor wrong, as the
      // library scales the value to the unit of the run.
      const double seconds = r.GetAdjustedRealTime() * 1e-9;  // per iteration, time unit ns
      const auto bps = r.counters.find("bytes_per_second");
      const double gbs = bps != r.counters.end() ? bps->second.value / 1e9 : 0.0;
      const std::string name = r.run_name.function_name;
      const std::string args = r.run_name.args;
      if (name == "read_bandwidth") {
        // The argument text is just the number, here the thread count, because these benchmarks
        // take a single unnamed argument.
        read_[std::stoi(args)] = gbs;
      } else if (name == "matvec") {
        matvec_[r.report_label] = gbs;
        matvec_s_[r.report_label] = seconds;
      } else if (name == "kernel") {
        kernel_[r.report_label] = gbs;
      } else if (name == "type_kernel") {
        type_kernel_[r.report_label] = gbs;
      } else if (name == "quantize_q8k") {
        quant_s_[std::stoi(args)] = seconds;
      } else if (name == "batched") {
        const auto ips = r.counters.find("items_per_second");
        batched_[r.report_label] = ips != r.counters.end() ? ips->second.value : 0.0;
      } else if (name == "repack") {
        repack_[r.report_label] = gbs;
      } else if (name == "multiply_add_peak") {
        const auto ips = r.counters.find("items_per_second");
        peak_[std::stoi(args)] = ips != r.counters.end() ? ips->second.value : 0.0;
      }
    }
  }

  // To be called after the runs, as it only reads the maps. Runs excluded by a filter leave no
  // entry, and the lookups then print a dash or zero or skip the line.
  void print_summary() const {
    std::printf("\n=== Summary ===\n\nRead bandwidth (2 GiB, pool threads)\n");
    for (const auto& [t, g] : read_) std::printf("  %d thread%s  %7.2f GB/s\n", t, t == 1 ? " " : "s", g);
    std::printf("\nMatrix-vector products (weights from DRAM): GB/s of weights and %% of read bandwidth\n");
    std::printf("  %-7s %-11s", "type", "shape");
    for (int t : {1, 2, 4, 8}) std::printf("   t%-2d GB/s    %%", t);
    std::printf("  t8/(8*t1)\n");
    for (QuantType ty : kTypes)
      for (const Shape& s : kShapes) {
        std::printf("  %-7s %-11s", torvex::quant_type_name(ty), shape_name(s).c_str());
        for (int t : {1, 2, 4, 8}) {
          const std::string key = std::string(torvex::quant_type_name(ty)) + " " + shape_name(s) + " t" + std::to_string(t);
          const auto it = matvec_.find(key);
          const auto rb = read_.find(t);
          if (it == matvec_.end()) {
            std::printf("  %9s %5s", "-", "-");
          } else {
            // Compared with the bandwidth at the same thread count: 30 GB/s of weights against 40
            // GB/s read prints 75%. It prints 0% when the bandwidth run is absent.
            const double pct = rb != read_.end() && rb->second > 0 ? 100.0 * it->second / rb->second : 0.0;
            std::printf("  %9.2f %4.0f%%", it->second, pct);
          }
        }
        // Thread scaling: eight threads against eight times one thread.
        const std::string base = std::string(torvex::quant_type_name(ty)) + " " + shape_name(s) + " t";
        const auto t1 = matvec_.find(base + "1"), t8 = matvec_.find(base + "8");
        // With 10 GB/s on one thread and 60 on eight, this gives 60 / 80 = 75%. The column stays
        // empty unless both runs exist.
        if (t1 != matvec_.end() && t8 != matvec_.end() && t1->second > 0)
          std::printf("  %8.0f%%", 100.0 * t8->second / (8 * t1->second));
        std::printf("\n");
      }
    std::printf("\nKernels, one thread, cache-resident (GB/s of weights; SIMD / scalar)\n");
    std::printf("  %-8s %9s %9s %6s %12s %12s %6s %9s\n", "type", "scalar", "simd", "ratio", "four_scalar", "four_simd",
                "ratio", "4c/1r");
    for (const KernelForms& k : kForms) {
      const std::string n = torvex::quant_type_name(k.type);
      // A missing run reads as 0, and the ratios below test their divisor for that before
      // dividing.
      const auto get = [&](const char* f) {
        const auto it = kernel_.find(n + " " + f);
        return it == kernel_.end() ? 0.0 : it->second;
      };
      const double s = get("scalar"), v = get("simd"), fs = get("four_scalar"), fv = get("four_simd");
      // 4c/1r: dot products per second of the four-column SIMD form over the one-row SIMD form.
      std::printf("  %-8s %9.2f %9.2f %5.1fx %12.2f %12.2f %5.1fx %8.1fx\n", n.c_str(), s, v, s > 0 ? v / s : 0.0, fs,
                  fv, fs > 0 ? fv / fs : 0.0, v > 0 ? 4 * fv / v : 0.0);
    }
    std::printf("\nPer-type kernels, one thread, cache-resident (GB/s of weights; SIMD / scalar; chunk: 32 rows\n"
                "through the selected chunk routine and one-row kernel)\n");
    std::printf("  %-8s %9s %9s %6s %9s %9s\n", "type", "scalar", "simd", "ratio", "four", "chunk");
    for (const TypeForms& k : kTypeForms) {
      const std::string n = torvex::quant_type_name(k.type);
      const auto get = [&](const char* f) {
        const auto it = type_kernel_.find(n + " " + f);
        return it == type_kernel_.end() ? 0.0 : it->second;
      };
      // Zero stands for a form that the type lacks or that was not run; ratio, four and chunk then
      // print a dash.
      const double s = get("scalar"), v = get("simd"), f = get("four"), c = get("chunk");
      std::printf("  %-8s %9.2f %9.2f ", n.c_str(), s, v);
      if (s > 0) std::printf("%5.1fx", v / s); else std::printf("%6s", "-");
      if (f > 0) std::printf(" %9.2f", f); else std::printf(" %9s", "-");
      if (c > 0) std::printf(" %9.2f\n", c); else std::printf(" %9s\n", "-");
    }
    std::printf("\nQuantiser against the product it feeds (8 threads)\n");
    for (QuantType ty : {QuantType::Q8_0, QuantType::Q4_0})
      for (const Shape& s : kShapes) {
        const std::string key = std::string(torvex::quant_type_name(ty)) + " " + shape_name(s) + " t8";
        const auto m = matvec_s_.find(key);
        // Found by columns alone, since a product quantises one activation vector of that length
        // whatever its number of rows.
        const auto q = quant_s_.find(static_cast<int>(s.cols));
        // Both times are needed, and the iterators must not be used when either is missing.
        if (m == matvec_s_.end() || q == quant_s_.end()) continue;
        std::printf("  %-6s %-11s quantise %8.2f us  product %9.2f us  %5.2f%%\n", torvex::quant_type_name(ty),
                    shape_name(s).c_str(), q->second * 1e6, m->second * 1e6, 100.0 * q->second / m->second);
      }
    std::printf("\nBatched row product against the four-column kernels, one thread, one 32-row chunk of 4096-value rows\n"
                "(dot products per second, millions; ratio batched / four-column)\n");
    std::printf("  %-6s", "type");
    for (int p : {4, 8, 16, 32, 64}) std::printf("   P%-2d batched   four  ratio", p);
    std::printf("   repack GB/s\n");
    for (QuantType ty : kBatchedTypes) {
      const std::string n = torvex::quant_type_name(ty);
      std::printf("  %-6s", n.c_str());
      for (int p : {4, 8, 16, 32, 64}) {
        const auto get = [&](const char* f) {
          // Rebuilds BM_Batched's label, for example "P64 batched" after the type name. Values are
          // in millions.
          const auto it = batched_.find(n + " P" + std::to_string(p) + " " + f);
          return it == batched_.end() ? 0.0 : it->second / 1e6;
        };
        const double b = get("batched"), f = get("four");
        std::printf("  %10.2f %6.2f %5.2fx", b, f, f > 0 ? b / f : 0.0);
      }
      const auto rp = repack_.find(n);
      std::printf("  %8.2f\n", rp == repack_.end() ? 0.0 : rp->second);
    }
    std::printf("\nCompute bound: batched Q8_0 product on cache-resident data (byte multiply-adds per second)\n");
    for (const auto& [t, v] : peak_) std::printf("  %d thread%s  %8.1f G/s\n", t, t == 1 ? " " : "s", v / 1e9);
  }

 private:
  // The string keys are run labels. batched_ holds dot products per second and repack_ GB/s.
  std::map<std::string, double> batched_, repack_;
  std::map<int, double> peak_;
  std::map<int, double> read_;
  // matvec_s_ is in seconds per iteration; the other three are in GB/s of weights.
  std::map<std::string, double> matvec_, matvec_s_, kernel_, type_kernel_;
  std::map<int, double> quant_s_;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize takes the library's own flags out of argv, so whatever is left is unknown and ends
  // the program before anything is registered or run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  SummaryReporter reporter;
  // The reporter is passed in so that it sees every run; it must outlive this call because the
  // summary is printed from what it collected.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
