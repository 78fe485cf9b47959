// The weight decoders and products of the kernel text through the CUDA back
// end on the host execution: dequant against the published dequantisation
// vectors bit for bit, gemv and gemvn against the host row decoder times the
// input in double.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/core.h>

#include "backend/kernel_names.hpp"
#include "cuda/gpu_impl.hpp"
#include "cuda/products.hpp"
#include "host/host_gpu.hpp"
#include "quant/dequant.hpp"
#include "support/gguf_fixture.hpp"
#include "support/shared_data.hpp"

namespace torvex::cuda {
namespace {

struct Vectors {
  QuantType type;
  std::vector<std::uint8_t> blocks;
  std::vector<float> values;  // the published decoding
};

// The published vectors of every type that has CUDA kernels.
std::vector<Vectors> published() {
  const auto dir = test::shared_data_dir() / "dequant-vectors";
  std::ifstream manifest(dir / "manifest.tsv");
  std::vector<Vectors> out;
  std::string line;
  std::getline(manifest, line);
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string name;
    unsigned id = 0, bsize = 0, bbytes = 0, n_blocks = 0;
    fields >> name >> id >> bsize >> bbytes >> n_blocks;
    if (name.find('.') != std::string::npos) continue;
    auto type = quant_type_from_ggml(id);
    if (!type || !gemv_path(*type)) continue;
    Vectors v{*type, test::read_bytes(dir / (name + ".blocks.bin")), {}};
    const auto f = test::read_bytes(dir / (name + ".f32.bin"));
    v.values.resize(f.size() / 4);
    std::memcpy(v.values.data(), f.data(), f.size());
    out.push_back(std::move(v));
  }
  return out;
}

class HostProducts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = host::open_cuda_host();
    ASSERT_TRUE(b) << fmt::format("{:#}", b.error());
    be = std::move(*b);
  }

  GpuBuffer put(const void* p, std::size_t n) {
    auto b = be->alloc(n);
    EXPECT_TRUE(b);
    EXPECT_TRUE(be->upload(p, n, *b, 0));
    return *b;
  }

  std::vector<float> get(const GpuBuffer& b, std::size_t n) {
    std::vector<float> out(n);
    EXPECT_TRUE(be->download(b, 0, out.data(), n * 4));
    return out;
  }

  std::unique_ptr<Backend> be;
};

// Whole rows of the published blocks, decoded on the device: the same bits
// (the float types: their first 256 values, the rest are the edge values
// outside a row's multiple).
TEST_F(HostProducts, DequantMatchesThePublishedVectorsBitForBit) {
  const auto sets = published();
  ASSERT_EQ(sets.size(), 24u);
  for (const auto& v : sets) {
    SCOPED_TRACE(quant_type_name(v.type));
    const std::uint64_t cols = block_size(v.type) == 1 ? 256 : v.values.size();
    const GpuBuffer w = put(v.blocks.data(), v.blocks.size());
    auto out = be->alloc(cols * 4);
    ASSERT_TRUE(out);
    DeviceMatrix m{w, 1, cols, w.addr, 1.0f, v.type};
    ASSERT_TRUE(be->dequant(m, 1, out->addr));
    const auto got = get(*out, cols);
    std::size_t bad = 0;
    for (std::size_t i = 0; i < cols; ++i)
      if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(v.values[i]) && bad++ < 3)
        ADD_FAILURE() << "value " << i << ": " << got[i] << ", published " << v.values[i];
    EXPECT_EQ(bad, 0u);
  }
}

// gemv (one input) and gemvn (three) over rows of published blocks, with a
// row length that leaves a partial super-block where the type allows one.
TEST_F(HostProducts, ProductsMatchTheRowDecoderInDouble) {
  std::mt19937 rng(49);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (const auto& v : published()) {
    SCOPED_TRACE(quant_type_name(v.type));
    const std::uint64_t bs = std::max<std::uint32_t>(block_size(v.type), 32);
    const std::uint64_t bb = row_bytes(v.type, bs);
    const std::uint64_t rows = 3;
    std::uint64_t per_row = v.blocks.size() / bb / rows;
    if (per_row * bs % 256 == 0 && bs < 256 && per_row > 1) --per_row;
    const std::uint64_t cols = per_row * bs;
    const std::uint64_t rb = per_row * bb;
    std::vector<std::uint8_t> wbytes(v.blocks.begin(), v.blocks.begin() + static_cast<std::ptrdiff_t>(rows * rb));
    // The float types' edge values (infinities) stay out of the rows.
    if (block_size(v.type) == 1)
      for (std::uint64_t i = 0; i < rows * cols; ++i)
        std::memcpy(&wbytes[i * bb / bs], &v.blocks[(i % 256) * bb / bs], bb / bs);
    std::vector<float> w(rows * cols);
    for (std::uint64_t r = 0; r < rows; ++r) dequantize_row(v.type, &wbytes[r * rb], rb, &w[r * cols], cols);
    std::vector<float> x(3 * cols);
    for (auto& e : x) e = dist(rng);
    const GpuBuffer wb = put(wbytes.data(), wbytes.size()), xb = put(x.data(), x.size() * 4);
    auto yb = be->alloc(3 * rows * 4);
    ASSERT_TRUE(yb);
    const float scale = 0.5f;
    DeviceMatrix m{wb, rows, cols, wb.addr, scale, v.type};
    for (std::uint64_t n : {1, 3}) {
      SCOPED_TRACE(fmt::format("{} inputs, {} columns", n, cols));
      if (n == 1) ASSERT_TRUE(be->gemv(m, xb.addr, yb->addr));
      else ASSERT_TRUE(be->gemvn(m, xb.addr, static_cast<std::int32_t>(cols), yb->addr, static_cast<std::int32_t>(rows), n));
      const auto y = get(*yb, n * rows);
      // Each output against the sum of its terms' magnitudes: the integer
      // types meet an int8 copy of the input (at most 1/254 of each group's
      // largest value per value), the float types only float rounding.
      const double tol = gemv_path(v.type) == GemvPath::Integer ? 0.01 : 1e-5;
      for (std::uint64_t t = 0; t < n; ++t)
        for (std::uint64_t r = 0; r < rows; ++r) {
          double ref = 0, mass = 0;
          for (std::uint64_t c = 0; c < cols; ++c) {
            ref += double(w[r * cols + c]) * double(x[t * cols + c]);
            mass += std::abs(double(w[r * cols + c]) * double(x[t * cols + c]));
          }
          EXPECT_LE(std::abs(ref * scale - double(y[t * rows + r])), tol * mass * scale)
              << "input " << t << " row " << r << ": " << y[t * rows + r] << ", in double " << ref * scale;
        }
    }
  }
}

// The batched-decode half-precision family (33 to 64 positions, inputs
// converted by x_to_f16 and brought in by cp.async, products on the tensor
// cores): without split-K (192 columns), and with two segments and the fused
// sum (512 columns, with Q8_0 kept off the int8 path by TORVEX_MMQ). The
// weights are exact in half precision (scale 2^-8), so only the inputs'
// rounding counts.
TEST_F(HostProducts, HalfPrecisionTilesMatchTheRowDecoderInDouble) {
  std::mt19937 rng(4949);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::uniform_int_distribution<int> code(-127, 127);
  struct Case {
    std::uint64_t rows, cols;
    const char* mmq;
  } cases[] = {{70, 192, nullptr}, {72, 512, "Q4_K"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} x {}", k.rows, k.cols));
    fixture::ScopedEnv mmq("TORVEX_MMQ", k.mmq);
    const std::uint64_t nd = 40, rb = k.cols / 32 * 34;
    std::vector<std::uint8_t> wbytes(k.rows * rb);
    for (std::uint64_t b = 0; b < k.rows * k.cols / 32; ++b) {
      wbytes[34 * b] = 0x00;
      wbytes[34 * b + 1] = 0x1c;  // 2^-8
      for (int i = 0; i < 32; ++i) wbytes[34 * b + 2 + i] = static_cast<std::uint8_t>(code(rng));
    }
    std::vector<float> w(k.rows * k.cols);
    for (std::uint64_t r = 0; r < k.rows; ++r)
      dequantize_row(QuantType::Q8_0, &wbytes[r * rb], rb, &w[r * k.cols], k.cols);
    std::vector<float> x(nd * k.cols);
    for (auto& e : x) e = dist(rng);
    const GpuBuffer wb = put(wbytes.data(), wbytes.size()), xb = put(x.data(), x.size() * 4);
    auto yb = be->alloc(nd * k.rows * 4);
    ASSERT_TRUE(yb);
    DeviceMatrix m{wb, k.rows, k.cols, wb.addr, 1.0f, QuantType::Q8_0};
    std::vector<std::string> launched;
    std::uint32_t segments = 0;
    auto* gpu = dynamic_cast<Gpu*>(be.get());
    ASSERT_TRUE(gpu);
    gpu->shape_observer = [&](const std::string& kernel, LaunchDims grid, std::uint32_t) {
      launched.push_back(kernel);
      if (kernel == "gemmm_q8_0") segments = grid.z;
    };
    ASSERT_TRUE(be->gemm(m, nd, xb.addr, static_cast<std::int32_t>(k.cols), yb->addr, static_cast<std::int32_t>(k.rows),
                         8));
    gpu->shape_observer = nullptr;
    EXPECT_EQ(launched, (std::vector<std::string>{"x_to_f16", "gemmm_q8_0"}));
    EXPECT_EQ(segments, k.mmq ? 2u : 1u);
    const auto y = get(*yb, nd * k.rows);
    for (std::uint64_t t = 0; t < nd; ++t)
      for (std::uint64_t r = 0; r < k.rows; ++r) {
        double ref = 0, mass = 0;
        for (std::uint64_t c = 0; c < k.cols; ++c) {
          ref += double(w[r * k.cols + c]) * double(x[t * k.cols + c]);
          mass += std::abs(double(w[r * k.cols + c]) * double(x[t * k.cols + c]));
        }
        EXPECT_LE(std::abs(ref - double(y[t * k.rows + r])), 2e-3 * mass)
            << "position " << t << " row " << r << ": " << y[t * k.rows + r] << ", in double " << ref;
      }
  }
}

// The int8 products of every integer type, run as kernels of both host
// builds: compute capability 8.0 (m16n8k32 tensor-core tiles) and the TU11x
// FMA tier (__dp4a tiles, with the reference int8 numerics' quantiser). The
// weight codes of wdec8i meet the int8 input exactly, so each output equals
// the row decoder's weights times the quantised input (codes times scales,
// read back from quant_q8's rows) in double but for float rounding. Cases:
// the 128- and 32-position tiles, the 32-position tiles over a reversed row
// index, and the small-batch kernel with two column segments.
TEST_F(HostProducts, Int8TilesMatchTheQuantisedInputInDouble) {
  std::mt19937 rng(4950);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const std::uint64_t rows = 70, cols = 256, nd = 40;
  const std::uint64_t qrow = cols + cols / 8 + cols / 4;
  std::vector<float> x(nd * cols);
  for (auto& e : x) e = dist(rng);
  std::vector<std::int32_t> reversed(nd);
  for (std::uint64_t p = 0; p < nd; ++p) reversed[p] = static_cast<std::int32_t>(nd - 1 - p);
  auto find = [](const std::vector<host::HostEntry>& table, const std::string& name) -> const host::HostKernel* {
    for (const auto& e : table)
      if (e.name == name) return &e.kernel;
    return nullptr;
  };
  for (host::HostTarget target : {host::HostTarget::Sm80, host::HostTarget::Sm75}) {
    SCOPED_TRACE(target == host::HostTarget::Sm80 ? "sm_80" : "TU11x");
    const auto& table = host::host_kernels(target);
    // The int8 input.
    std::vector<std::uint8_t> q(nd * qrow);
    {
      const float* xa = x.data();
      std::int32_t xs = static_cast<std::int32_t>(cols), c = static_cast<std::int32_t>(cols);
      std::uint8_t* qa = q.data();
      void* args[] = {&xa, &xs, &qa, &c};
      ASSERT_TRUE(host::run_grid("quant_q8", *find(table, "quant_q8"), {static_cast<unsigned>(nd), 1, 1}, {256, 1, 1},
                                 0, args));
    }
    auto xq = [&](std::uint64_t p, std::uint64_t c) {
      float scale;
      std::memcpy(&scale, &q[p * qrow + cols + 4 * (c / 32)], 4);
      return double(static_cast<std::int8_t>(q[p * qrow + c])) * double(scale);
    };
    for (const auto& v : published()) {
      if (gemv_path(v.type) != GemvPath::Integer) continue;
      const std::string suffix = kernel_type_name("", v.type).substr(1);
      SCOPED_TRACE(suffix);
      // Rows of 256 values from the published blocks, repeated.
      const std::uint64_t rb = row_bytes(v.type, cols), blocks = v.blocks.size() / rb;
      ASSERT_GT(blocks, 0u);
      std::vector<std::uint8_t> wbytes(rows * rb);
      for (std::uint64_t r = 0; r < rows; ++r)
        std::memcpy(&wbytes[r * rb], &v.blocks[(r % blocks) * rb], rb);
      std::vector<float> w(rows * cols);
      for (std::uint64_t r = 0; r < rows; ++r) dequantize_row(v.type, &wbytes[r * rb], rb, &w[r * cols], cols);

      for (const char* form : {"gemmi", "gemmis", "gemmis over a row index", "gemmd"}) {
        SCOPED_TRACE(form);
        const std::string f = form;
        const bool indexed = f.find("index") != std::string::npos;
        std::vector<float> y(nd * rows, 0.0f), scratch(2 * nd * rows, 0.0f);
        std::vector<std::uint32_t> flags(1, 0);
        const std::uint8_t* wa = wbytes.data();
        const std::uint8_t* qa = q.data();
        float* ya = y.data();
        std::int32_t ndi = static_cast<std::int32_t>(nd), ys = static_cast<std::int32_t>(rows),
                     ri = static_cast<std::int32_t>(rows), act = 0;
        float sc = 1.0f;
        Result<void> ran;
        if (f == "gemmd") {
          std::int32_t pb = 64, ks = 2, c = static_cast<std::int32_t>(cols);
          float* scr = scratch.data();
          std::uint32_t* flag = flags.data();
          void* args[] = {&wa, &qa, &ndi, &pb, &ks, &scr, &flag, &ya, &ys, &ri, &c, &act, &sc};
          ran = host::run_grid("gemmd_" + suffix, *find(table, "gemmd_" + suffix), {2, 1, 1}, {256, 1, 1}, 0, args);
        } else {
          const bool small = f != "gemmi";
          const void* tiles = nullptr;
          const std::int32_t* xrow = indexed ? reversed.data() : nullptr;
          std::int32_t n64 = static_cast<std::int32_t>(cols / 64);
          void* args[] = {&tiles, &wa, &ndi, &qa, &xrow, &ya, &ys, &ri, &n64, &act, &sc};
          const std::string name = (small ? "gemmis_" : "gemmi_") + suffix;
          const unsigned v_tiles = static_cast<unsigned>((nd + (small ? 31 : 127)) / (small ? 32 : 128));
          ran = host::run_grid(name, *find(table, name), {2, v_tiles, 1}, {256, 1, 1}, 0, args);
        }
        ASSERT_TRUE(ran) << ran.error().message();
        for (std::uint64_t p = 0; p < nd; ++p) {
          const std::uint64_t src = indexed ? nd - 1 - p : p;
          for (std::uint64_t r = 0; r < rows; ++r) {
            double ref = 0, mass = 0;
            for (std::uint64_t c = 0; c < cols; ++c) {
              ref += double(w[r * cols + c]) * xq(src, c);
              mass += std::abs(double(w[r * cols + c]) * xq(src, c));
            }
            ASSERT_LE(std::abs(ref - double(y[p * rows + r])), 1e-5 * mass + 1e-30)
                << "position " << p << " row " << r << ": " << y[p * rows + r] << ", in double " << ref;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace torvex::cuda
