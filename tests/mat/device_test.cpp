// The device half of the matrix layer over host reference back ends: the
// context's build, resident placement, the slice cache, and every device
// road of the products against the CPU road of the same Mat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "base/platform.hpp"
#include "device_fixture.hpp"
#include "mat/device.hpp"
#include "mat/products.hpp"
#include "mat_fixture.hpp"
#include "quant/dequant.hpp"

namespace torvex {
namespace {

using fixture::HybridSetup;
using fixture::random_floats;
using fixture::random_mat;

// The product on the CPU's reference road (each weight row decoded to
// floats), the oracle of the device roads for encodings whose reference road
// leaves the input unrounded.
std::vector<float> cpu_reference(Mat m, const std::vector<float>& x) {
  fixture::ScopedEnv ref("TORVEX_CPU_REF", "1");
  m.handle.reset();
  std::vector<float> y(m.rows);
  mat_vec(m, x, y);
  return y;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol = 1e-3f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << "value " << i;
}

TEST(HybridContext, BuildFollowsTheSwitches) {
  {
    HybridSetup s;
    fixture::ScopedEnv off("TORVEX_DS_GPU", nullptr);
    EXPECT_EQ(hybrid_gpu_context(), nullptr);
    EXPECT_TRUE(s.opened.empty());
  }
  {
    HybridSetup s;
    fixture::ScopedEnv zero("TORVEX_DS_GPU", "0");
    EXPECT_EQ(hybrid_gpu_context(), nullptr);
    EXPECT_FALSE(hybrid_gpu_status().has_value());
    EXPECT_EQ(hybrid_free_bytes(), 0u);
  }
  {
    HybridSetup s(" 1 ,x,0");
    fixture::ScopedEnv empty("TORVEX_DS_GPU", "");
    HybridGpuContext* ctx = hybrid_gpu_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(s.opened, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(ctx->devices.size(), 2u);
    EXPECT_EQ(hybrid_gpu_context(), ctx);
    EXPECT_EQ(s.opened.size(), 2u) << "a ready context is not built again";
    const auto status = hybrid_gpu_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->cached_slices, 0u);
    // Each device keeps its two staging buffers and its streaming scratch.
    EXPECT_EQ(*s.backends[0]->live, 3);
  }
  {
    HybridSetup s("x,y");
    ASSERT_NE(hybrid_gpu_context(), nullptr);
    EXPECT_EQ(s.opened, (std::vector<std::uint32_t>{0}));
  }
}

TEST(HybridContext, AFailingDeviceDisablesEveryDevice) {
  HybridSetup s("0,1");
  s.fail_device = 1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(hybrid_gpu_context(), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("GPU 1: device 1 is not there; running without it"),
            std::string::npos);
  EXPECT_EQ(s.opened, (std::vector<std::uint32_t>{0, 1}));
  // The first device's back end was dropped: nothing of it stays allocated.
  EXPECT_EQ(hybrid_gpu_context(), nullptr);
  EXPECT_EQ(s.opened.size(), 2u) << "a disabled context is not built again until a reset";
}

// A program's own opener (a plain function, installed again by every run)
// that cannot open the devices is tried once: later runs go without a GPU at
// once, until another opener is installed.
int unopenable_tries = 0;
Result<std::unique_ptr<Backend>> never_opens(std::optional<std::string_view>, std::uint32_t) {
  ++unopenable_tries;
  return fail("no device here");
}

TEST(HybridContext, DevicesThatCannotOpenAreNotTriedEveryRun) {
  HybridSetup s("0");
  unopenable_tries = 0;
  set_hybrid_backend_opener(&never_opens);
  EXPECT_EQ(hybrid_gpu_context(), nullptr);
  EXPECT_EQ(unopenable_tries, 1);
  for (int run = 0; run < 3; ++run) {
    reset_hybrid_gpu_context();
    set_hybrid_backend_opener(&never_opens);
    EXPECT_EQ(hybrid_gpu_context(), nullptr);
  }
  EXPECT_EQ(unopenable_tries, 1);
  {
    fixture::ScopedEnv other("TORVEX_DS_DEVICES", "1");
    reset_hybrid_gpu_context();
    EXPECT_EQ(hybrid_gpu_context(), nullptr);
    EXPECT_EQ(unopenable_tries, 2) << "another device list is tried";
  }
  reset_hybrid_gpu_context();
  set_hybrid_backend_opener([](std::optional<std::string_view> n, std::uint32_t d) { return never_opens(n, d); });
  EXPECT_EQ(hybrid_gpu_context(), nullptr);
  EXPECT_EQ(unopenable_tries, 3) << "another opener tries again";
}

TEST(HybridContextDeathTest, AnExceptionThroughTheLockStopsTheProcess) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  EXPECT_DEATH(
      {
        try {
          HybridLock held(*ctx);
          throw std::runtime_error("a worker failed");
        } catch (const std::exception&) {
        }
      },
      "GPU device lock poisoned");
}

TEST(HybridContext, AStagingAllocationFailureDisablesWithoutAMessage) {
  HybridSetup s;
  set_hybrid_backend_opener([&](std::optional<std::string_view>, std::uint32_t) -> Result<std::unique_ptr<Backend>> {
    auto b = std::make_unique<fixture::HostBackend>();
    b->fail_alloc = "out of device memory";
    return std::unique_ptr<Backend>(std::move(b));
  });
  EXPECT_EQ(hybrid_gpu_context(), nullptr);
}

TEST(HybridContext, BudgetsFromFractionsSharesMarginsAndRoom) {
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  constexpr std::uint64_t reserve = 58'720'256;
  {
    HybridSetup s("0,1");
    fixture::ScopedEnv fraction("TORVEX_DS_GPU_FRACTION", "0.6, 0.9");
    s.free_bytes = {6 * GiB, 24 * GiB};
    const std::uint64_t margins[] = {0, 4 * GiB};
    set_vram_margins(margins);
    EXPECT_EQ(max_vram_margin(), 4 * GiB);
    HybridGpuContext* ctx = hybrid_gpu_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->devices[0]->budget, static_cast<std::uint64_t>(0.6 * static_cast<double>(6 * GiB - reserve)));
    EXPECT_EQ(ctx->devices[1]->budget, 20 * GiB) << "capped by the free memory less the margin";
    EXPECT_EQ(ctx->devices[0]->room, 6 * GiB - ctx->devices[0]->budget - 805'306'368);
    EXPECT_EQ(hybrid_free_bytes(), ctx->devices[0]->budget + 20 * GiB);
  }
  EXPECT_EQ(max_vram_margin(), 0u) << "a reset empties the margins";
  {
    HybridSetup s("0,1", "10", "3.5");
    s.free_bytes = {8'000'000'000, 24'000'000'000};
    HybridGpuContext* ctx = hybrid_gpu_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->devices[0]->budget, 2'500'000'000u);
    EXPECT_EQ(ctx->devices[1]->budget, 7'500'000'000u);
    EXPECT_EQ(ctx->devices[0]->room, 3'500'000'000u);
  }
  {
    HybridSetup s;
    fixture::ScopedEnv fraction("TORVEX_DS_GPU_FRACTION", "0.1,0.2,0.3");
    s.free_bytes = {GiB};
    HybridGpuContext* ctx = hybrid_gpu_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->devices[0]->budget, static_cast<std::uint64_t>(0.8 * static_cast<double>(GiB - reserve)));
  }
}

TEST(HybridContext, ScratchPartsRoundTo16AndTheArenaOnlyGrows) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  const std::uint64_t sizes[] = {1, 17, 32};
  const auto parts = device_scratch_parts(*ctx->devices[0], sizes);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->second, (std::vector<std::uint64_t>{0, 16, 48}));
  EXPECT_GE(parts->first.len, 80u);
  const std::uint64_t small[] = {8};
  const auto again = device_scratch_parts(*ctx->devices[0], small);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->first.addr, parts->first.addr);
  s.backends[0]->fail_alloc = "full";
  const std::uint64_t big[] = {4096};
  EXPECT_FALSE(device_scratch_parts(*ctx->devices[0], big).has_value());
}

TEST(ResidentPlacement, SameTensorOnceAndTheCursorFillsDevicesInOrder) {
  // Room 3000 bytes: two 1088-byte matrices fit device 0, the third moves
  // the cursor to device 1 for good.
  HybridSetup s("0,1", nullptr, "0.000003");
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  std::vector<fixture::OwnedMat> mats;
  for (std::uint32_t i = 0; i < 4; ++i) mats.push_back(random_mat(QuantType::Q8_0, 32, 32, 10 + i));
  const auto h0 = place_resident(*ctx, mats[0].mat);
  ASSERT_TRUE(h0.has_value());
  EXPECT_EQ(place_resident(*ctx, mats[0].mat), h0);
  EXPECT_EQ(ctx->devices[0]->used, 1088u) << "the second load shares the first copy";
  EXPECT_EQ(handle_device(*place_resident(*ctx, mats[1].mat)), 0u);
  EXPECT_EQ(handle_device(*place_resident(*ctx, mats[2].mat)), 1u);
  EXPECT_EQ(ctx->fill_cursor, 1u);
  // A small matrix that would fit device 0 again still goes to device 1.
  auto small = random_mat(QuantType::Q8_0, 1, 32, 99);
  EXPECT_EQ(handle_device(*place_resident(*ctx, small.mat)), 1u);
}

// A matrix's bytes copied into a mapping of our own, as a model file's lie
// in its mapping.
struct MappedMat {
  LargePageRoom room;
  Mat mat;
};
MappedMat mapped_copy(const fixture::OwnedMat& from) {
  MappedMat m{*LargePageRoom::make(from.mat.len), from.mat};
  std::copy(from.mat.data, from.mat.data + from.mat.len, m.room.data());
  m.mat.data = m.room.data();
  m.mat.handle.reset();
  return m;
}

// Once bytes are unmapped the context forgets its copies of them before its
// next placement or lookup: a later mapping may take the same addresses with
// other bytes (a model loaded after another), and must never meet the old
// copies, resident or cached as slices.
TEST(ResidentPlacement, CopiesOfUnmappedBytesAreForgotten) {
  HybridSetup s("0");
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  MappedMat a = mapped_copy(random_mat(QuantType::Q8_0, 32, 32, 20));
  a.mat.handle = place_resident(*ctx, a.mat);
  ASSERT_TRUE(a.mat.handle.has_value());
  const auto stack = random_mat(QuantType::Q8_0, 8 * 32, 32, 23, true);
  MappedMat experts = mapped_copy(stack);
  const Mat slice = cache_expert_slice(experts.mat, 3, 8, true, experts.mat, 0);
  ASSERT_TRUE(slice.handle.has_value());
  {
    HybridLock held(*ctx);
    ASSERT_TRUE(device_use(*ctx, a.mat).has_value());
    ASSERT_TRUE(device_use(*ctx, slice).has_value());
  }
  const std::uint64_t used = ctx->devices[0]->used;
  ASSERT_EQ(hybrid_gpu_status()->cached_slices, 1u);
  a.room = LargePageRoom{};
  experts.room = LargePageRoom{};
  // Another matrix at whatever addresses the next mapping takes.
  MappedMat b = mapped_copy(random_mat(QuantType::Q8_0, 32, 32, 21));
  b.mat.handle = place_resident(*ctx, b.mat);
  ASSERT_TRUE(b.mat.handle.has_value());
  {
    HybridLock held(*ctx);
    EXPECT_FALSE(device_use(*ctx, a.mat).has_value()) << "the resident copy is gone";
    EXPECT_FALSE(device_use(*ctx, slice).has_value()) << "the cached slice is gone";
  }
  EXPECT_EQ(hybrid_gpu_status()->cached_slices, 0u);
  EXPECT_EQ(ctx->devices[0]->used, used - a.mat.len - slice.len + b.mat.len) << "their bytes were given back";
  // The new matrix's products read its own bytes (the device road rounds its
  // input as the slice cache's products do).
  const std::vector<float> x = random_floats(32, 22);
  std::vector<float> y(32);
  mat_vec(b.mat, x, y);
  expect_close(y, cpu_reference(b.mat, x), 2e-2f);
}

TEST(ResidentPlacement, SplitBlocksTakeConsecutiveIndicesAndFailuresStayHostOnly) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  auto m = random_mat(QuantType::Q8_0, 4 * 16, 32, 3);
  const auto h = place_resident_blocks(*ctx, m.mat, 4);
  ASSERT_TRUE(h.has_value());
  for (std::uint32_t k = 0; k < 4; ++k) {
    const DeviceMatrix& dm = device_mat(ctx->devices, *h + k);
    EXPECT_EQ(dm.rows, 16u);
    const Mat block = mat_block(Mat{.handle = h, .data = m.mat.data, .len = m.mat.len, .rows = 64, .cols = 32,
                                    .quant = QuantType::Q8_0, .name = "split.weight"},
                                k, 4);
    EXPECT_TRUE(device_use(*ctx, block).has_value()) << "block " << k;
  }
  // The whole matrix under block 0's handle is not block 0: its products
  // take the CPU road.
  Mat whole = m.mat;
  whole.handle = h;
  EXPECT_FALSE(device_use(*ctx, whole).has_value());
  s.backends[0]->fail_ops.emplace("alloc", Error("full"));
  EXPECT_FALSE(place_resident_blocks(*ctx, random_mat(QuantType::Q8_0, 8, 32, 4).mat, 2).has_value());
}

TEST(SharedBuffers, OneCopyPerKeyAndReleasedBytesComeBackToDeviceZero) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  const std::vector<std::uint8_t> host(1000, 7);
  const std::pair<std::uint64_t, std::uint64_t> key{42, 1};
  auto a = hybrid_shared_device_buffer(*ctx, 0, host, key, 0);
  ASSERT_NE(a, nullptr);
  const int allocs = s.backends[0]->allocs;
  auto b = hybrid_shared_device_buffer(*ctx, 0, host, key, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(s.backends[0]->allocs, allocs) << "the second request uploads nothing";
  EXPECT_EQ(ctx->devices[0]->used, 1000u);
  a.reset();
  b.reset();
  EXPECT_EQ(hybrid_gpu_status()->used_bytes, 0u) << "the read-out subtracts the pending bytes";
  (void)pick_device_for_bytes(*ctx, 1);
  EXPECT_EQ(ctx->devices[0]->used, 0u);
  EXPECT_NE(hybrid_shared_device_buffer(*ctx, 0, host, key, 0), nullptr);
  EXPECT_EQ(s.backends[0]->allocs, allocs + 1);
  EXPECT_EQ(hybrid_shared_device_buffer(*ctx, 1, host, key, 0), nullptr) << "no device 1";
  s.backends[0]->mem_default.free = 1500;
  EXPECT_EQ(hybrid_shared_device_buffer(*ctx, 0, host, std::nullopt, 600), nullptr) << "free below n + reserve";
}

TEST(DeviceProducts, MatVecOnTheDeviceMatchesTheCpuRoad) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  // Every matrix stays alive: residency is keyed by host address and length.
  std::vector<fixture::OwnedMat> kept;
  for (QuantType type : {QuantType::Q4_0, QuantType::Q4K, QuantType::Q6K, QuantType::F32, QuantType::F16}) {
    SCOPED_TRACE(quant_type_name(type));
    auto& o = kept.emplace_back(random_mat(type, 40, 256, 5, false, 0.5f));
    o.mat.handle = place_resident(*ctx, o.mat);
    ASSERT_TRUE(o.mat.handle.has_value());
    const auto x = random_floats(256, 6);
    const auto before = gpu_round_trips.load();
    std::vector<float> y(40);
    mat_vec(o.mat, x, y);
    EXPECT_EQ(gpu_round_trips.load(), before + 1);
    expect_close(y, cpu_reference(o.mat, x));
  }
}

// Row lengths the device's vector product cannot take (F32 rows of 16
// values, F16 rows of 48): such a matrix gets no device record, resident or
// as an expert slice, and its vector products (a streamed one's too) take
// the CPU roads with the CPU's values.
TEST(DeviceProducts, RowsTheDeviceProductCannotTakeStayOnTheCpu) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  struct Case {
    QuantType type;
    std::uint64_t cols;
  };
  // The matrices must outlive the loop (and stay where they are: the
  // references below are taken across later insertions).
  std::vector<fixture::OwnedMat> kept;
  kept.reserve(4);
  for (const Case c : {Case{QuantType::F32, 16}, Case{QuantType::F16, 48}}) {
    SCOPED_TRACE(quant_type_name(c.type));
    const auto x = random_floats(c.cols, 12);
    const auto before = gpu_round_trips.load();
    auto& resident = kept.emplace_back(random_mat(c.type, 40, c.cols, 10, false, 0.5f));
    EXPECT_FALSE(place_resident(*ctx, resident.mat).has_value());
    auto& stack = kept.emplace_back(random_mat(c.type, 8 * 32, c.cols, 11, true, 0.5f));
    const Mat slice = cache_expert_slice(stack.mat, 3, 8, true, stack.mat, 0);
    EXPECT_FALSE(slice.handle.has_value());
    Mat streamed = resident.mat;
    streamed.handle = kStreamedHandle;
    for (const Mat* m : std::initializer_list<const Mat*>{&resident.mat, &slice, &streamed}) {
      std::vector<float> y(m->rows);
      mat_vec(*m, x, y);
      Mat host = *m;
      host.handle.reset();
      expect_close(y, cpu_reference(host, x));
    }
    EXPECT_EQ(gpu_round_trips.load(), before);
  }
}

TEST(DeviceProducts, StreamedMatricesRunOnDeviceZeroWithTheirWeightsUploadedEachTime) {
  HybridSetup s("0,1");
  ASSERT_NE(hybrid_gpu_context(), nullptr);
  auto o = random_mat(QuantType::Q8_0, 16, 64, 8);
  o.mat.handle = kStreamedHandle;
  const auto x = random_floats(64, 9);
  std::vector<float> y(16);
  s.backends[0]->ran.clear();
  mat_vec(o.mat, x, y);
  EXPECT_EQ(std::count(s.backends[0]->ran.begin(), s.backends[0]->ran.end(), "upload"), 2);
  EXPECT_TRUE(s.backends[1]->ran.empty());
  // Q8_0's reference road rounds the input, the device does not: compare
  // with the decoded rows directly.
  std::vector<float> row(64), want(16);
  for (std::uint64_t r = 0; r < 16; ++r) {
    dequantize_row(QuantType::Q8_0, o.mat.data + r * 68, 68, row.data(), 64);
    double sum = 0;
    for (int c = 0; c < 64; ++c) sum += static_cast<double>(row[c]) * x[c];
    want[r] = static_cast<float>(sum);
  }
  expect_close(y, want);
}

TEST(DeviceProducts, RowProductsUseGemvnUpToFourRowsAndGemmBeyond) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  auto o = random_mat(QuantType::Q4K, 24, 256, 11);
  o.mat.handle = place_resident(*ctx, o.mat);
  for (std::size_t n : {0u, 1u, 4u, 5u}) {
    SCOPED_TRACE(n);
    std::vector<std::vector<float>> rows;
    for (std::size_t t = 0; t < n; ++t) rows.push_back(random_floats(256, 20 + t));
    const std::vector<std::span<const float>> runs(rows.begin(), rows.end());
    s.backends[0]->ran.clear();
    const auto got = mat_mul_rows(o.mat, runs);
    ASSERT_EQ(got.size(), n * 24);
    if (n == 0) continue;
    const char* op = n <= 4 ? "gemvn" : "gemm";
    EXPECT_EQ(std::count(s.backends[0]->ran.begin(), s.backends[0]->ran.end(), op), 1);
    for (std::size_t t = 0; t < n; ++t) {
      const auto want = cpu_reference(o.mat, rows[t]);
      expect_close(std::vector<float>(got.begin() + t * 24, got.begin() + (t + 1) * 24), want);
    }
  }
  // A failed pass goes row by row through mat_vec on the same device.
  s.backends[0]->fail_ops.emplace("gemvn", Error("injected"));
  const auto x = random_floats(256, 30);
  const std::span<const float> one[] = {x, x};
  const auto before = gpu_round_trips.load();
  const auto got = mat_mul_rows(o.mat, one);
  EXPECT_EQ(gpu_round_trips.load(), before + 2);
  expect_close(std::vector<float>(got.begin(), got.begin() + 24), cpu_reference(o.mat, x));
}

TEST(DeviceProducts, MultiProductsGroupOnOneDeviceAndFallBackAcrossDevices) {
  HybridSetup s("0,1", nullptr, "0.000002");
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  auto a = random_mat(QuantType::Q4_0, 8, 64, 40);
  auto b = random_mat(QuantType::Q4_0, 6, 64, 41);
  a.mat.handle = place_resident(*ctx, a.mat);
  b.mat.handle = place_resident(*ctx, b.mat);
  ASSERT_EQ(handle_device(*a.mat.handle), handle_device(*b.mat.handle));
  const auto in = random_floats(64 * 2 + 64 * 6, 42);
  const MatRows items[] = {{a.mat, 2}, {b.mat, 6}};
  auto before = gpu_round_trips.load();
  const auto got = mat_mul_multi(items, in);
  EXPECT_EQ(gpu_round_trips.load(), before + 1) << "one pass for the group";
  ASSERT_EQ(got.size(), 2u * 8 + 6u * 6);
  for (std::size_t t = 0; t < 2; ++t) {
    const std::vector<float> x(in.begin() + t * 64, in.begin() + (t + 1) * 64);
    expect_close(std::vector<float>(got.begin() + t * 8, got.begin() + (t + 1) * 8), cpu_reference(a.mat, x));
  }
  const std::vector<float> x5(in.begin() + 128 + 5 * 64, in.begin() + 128 + 6 * 64);
  expect_close(std::vector<float>(got.end() - 6, got.end()), cpu_reference(b.mat, x5));

  // gpu_mat_mul_rows: five rows a block, A and B read block 0, A again block 1.
  const auto blocks = random_floats(2 * 5 * 64, 43);
  const MatBlock bitems[] = {{a.mat, 0}, {b.mat, 0}, {a.mat, 1}};
  before = gpu_round_trips.load();
  const auto rows = gpu_mat_mul_rows(bitems, blocks, 5);
  EXPECT_EQ(gpu_round_trips.load(), before + 1);
  ASSERT_EQ(rows.size(), 5u * (8 + 6 + 8));
  const std::vector<float> last(blocks.end() - 64, blocks.end());
  expect_close(std::vector<float>(rows.end() - 8, rows.end()), cpu_reference(a.mat, last));
}

TEST(DeviceProducts, BatchedVectorProductsJoinDevicesInTheCallersOrder) {
  HybridSetup s("0,1");
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  std::vector<fixture::OwnedMat> owned;
  for (std::uint32_t i = 0; i < 3; ++i) owned.push_back(random_mat(QuantType::Q4K, 8 + i, 256, 50 + i));
  // Matrices 0 and 1 on device 1, matrix 2 streamed (device 0).
  for (std::uint32_t i = 0; i < 2; ++i)
    owned[i].mat.handle = upload_resident_mat(*ctx, 1, owned[i].mat.data, owned[i].mat.len, QuantType::Q4K,
                                              owned[i].mat.rows, 256, 1.0f);
  owned[2].mat.handle = kStreamedHandle;
  const std::vector<Mat> mats{owned[0].mat, owned[1].mat, owned[2].mat};
  const auto x = random_floats(3 * 300, 60);
  const auto before = gpu_round_trips.load();
  const auto got = gpu_mat_vec_multi(mats, x, 300);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(gpu_round_trips.load(), before + 2) << "one download per device";
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::vector<float> xi(x.begin() + i * 300, x.begin() + i * 300 + 256);
    const auto want = cpu_reference(mats[i], xi);
    expect_close(std::vector<float>(got->begin() + at, got->begin() + at + want.size()), want);
    at += want.size();
  }
  // Injected failures give none, and mat_vec_multi still answers right.
  for (const char* op : {"gemv", "alloc", "download"}) {
    SCOPED_TRACE(op);
    s.backends[0]->fail_ops.emplace(op, Error("injected"));
    s.backends[0]->fail_once.insert(op);
    EXPECT_FALSE(gpu_mat_vec_multi(mats, x, 300).has_value());
    s.backends[0]->fail_ops.clear();
  }
  const auto joined = mat_vec_multi(mats, x, 300);
  expect_close(joined, *got);
  // A batch without streamed matrices stages nothing.
  const int allocs = s.backends[1]->allocs;
  ASSERT_TRUE(gpu_mat_vec_multi(std::span(mats).first(2), x, 300).has_value());
  EXPECT_EQ(s.backends[1]->allocs, allocs);
  // A matrix without a handle: none.
  Mat host = owned[0].mat;
  host.handle.reset();
  const std::vector<Mat> mixed{host, owned[1].mat};
  EXPECT_FALSE(gpu_mat_vec_multi(mixed, x, 300).has_value());
}

TEST(DeviceProducts, StreamedWeightsShareOneBufferIn64ByteSlots) {
  HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  std::vector<std::uint8_t> w1(100, 1), w2(70, 2);
  Mat a{.handle = kStreamedHandle, .data = w1.data(), .len = 100, .rows = 1, .cols = 25, .quant = QuantType::F32, .name = "w"};
  Mat b{.handle = kStreamedHandle, .data = w2.data(), .len = 70, .rows = 1, .cols = 17, .quant = QuantType::F32, .name = "w"};
  const Mat list[] = {a, b};
  const std::span<const Mat> lists[] = {list};
  HybridLock held(*ctx);
  const auto staged = stage_streamed_mats(*ctx, 0, lists);
  ASSERT_TRUE(staged.has_value());
  EXPECT_EQ(staged->buffer.len, 256u);
  EXPECT_EQ(staged->addrs, (std::vector<DevAddr>{staged->buffer.addr, staged->buffer.addr + 128}));
  s.backends[0]->fail_upload = "injected";
  EXPECT_FALSE(stage_streamed_mats(*ctx, 0, lists).has_value());
}

class SliceCache : public ::testing::Test {
 protected:
  // Budget of 2500 bytes: two 1088-byte Q8_0 slices of 32 x 32.
  HybridSetup setup{"0", "0.0000025"};
  fixture::OwnedMat stack = random_mat(QuantType::Q8_0, 8 * 32, 32, 70, true);
  std::vector<float> x = random_floats(32, 71);

  Mat slice(std::uint64_t i, bool may_evict = true) { return cache_expert_slice(stack.mat, i, 8, may_evict, stack.mat, 0); }
  // The product of a slice on whatever road it takes, against the CPU road.
  void expect_right(const Mat& m) {
    std::vector<float> y(32);
    mat_vec(m, x, y);
    Mat host = m;
    host.handle.reset();
    std::vector<float> want(32);
    mat_vec(host, x, want);
    expect_close(y, want, 2e-2f);
  }
};

TEST_F(SliceCache, MissThenHitWithTheSameHandle) {
  ASSERT_NE(hybrid_gpu_context(), nullptr);
  const auto hits = slice_hits.load(), misses = slice_misses.load();
  const Mat a = slice(3);
  ASSERT_TRUE(a.handle.has_value());
  EXPECT_EQ(a.data, stack.mat.data + 3 * 32 * 34);
  EXPECT_EQ(a.rows, 32u);
  const Mat again = slice(3);
  EXPECT_EQ(again.handle, a.handle);
  EXPECT_EQ(slice_hits.load(), hits + 1);
  EXPECT_EQ(slice_misses.load(), misses + 1);
  EXPECT_EQ(hybrid_gpu_status()->cached_slices, 1u);
}

TEST_F(SliceCache, EvictionOverwritesAnOldVictimAndHeldHandlesFallBackToTheCpu) {
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  const Mat a = slice(0);
  const Mat b = slice(1);
  ASSERT_TRUE(a.handle && b.handle && *a.handle != kStreamedHandle && *b.handle != kStreamedHandle);
  EXPECT_FALSE(slice(2, false).handle.has_value()) << "no budget and no eviction allowed";
  EXPECT_EQ(slice(2).handle, kStreamedHandle) << "every entry used within the last 96 lookups";
  for (int i = 0; i < 100; ++i) (void)slice(1);
  const Mat c = slice(2);
  EXPECT_EQ(c.handle, a.handle) << "slice 0's memory taken over in place";
  // The caller still holds slice 0's Mat with the handle now naming slice 2:
  // its product must not read slice 2's weights.
  expect_right(a);
  expect_right(c);
  expect_right(b);
  // Slice 0 asked for again is a miss.
  const auto misses = slice_misses.load();
  (void)slice(0);
  EXPECT_EQ(slice_misses.load(), misses + 1);
}

TEST_F(SliceCache, EvictForRoomEmptiesOldestFirstAndLowersTheBudget) {
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  const Mat a = slice(0);
  const Mat b = slice(1);
  const std::uint64_t budget = ctx->devices[0]->budget;
  {
    HybridLock held(*ctx);
    evict_for_room(*ctx, 0, 1);
  }
  EXPECT_EQ(ctx->devices[0]->used, 1088u);
  EXPECT_EQ(ctx->devices[0]->budget, budget - 1088);
  EXPECT_EQ(hybrid_gpu_status()->cached_slices, 1u);
  expect_right(a);  // an emptied record: the CPU road
  expect_right(b);
  {
    HybridLock held(*ctx);
    setup.backends[0]->fail_ops.emplace("sync", Error("injected"));
    evict_for_room(*ctx, 0, 1 << 20);
  }
  EXPECT_EQ(hybrid_gpu_status()->cached_slices, 1u) << "a failed sync evicts nothing";
}

TEST_F(SliceCache, PinnedSlicesHitAndStayUntilUnpinned) {
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  const Mat host5 = cache_expert_slice(stack.mat, 5, 8, false, stack.mat, 0);
  // The expert pool's own copy of slice 6.
  auto copy = setup.backends[0]->alloc(1088);
  ASSERT_TRUE(copy.has_value());
  const std::uint8_t* six = stack.mat.data + 6 * 1088;
  ASSERT_TRUE(setup.backends[0]->upload(six, 1088, *copy, 0).has_value());
  {
    HybridLock held(*ctx);
    pin_device_slice(*ctx, reinterpret_cast<std::uint64_t>(six), 1088, QuantType::Q8_0, 32, 32, 1.0f, copy->addr);
  }
  const Mat pinned = slice(6);
  ASSERT_TRUE(pinned.handle.has_value());
  expect_right(pinned);
  {
    HybridLock held(*ctx);
    evict_for_room(*ctx, 0, 1 << 20);
  }
  EXPECT_EQ(slice(6).handle, pinned.handle) << "never evicted";
  {
    HybridLock held(*ctx);
    unpin_device_slice(*ctx, reinterpret_cast<std::uint64_t>(six));
  }
  expect_right(pinned);  // the held handle now names an emptied record
  const auto misses = slice_misses.load();
  (void)slice(6);
  EXPECT_EQ(slice_misses.load(), misses + 1);
  (void)host5;
}

}  // namespace
}  // namespace torvex
