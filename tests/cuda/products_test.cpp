// The matrix-vector products and the row dequantisation of the CUDA back end
// on the test driver: the kernel chosen per type and shape, the launch shape,
// the argument bytes in order, and the refusals that launch nothing.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include <fmt/core.h>

#include "cuda/products.hpp"
#include "host/runtime.hpp"
#include "fake_cuda_fixture.hpp"

namespace torvex::cuda {
namespace {

// An argument as the test driver prints it: its bytes, most significant first.
std::string hex_ptr(std::uint64_t v) { return fmt::format("{:016x}", v); }
std::string hex_i32(std::int32_t v) { return fmt::format("{:08x}", static_cast<std::uint32_t>(v)); }
std::string hex_i64(std::int64_t v) { return fmt::format("{:016x}", static_cast<std::uint64_t>(v)); }
std::string hex_f32(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return fmt::format("{:08x}", b);
}

DeviceMatrix matrix(QuantType t, std::uint64_t rows, std::uint64_t cols, DevAddr data = 0x100000, float scale = 1.0f) {
  DeviceMatrix m;
  m.type = t;
  m.rows = rows;
  m.cols = cols;
  m.data = data;
  m.scale = scale;
  return m;
}

class CudaProducts : public FakeCuda {
 protected:
  // An Ampere device (opt-in 101376 bytes) or one whose opt-in is 49152.
  std::unique_ptr<Gpu> open(bool small_optin = false) {
    auto g = small_optin
                 ? open_ok(fmt::format("8 6 49152 84 {} NVIDIA GeForce RTX 3090", kUuid), 8, 6,
                           "NVIDIA GeForce RTX 3090", true, false)
                 : ampere();
    if (!g) return g;
    // The parameter sizes of the kernel text's own signatures, by which
    // the test driver reads each launch's arguments.
    for (const auto& e : host::host_kernels()) {
      std::string sizes;
      for (auto w : e.kernel.param_sizes) sizes += fmt::format("{},", w);
      fake->set_param_sizes(e.name.c_str(), sizes.c_str());
    }
    main_id = fake->stream_id(g->main_stream);
    fake->clear_log();
    return g;
  }

  std::vector<std::string> launches() const {
    std::vector<std::string> out;
    const std::string log = fake->log_text();
    for (std::size_t p = 0; (p = log.find("launch ", p)) != std::string::npos;) {
      const std::size_t end = log.find('\n', p);
      out.push_back(log.substr(p, end - p));
      p = end;
    }
    return out;
  }

  // "launch NAME grid x,y,z block b,1,1 smem S stream MAIN" and the arguments.
  std::string line(const std::string& name, std::array<std::uint32_t, 3> grid, std::uint32_t block, std::uint32_t smem,
                   const std::vector<std::string>& args) const {
    std::string s = fmt::format("launch {} grid {},{},{} block {},1,1 smem {} stream {} args", name, grid[0], grid[1],
                                grid[2], block, smem, main_id);
    for (const auto& a : args) s += " " + a;
    return s;
  }

  int main_id = 0;
  ScopedEnv rpw{"TORVEX_RPW", nullptr}, rpw_dense{"TORVEX_RPW_DENSE", nullptr}, rpw_moe{"TORVEX_RPW_MOE", nullptr},
      rpw_tq{"TORVEX_RPW_TQ", nullptr}, blk{"TORVEX_GEMV_BLOCK", nullptr}, blk_dense{"TORVEX_GEMV_BLOCK_DENSE", nullptr},
      blk_moe{"TORVEX_GEMV_BLOCK_MOE", nullptr};
};

// One input: the kernel and its launch shape by type, rows and columns.
TEST_F(CudaProducts, GemvKernelAndShapePerTypeAndSize) {
  auto g = open();
  ASSERT_TRUE(g);
  struct Case {
    QuantType type;
    std::uint64_t rows, cols;
    const char* kernel;
    std::array<std::uint32_t, 3> grid;
    std::uint32_t block, smem;
    std::int32_t rpw;
  };
  const Case cases[] = {
      {QuantType::Q4K, 4096, 2560, "gemv_q4_k", {512, 1, 1}, 256, 2880, 1},
      {QuantType::Q8_0, 4096, 2592, "gemv_q8_0_p", {512, 1, 1}, 256, 2916, 1},
      {QuantType::F32, 4095, 64, "gemv_f32_p", {4095, 1, 1}, 32, 0, 1},
      {QuantType::F32, 4096, 256, "gemv_f32", {512, 1, 1}, 256, 0, 1},
      {QuantType::Q6K, 2048, 256, "gemv_q6_k", {128, 1, 1}, 256, 288, 2},
      {QuantType::Q6K, 2047, 256, "gemv_q6_k", {256, 1, 1}, 256, 288, 1},
      {QuantType::IQ4NL, 65536, 512, "gemv_iq4_nl", {1024, 1, 1}, 256, 576, 8},
      {QuantType::TQK6, 1000, 1024, "gemv_tqk6", {125, 1, 1}, 256, 0, 0},
      {QuantType::TQ2T, 1000, 2048, "gemv_tq2_t", {32, 1, 1}, 256, 0, 4},
      {QuantType::NVFP4, 100, 320, "gemv_nvfp4_p", {13, 1, 1}, 256, 360, 1},
  };
  for (const auto& c : cases) {
    fake->clear_log();
    const auto m = matrix(c.type, c.rows, c.cols, 0x100000, 0.5f);
    ASSERT_TRUE(g->gemv(m, 0x200000, 0x300000)) << c.kernel;
    ASSERT_TRUE(g->sync());
    const auto rows = static_cast<std::int32_t>(c.rows), cols = static_cast<std::int32_t>(c.cols);
    EXPECT_EQ(launches(), std::vector<std::string>{line(c.kernel, c.grid, c.block, c.smem,
                                                        {hex_ptr(0x100000), hex_ptr(0x200000), hex_ptr(0x300000),
                                                         hex_i32(rows), hex_i32(cols), hex_i32(c.rpw), hex_ptr(0),
                                                         hex_i64(0), hex_i64(0), hex_i32(0), hex_f32(0.5f),
                                                         hex_f32(1.0f)})})
        << c.kernel;
  }
}

TEST_F(CudaProducts, SwitchesShapeTheLaunch) {
  auto g = open();
  ASSERT_TRUE(g);
  struct Case {
    const char* name;
    const char* value;
    QuantType type;
    std::uint64_t rows, cols;
    std::string expect;  // "grid block rpw"
  };
  const Case cases[] = {
      {"TORVEX_GEMV_BLOCK_DENSE", " 512 ", QuantType::Q4K, 4096, 256, "grid 256,1,1 block 512 rpw 00000001"},
      {"TORVEX_GEMV_BLOCK_DENSE", "300", QuantType::Q4K, 4096, 256, "grid 512,1,1 block 256 rpw 00000001"},
      {"TORVEX_RPW_DENSE", "0", QuantType::Q4K, 4096, 256, "grid 512,1,1 block 256 rpw 00000001"},
      {"TORVEX_RPW_DENSE", "65", QuantType::Q4K, 4096, 256, "grid 512,1,1 block 256 rpw 00000001"},
      {"TORVEX_RPW_DENSE", "64", QuantType::Q4K, 4096, 256, "grid 8,1,1 block 256 rpw 00000040"},
      {"TORVEX_RPW_TQ", "+2", QuantType::TQK7, 1000, 256, "grid 63,1,1 block 256 rpw 00000002"},
      {"TORVEX_RPW_TQ", " 2", QuantType::TQK7, 1000, 256, "grid 125,1,1 block 256 rpw 00000000"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.name, c.value);
    fake->clear_log();
    ASSERT_TRUE(g->gemv(matrix(c.type, c.rows, c.cols), 0x200000, 0x300000));
    const auto l = launches();
    ASSERT_EQ(l.size(), 1u);
    // grid, block and the sixth argument (rows per warp).
    const auto grid = l[0].substr(l[0].find("grid "), l[0].find(" block") - l[0].find("grid "));
    const auto block = l[0].substr(l[0].find("block ") + 6, l[0].find(',', l[0].find("block ")) - l[0].find("block ") - 6);
    const auto args = l[0].substr(l[0].find(" args ") + 6);
    const auto rpw = args.substr(3 * 17 + 2 * 9, 8);
    EXPECT_EQ(fmt::format("{} block {} rpw {}", grid, block, rpw), c.expect) << c.name << "=" << c.value;
  }
}

TEST_F(CudaProducts, RefusalsLaunchNothing) {
  auto g = open();
  ASSERT_TRUE(g);
  struct Case {
    std::function<Result<void>()> call;
    std::string message;
  };
  const std::uint64_t big = std::uint64_t{1} << 31;
  const Case cases[] = {
      {[&] { return g->gemv(matrix(QuantType::Q4K, 4096, 2592), 1, 2); },
       "Q4_K tensor with 2592 columns: GEMV needs a multiple of 256"},
      {[&] { return g->dequant(matrix(QuantType::Q4K, 4096, 4160), 1, 2); },
       "Q4_K tensor with 4160 columns: GEMV needs a multiple of 256"},
      {[&] { return g->gemvn(matrix(QuantType::Q8_0, 64, 64), 1, 64, 2, 64, 0); }, "gemvn: no inputs"},
      {[&] { return g->gemv(matrix(QuantType::F16, 64, 64), 1, 2); }, "gemv: F16 matrices have no CUDA kernels"},
      {[&] { return g->dequant(matrix(QuantType::MXFP4, 64, 64), 1, 2); },
       "dequant: MXFP4 matrices have no CUDA kernels"},
      {[&] { return g->gemv(matrix(QuantType::F32, big, 64), 1, 2); },
       "gemv: 2147483648 rows exceed the kernels' limit of 2147483647"},
      {[&] { return g->gemv(matrix(QuantType::Q8_0, 8, big), 1, 2); },
       "gemv: 2147483648 columns exceed the kernels' limit of 2147483647"},
      {[&] { return g->dequant(matrix(QuantType::Q8_0, 8, 64), 9, 2); }, "dequant: 9 rows asked of a matrix of 8"},
      {[&] { return g->gemv(matrix(QuantType::Q8_0, 8, 65536), 1, 2); },
       "gemv: 65536 columns need 73728 bytes of shared memory, more than the kernel's 49152"},
  };
  for (const auto& c : cases) {
    fake->clear_log();
    auto r = c.call();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(fmt::format("{:#}", r.error()), c.message);
    EXPECT_TRUE(launches().empty()) << c.message;
  }
}

// Nine inputs run as four, four and one, each chunk at its offsets.
TEST_F(CudaProducts, ManyInputsRunInChunksOfFour) {
  auto g = open();
  ASSERT_TRUE(g);
  const auto m = matrix(QuantType::Q4K, 512, 1024);
  ASSERT_TRUE(g->gemvn_qx(m, 0x200000, 1024, 0x900000, 0x300000, 512, 9));
  const auto l = launches();
  ASSERT_EQ(l.size(), 3u);
  auto args = [&](std::uint64_t k, std::int32_t nt) {
    return std::vector<std::string>{hex_ptr(0x100000), hex_ptr(0x200000 + 4 * 4 * 1024 * k), hex_i32(1024),
                                    hex_ptr(0x300000 + 4 * 4 * 512 * k), hex_i32(512), hex_i32(512), hex_i32(1024),
                                    hex_i32(1), hex_i32(nt), hex_ptr(0), hex_i64(0), hex_i64(0), hex_i32(0),
                                    hex_f32(1.0f), hex_f32(1.0f)};
  };
  EXPECT_EQ(l[0], line("gemvn_q4_k", {64, 1, 1}, 256, 4 * 1152, args(0, 4)));
  EXPECT_EQ(l[1], line("gemvn_q4_k", {64, 1, 1}, 256, 4 * 1152, args(1, 4)));
  EXPECT_EQ(l[2], line("gemv_q4_k", {64, 1, 1}, 256, 1152,
                       {hex_ptr(0x100000), hex_ptr(0x200000 + 4 * 4 * 1024 * 2), hex_ptr(0x300000 + 4 * 4 * 512 * 2),
                        hex_i32(512), hex_i32(1024), hex_i32(1), hex_ptr(0), hex_i64(0), hex_i64(0), hex_i32(0),
                        hex_f32(1.0f), hex_f32(1.0f)}));
}

// A quantised input needs no shared memory; without it, three inputs of
// 16384 columns exceed an opt-in of 49152 bytes and run one by one.
TEST_F(CudaProducts, SharedMemoryDecidesBetweenOneAndPerInputLaunches) {
  auto g = open(true);
  ASSERT_TRUE(g);
  const auto m = matrix(QuantType::Q8_0, 256, 16384);
  ASSERT_TRUE(g->gemvn_qx(m, 0x200000, 16384, 0x900000, 0x300000, 256, 3));
  auto l = launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], line("gemvn_q8_0", {32, 1, 1}, 256, 0,
                       {hex_ptr(0x100000), hex_ptr(0x200000), hex_i32(16384), hex_ptr(0x300000), hex_i32(256),
                        hex_i32(256), hex_i32(16384), hex_i32(1), hex_i32(3), hex_ptr(0x900000), hex_i64(0),
                        hex_i64(0), hex_i32(0), hex_f32(1.0f), hex_f32(1.0f)}));
  fake->clear_log();
  ASSERT_TRUE(g->gemvn(m, 0x200000, 16384, 0x300000, 256, 3));
  l = launches();
  ASSERT_EQ(l.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i)
    EXPECT_EQ(l[i], line("gemv_q8_0", {32, 1, 1}, 256, 18432,
                         {hex_ptr(0x100000), hex_ptr(0x200000 + 4 * 16384 * i), hex_ptr(0x300000 + 4 * 256 * i),
                          hex_i32(256), hex_i32(16384), hex_i32(1), hex_ptr(0), hex_i64(0), hex_i64(0), hex_i32(0),
                          hex_f32(1.0f), hex_f32(1.0f)}));
}

TEST_F(CudaProducts, PairsShareOneLaunchWhenTypeAndWidthAgree) {
  auto g = open();
  ASSERT_TRUE(g);
  // Same type and width: one launch over the taller matrix, grid z 2.
  const auto a = matrix(QuantType::Q4K, 1024, 2048, 0x100000, 2.0f);
  const auto b = matrix(QuantType::Q4K, 2048, 2048, 0x500000, 3.0f);
  ASSERT_TRUE(g->gemv_pair(a, b, 0x200000, 2048, 0, 0x300000, 0x400000, 2));
  auto l = launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], line("gemvn_q4_k", {128, 1, 2}, 256, 2 * 2304,
                       {hex_ptr(0x500000), hex_ptr(0x200000), hex_i32(2048), hex_ptr(0x400000), hex_i32(2048),
                        hex_i32(2048), hex_i32(2048), hex_i32(2), hex_i32(2), hex_ptr(0), hex_i64(-0x400000),
                        hex_i64(-0x100000), hex_i32(1024), hex_f32(3.0f), hex_f32(2.0f)}));
  // Different types: two launches, the first matrix's first.
  fake->clear_log();
  const auto c = matrix(QuantType::Q8_0, 512, 2048, 0x600000);
  ASSERT_TRUE(g->gemv_pair(a, c, 0x200000, 2048, 0, 0x300000, 0x400000, 1));
  l = launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[0].starts_with("launch gemv_q4_k grid 128,1,1")) << l[0];
  EXPECT_TRUE(l[1].starts_with("launch gemv_q8_0 grid 64,1,1")) << l[1];
}

TEST_F(CudaProducts, DequantDecodesTheLeadingRows) {
  auto g = open();
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->dequant(matrix(QuantType::Q8_0, 100, 2592, 0x100000, 0.25f), 7, 0x700000));
  EXPECT_EQ(launches(), std::vector<std::string>{line("dequant_q8_0", {7, 1, 1}, 256, 0,
                                                      {hex_ptr(0x100000), hex_ptr(0x700000), hex_i32(2592),
                                                       hex_f32(0.25f)})});
}

// A failed launch ends the operation with the kernel's name; later chunks
// are not queued.
TEST_F(CudaProducts, LaunchFailureStopsTheChunks) {
  auto g = open();
  ASSERT_TRUE(g);
  fake->fail("cuLaunchKernel", 1, 1);
  auto r = g->gemvn(matrix(QuantType::Q4K, 512, 1024), 0x200000, 1024, 0x300000, 512, 12);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "launch gemvn_q4_k: cuLaunchKernel: CUDA_ERROR_INVALID_VALUE");
  EXPECT_EQ(launches().size(), 1u);
}

// ---- Products over many positions.

TEST_F(CudaProducts, GemmColumnsMustBeAMultipleOf64) {
  auto g = open();
  ASSERT_TRUE(g);
  auto r = g->gemm(matrix(QuantType::Q4K, 4096, 4100), 8, 0x200000, 4100, 0x300000, 4096, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "Q4_K matrix with 4100 columns: GEMM needs a multiple of 64");
  EXPECT_TRUE(launches().empty());
  // 4160 passes here although a GEMV over it fails its own check.
  EXPECT_TRUE(g->gemm(matrix(QuantType::Q4K, 4096, 4160), 8, 0x200000, 4160, 0x300000, 4096, 0));
  EXPECT_FALSE(launches().empty());
  fake->clear_log();
  r = g->gemm(matrix(QuantType::F16, 64, 64), 8, 0x200000, 64, 0x300000, 64, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "gemm: F16 matrices have no CUDA kernels");
  EXPECT_TRUE(launches().empty());
}

// The half-precision families: small or big tiles by the block count.
TEST_F(CudaProducts, GemmTileSizeFollowsTheBlockCount) {
  auto g = open();
  ASSERT_TRUE(g);
  auto args = [&](std::int32_t nd, std::int32_t rows, std::int32_t cols, std::int32_t act) {
    return std::vector<std::string>{hex_ptr(0), hex_ptr(0x100000), hex_i32(nd), hex_ptr(0x200000), hex_i32(cols),
                                    hex_ptr(0), hex_ptr(0x300000), hex_i32(rows), hex_i32(rows), hex_i32(cols / 64),
                                    hex_i32(act), hex_f32(1.0f)};
  };
  ASSERT_TRUE(g->gemm(matrix(QuantType::BF16, 4096, 4096), 40, 0x200000, 4096, 0x300000, 4096, 2));
  EXPECT_EQ(launches(), std::vector<std::string>{line("gemms_bf16", {64, 2, 1}, 256, 0, args(40, 4096, 4096, 2))});
  fake->clear_log();
  ASSERT_TRUE(g->gemm(matrix(QuantType::BF16, 8192, 4096), 200, 0x200000, 4096, 0x300000, 8192, 0));
  EXPECT_EQ(launches(), std::vector<std::string>{line("gemm_bf16", {128, 2, 1}, 256, 0, args(200, 8192, 4096, 0))});
}

// A batched decode of 48 positions over BF16 on 84 multiprocessors: the
// half-precision copy, then three column segments summed by the last one.
TEST_F(CudaProducts, GemmBatchedDecodeSplitsTheColumns) {
  auto g = open();
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->gemm(matrix(QuantType::BF16, 4096, 4096), 48, 0x200000, 4096, 0x300000, 4096, 8 | 1));
  const auto l = launches();
  ASSERT_EQ(l.size(), 2u);
  const DevAddr half = g->half_input.addr, part = g->split_partials.addr, counters = g->split_counters.addr;
  ASSERT_NE(half, 0u);
  EXPECT_EQ(l[0], line("x_to_f16", {192, 1, 1}, 256, 0,
                       {hex_ptr(0x200000), hex_i32(4096), hex_i32(48), hex_i32(4096), hex_ptr(half)}));
  EXPECT_EQ(l[1], line("gemmm_bf16", {64, 1, 3}, 256, 0,
                       {hex_ptr(0), hex_ptr(0x100000), hex_i32(48), hex_ptr(half), hex_i32(4096), hex_ptr(0),
                        hex_ptr(part), hex_i32(4096), hex_i32(4096), hex_i32(64), hex_i32(0), hex_f32(1.0f),
                        hex_ptr(0x300000), hex_i32(4096), hex_i32(1), hex_ptr(counters)}));
  // The same input again (bit 2): the half-precision copy is reused.
  fake->clear_log();
  ASSERT_TRUE(g->gemm(matrix(QuantType::BF16, 4096, 4096), 48, 0x200000, 4096, 0x300000, 4096, 8 | 4));
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_TRUE(launches()[0].starts_with("launch gemmm_bf16")) << launches()[0];
}

// Int8 products: the copy of the input once, then the small-batch kernel or
// the int8 tiles.
TEST_F(CudaProducts, GemmInt8PathQuantisesOnce) {
  auto g = open();
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->gemm(matrix(QuantType::Q4K, 2048, 4096), 3, 0x200000, 4096, 0x300000, 2048, 8));
  auto l = launches();
  ASSERT_EQ(l.size(), 2u);
  const DevAddr q = g->q8_cache.buffer.addr, scr = g->small_batch_scratch.addr;
  EXPECT_EQ(l[0], line("quant_q8", {3, 1, 1}, 256, 0, {hex_ptr(0x200000), hex_i32(4096), hex_ptr(q), hex_i32(4096)}));
  EXPECT_EQ(l[1], line("gemmd_q4_k", {128, 1, 1}, 256, 13824,
                       {hex_ptr(0x100000), hex_ptr(q), hex_i32(3), hex_i32(8), hex_i32(8), hex_ptr(scr + 512),
                        hex_ptr(scr), hex_ptr(0x300000), hex_i32(2048), hex_i32(2048), hex_i32(4096), hex_i32(0),
                        hex_f32(1.0f)}));
  // Same input (bit 2), no batched decode: the int8 tiles without a new copy.
  fake->clear_log();
  ASSERT_TRUE(g->gemm(matrix(QuantType::Q4K, 8192, 4096), 3, 0x200000, 4096, 0x300000, 8192, 4));
  l = launches();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], line("gemmis_q4_k", {128, 1, 1}, 256, 0,
                       {hex_ptr(0), hex_ptr(0x100000), hex_i32(3), hex_ptr(q), hex_ptr(0), hex_ptr(0x300000),
                        hex_i32(8192), hex_i32(8192), hex_i32(64), hex_i32(0), hex_f32(1.0f)}));
  // The quant_q8 operation keeps the copy until an input changes.
  fake->clear_log();
  ASSERT_TRUE(g->quant_q8(matrix(QuantType::Q4K, 8192, 4096), 3, 0x200000, 4096));
  EXPECT_TRUE(launches().empty());
  ASSERT_TRUE(g->quant_q8(matrix(QuantType::F32, 8192, 4096), 3, 0x280000, 4096));
  EXPECT_TRUE(launches().empty());
  ASSERT_TRUE(g->quant_q8(matrix(QuantType::Q4K, 8192, 4096), 3, 0x280000, 4096));
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(CudaProducts, GemmMmqSwitchSendsOtherTypesToHalfPrecision) {
  auto g = open();
  ASSERT_TRUE(g);
  ScopedEnv mmq("TORVEX_MMQ", "Q4_K,Q6_K");
  ASSERT_TRUE(g->gemm(matrix(QuantType::Q8_0, 8192, 4096), 200, 0x200000, 4096, 0x300000, 8192, 0));
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_TRUE(launches()[0].starts_with("launch gemm_q8_0 grid 128,2,1")) << launches()[0];
  fake->clear_log();
  ASSERT_TRUE(g->gemm(matrix(QuantType::Q6K, 8192, 4096), 200, 0x200000, 4096, 0x300000, 8192, 0));
  const auto l = launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[0].starts_with("launch quant_q8 grid 200,1,1")) << l[0];
  EXPECT_TRUE(l[1].starts_with("launch gemmi_q6_k grid 128,2,1")) << l[1];
}

}  // namespace
}  // namespace torvex::cuda
