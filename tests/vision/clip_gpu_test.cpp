// The CLIP tower's encoder blocks on a GPU back end (the host reference back
// end, and lavapipe through the factory) against the tower's CPU blocks on a
// tiny projector.
#include <gtest/gtest.h>

#include <cmath>

#include "backend_factory/factory.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_backend.hpp"
#include "support/random.hpp"
#include "support/tiny_projector.hpp"
#include "vision/clip_tower.hpp"
#include "vision/products.hpp"

namespace torvex {
namespace {

using fixture::TempDir;
using fixture::TinyProjectorOptions;

// The same seed gives the same picture. Three values are drawn per pixel and cut down to whole
// bytes, so 30 x 30 needs 2700. Widening w first keeps the product out of 32-bit arithmetic.
PreparedImage image_of(const VisionProjector& p, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  const std::vector<float> f = fixture::random_floats(std::size_t{w} * h * 3, seed, 0.0f, 255.0f);
  std::vector<std::uint8_t> px(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) px[i] = static_cast<std::uint8_t>(f[i]);
  return prepare_image(p.hparams, DecodedImage{w, h, px}).value();
}

// The reset drops any configured back end, so the tower has only its CPU blocks to use. Tests
// therefore take this reference before they configure a device; calling it afterwards would undo
// that setup.
std::vector<std::vector<float>> cpu_tower(const VisionProjector& p, const PreparedImage& img) {
  reset_vision_gpu_state();
  return clip_tower(p, img).value();
}

// The tolerance scales with the largest magnitude in the expected row: with a peak of 3.0 and tol
// 2e-4, values may differ by 6e-4. The 1e-6 floor keeps the bound above zero for a row of zeros. A
// failed ASSERT leaves only this helper, not the calling test.
void expect_rows_close(const std::vector<std::vector<float>>& got, const std::vector<std::vector<float>>& want,
                       float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size());
    float big = 1e-6f;
    for (float v : want[r]) big = std::max(big, std::fabs(v));
    for (std::size_t i = 0; i < got[r].size(); ++i) ASSERT_NEAR(got[r][i], want[r][i], tol * big) << "row " << r;
  }
}

class ClipBlocksGpu : public ::testing::Test {
 protected:
  TempDir dir;
  // Not owned: the opener hands the back end over as a unique_ptr and keeps this pointer for
  // inspection. It stays null until the opener has run, and must not be used after the vision
  // state is reset.
  fixture::HostBackend* backend = nullptr;
  // Read when the opener runs, so it has to be set before the first use of the device.
  bool fail_attention = false;

  void use_host_backend() {
    reset_vision_gpu_state();
    set_vision_backend_opener([this](std::optional<std::string_view>, std::uint32_t)
                                  -> Result<std::unique_ptr<Backend>> {
      auto b = std::make_unique<fixture::HostBackend>();
      if (fail_attention) b->fail_ops.emplace("vit_attn", Error("injected"));
      backend = b.get();
      return std::unique_ptr<Backend>(std::move(b));
    });
    configure_vision_gpu({std::nullopt, 0, nullptr});
  }
  // The opener captures this fixture, so it is removed here before the object is destroyed; the
  // next test would otherwise inherit a dangling capture.
  void TearDown() override {
    reset_vision_gpu_state();
    set_vision_backend_opener(nullptr);
  }
};

TEST_F(ClipBlocksGpu, TheTowerOnTheDeviceMatchesItsCpuBlocks) {
  // Each round resets the state and opens a new host back end, so its list of executed operations
  // starts empty and the count below covers one tower run.
  for (QuantType type : {QuantType::F32, QuantType::Q8_0}) {
    SCOPED_TRACE(quant_type_name(type));
    TinyProjectorOptions o;
    o.matrix_type = type;
    const VisionProjector p = open_projector_gguf(fixture::write_tiny_projector(dir, o, "clip.gguf")).value();
    const PreparedImage img = image_of(p, 30, 30, 5);
    const auto want = cpu_tower(p, img);
    use_host_backend();
    const auto got = clip_tower(p, img);
    ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
    ASSERT_NE(backend, nullptr);
    // A silent fallback to the CPU would give matching rows as well; only the count of attention
    // operations shows that the device did the work.
    EXPECT_EQ(std::count(backend->ran.begin(), backend->ran.end(), "vit_attn"), o.n_block)
        << "every block's attention ran on the device";
    expect_rows_close(*got, want, 2e-4f);
  }
}

TEST_F(ClipBlocksGpu, AFailureFallsBackToTheCpuBlocksForThisAndLaterImages) {
  TinyProjectorOptions o;
  const VisionProjector p = open_projector_gguf(fixture::write_tiny_projector(dir, o, "clip.gguf")).value();
  const PreparedImage img = image_of(p, 30, 30, 6);
  const auto want = cpu_tower(p, img);
  fail_attention = true;
  use_host_backend();
  const auto got = clip_tower(p, img);
  ASSERT_TRUE(got);
  // The products and attention of the CPU blocks keep their own GPU use;
  // their attention fails too and runs on the CPU.
  expect_rows_close(*got, want, 2e-4f);
  // Emptied so that whatever appears afterwards can only come from the direct call below.
  backend->ran.clear();
  // The same length and arguments succeed in the Lavapipe test, so the false below comes from the
  // earlier failure and not from a bad shape.
  std::vector<float> x(64 * 4, 1.0f);
  EXPECT_FALSE(clip_blocks_gpu(p, x, 2, 1, 0.125f, VisionActivation::GeluTanh).value());
  EXPECT_TRUE(backend->ran.empty()) << "the runner is not tried again";
}

TEST_F(ClipBlocksGpu, ShapesThatDoNotFitLeaveTheTokensAlone) {
  TinyProjectorOptions o;
  const VisionProjector p = open_projector_gguf(fixture::write_tiny_projector(dir, o, "clip.gguf")).value();
  use_host_backend();
  // 197 values don't divide into rows of 64. The answer must be a plain false, not an error, with
  // the buffer unchanged, so that a caller can still run its CPU blocks on the same tokens.
  std::vector<float> x(64 * 3 + 5, 0.5f);
  const std::vector<float> before = x;
  EXPECT_FALSE(clip_blocks_gpu(p, x, 2, 1, 0.125f, VisionActivation::GeluTanh).value());
  EXPECT_EQ(x, before);
  reset_vision_gpu_state();
  // This length does fit, which leaves the missing back end as the reason for the refusal.
  std::vector<float> y(64 * 4, 0.5f);
  EXPECT_FALSE(clip_blocks_gpu(p, y, 2, 1, 0.125f, VisionActivation::GeluTanh).value()) << "no vision GPU";
}

TEST_F(ClipBlocksGpu, OnLavapipe) {
  fixture::ScopedEnv cpu("TORVEX_VK_ALLOW_CPU", "1");
  fixture::ScopedEnv off("TORVEX_VISION_CPU", nullptr);
  TinyProjectorOptions o;
  const VisionProjector p = open_projector_gguf(fixture::write_tiny_projector(dir, o, "clip.gguf")).value();
  const PreparedImage img = image_of(p, 30, 30, 7);
  const auto want = cpu_tower(p, img);
  reset_vision_gpu_state();
  configure_vision_gpu({std::string("vulkan"), 0, &open_backend});
  // The callback runs only if a back end could be opened. The returned error is dropped on
  // purpose, because a machine without a device should skip the test and not fail it.
  bool have = false;
  (void)with_vision_backend([&](Backend&) -> Result<void> {
    have = true;
    return {};
  });
  if (!have) GTEST_SKIP() << "no Vulkan device";
  const auto got = clip_tower(p, img);
  ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
  // Ten times looser than for the host back end.
  expect_rows_close(*got, want, 2e-3f);
  // The runner itself answers done on this device (a failure would have
  // sent the tower to its CPU blocks with the same rows).
  std::vector<float> x = fixture::random_floats(64 * 4, 8);
  EXPECT_TRUE(clip_blocks_gpu(p, x, 2, 1, 0.125f, VisionActivation::GeluTanh).value());
}

}  // namespace
}  // namespace torvex
