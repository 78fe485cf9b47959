// The Vulkan back end on Mesa's lavapipe (a CPU device, admitted through
// TORVEX_VK_ALLOW_CPU): opening outcomes, memory, pipelines, recording,
// graphs, the combine-miss protocol, the profiler and device sharing.
//
// libstdc++ 12's std::regex, built at -O1 as test code is, trips a false
// "may be used uninitialized" inside std::function.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gtest/gtest.h>

#include <bit>

#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "backend_factory/factory.hpp"
#include "support/alloc_counter.hpp"
#include "base/half.hpp"
#include "base/run_env.hpp"
#include "test_modules.hpp"
#include "vulkan/device.hpp"
#include "vulkan/plans.hpp"
#include "vulkan/vulkan.hpp"
#include "vulkan/vulkan_backend.hpp"

namespace torvex::vulkan {
namespace {

constexpr const char* kNoIcd =
    "no Vulkan driver for the tests on this machine (Mesa's lavapipe, Debian package mesa-vulkan-drivers)";

// string_view makes this a comparison of characters; a plain != between two string literals would
// compare their addresses.
bool have_icd() { return std::string_view(TORVEX_LVP_ICD) != ""; }

// Sets a run switch for one scope.
struct ScopedSwitch {
  std::string name;
  std::optional<std::string> before;
  // The members initialise in declaration order, so n has already been moved into name when the
  // old value is read. That is why run_switch takes name here; reading n would look up a
  // moved-from string.
  ScopedSwitch(std::string n, std::optional<std::string> v) : name(std::move(n)), before(run_switch(name)) {
    set_run_switch(name, std::move(v));
  }
  // Puts back the earlier state, and an empty optional again means unset. Several switches in one
  // scope, or nested scopes, unwind in reverse order, so each one restores what it found.
  ~ScopedSwitch() { set_run_switch(name, before); }
};

// The lines written to standard error, without their "[hh:mm:ss] " stamps.
std::vector<std::string> unstamped_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\] )");
  while (std::getline(in, line)) out.push_back(std::regex_replace(line, stamp, ""));
  return out;
}

// The short give-up times keep the unanswered-combine tests quick. The 50 ms here is also the
// lower bound that AGivenUpCombineSkipsTheRestAndReportsOneMiss measures around its sync, so
// change the two together.
VkOpenOptions test_options() {
  VkOpenOptions o;
  o.extra_modules = testing::test_modules();
  o.give_up = std::chrono::milliseconds(50);
  o.give_up_no_cond = std::chrono::milliseconds(100);
  return o;
}

// Opens a device with the CPU admission switch set for this call alone, and takes what opening
// writes to standard error. GoogleTest allows one stderr capture at a time, so a caller must not
// have its own capture running; the profiler test starts its capture after this has returned.
Result<std::unique_ptr<Backend>> open_admitted(std::uint32_t index, std::string* err = nullptr) {
  ScopedSwitch allow("TORVEX_VK_ALLOW_CPU", "");
  ::testing::internal::CaptureStderr();
  auto b = vk_open_with(index, test_options());
  const std::string text = ::testing::internal::GetCapturedStderr();
  if (err) *err = text;
  return b;
}

// A cast to a reference throws std::bad_cast if the backend is of another type, so a wrong backend
// ends the test instead of yielding a null pointer.
VulkanBackend& vk(Backend& b) { return dynamic_cast<VulkanBackend&>(b); }

class Lavapipe : public ::testing::Test {
 protected:
  // Opens one device for the whole suite. A failure is stored as text, and SetUp reports it in
  // front of each test. Because the tests share this device, its open batch, graph keys, pipelines
  // and miss state carry over from one test to the next, so a test has to leave them clean or
  // measure against a starting value.
  static void SetUpTestSuite() {
    if (!have_icd()) return;
    auto b = open_admitted(0, &open_text_);
    if (!b) {
      open_error_ = fmt::format("{:#}", b.error());
      return;
    }
    backend_ = std::move(*b);
  }
  // Closes the device while the suite is being torn down, rather than leaving it to the
  // destruction of static objects at process exit.
  static void TearDownTestSuite() { backend_.reset(); }

  // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies may
  // dereference backend_ without a check.
  void SetUp() override {
    if (!have_icd()) GTEST_SKIP() << kNoIcd;
    ASSERT_TRUE(backend_) << open_error_;
  }

  Backend& b() { return *backend_; }
  VulkanDevice& dev() { return vk(*backend_).device(); }

  // Uses EXPECT because the ASSERT macros need a function returning void. The streamed message is
  // evaluated on failure alone, so error() is not asked of a good result. After a failure the
  // caller gets an empty buffer and the test goes on, already marked as failed.
  GpuBuffer alloc(std::uint64_t n) {
    auto r = b().alloc(n);
    EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
    return r ? *r : GpuBuffer{};
  }
  std::vector<std::uint8_t> download(const GpuBuffer& buf, std::uint64_t offset, std::uint64_t n) {
    std::vector<std::uint8_t> out(n);
    auto r = b().download(buf, offset, out.data(), n);
    EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
    return out;
  }
  // Counts n in floats and always reads from the start of the buffer; download above takes a byte
  // offset and a byte count.
  std::vector<float> download_floats(const GpuBuffer& buf, std::uint64_t n) {
    std::vector<float> out(n);
    auto r = b().download(buf, 0, out.data(), 4 * n);
    EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
    return out;
  }

  // A stand-in combine that gives up (once the host raises the give-up
  // word) and the conditional block after it; y holds ones.
  struct GivenUp {
    GpuBuffer missed, x, y;
  };
  // Leaves the batch open, with the waiting dispatch recorded and the condition restarted after
  // it, so whatever the caller records next falls under the condition. x is left at the zeros
  // alloc gives and y holds ones: an add of y into x that was skipped reads 0, and one that ran
  // reads 1.
  GivenUp record_given_up_combine() {
    GivenUp g{alloc(4), alloc(16), alloc(16)};
    std::vector<float> ones(4, 1.0f);
    EXPECT_TRUE(b().upload(ones.data(), 16, g.y, 0));
    VulkanDevice& d = dev();
    EXPECT_TRUE(vk_dispatch(d, "wait_give_up", {}, {4000, 1, 1}, {push_u64(d.mailbox_addr), push_u64(g.missed.addr)}));
    // vk_dispatch is called before the lock is taken and vk_restart_condition while it is held;
    // keep that split when adding steps here.
    std::lock_guard lock(d.mu);
    EXPECT_TRUE(vk_restart_condition(d));
    return g;
  }

  // n random f16 values in [-1, 1).
  GpuBuffer f16_rows(std::uint64_t n, std::uint64_t seed) {
    // The fixed seed gives the same rows on each run, so a failing comparison can be repeated.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::uint16_t> h(n);
    for (auto& x : h) x = f32_to_f16(u(rng));
    GpuBuffer g = alloc(n * 2);
    EXPECT_TRUE(b().upload(h.data(), n * 2, g, 0));
    return g;
  }

  // GoogleTest builds a new fixture object for each test, so what the suite shares has to be
  // static. open_text_ keeps the lines of this one opening for AdmittedDevicePrintsItsLines.
  static inline std::unique_ptr<Backend> backend_;
  static inline std::string open_text_;
  static inline std::string open_error_;
};

// Bytes from a 64-bit mixing sequence (fast enough for 100 MiB).
std::vector<std::uint8_t> pattern(std::uint64_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint64_t z = seed;
  for (std::uint64_t i = 0; i < n; i += 8) {
    z += 0x9e3779b97f4a7c15ull;
    std::uint64_t x = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    // The last step copies just what is left: n = 3 takes 3 bytes of the first word, and n = 65540
    // takes 4 bytes at offset 65536. Copying 8 each time would write past the vector.
    std::memcpy(v.data() + i, &x, std::min<std::uint64_t>(8, n - i));
  }
  return v;
}

// ---- Opening

TEST(Opening, CpuDeviceIsRefusedWithoutAdmission) {
  if (!have_icd()) GTEST_SKIP() << kNoIcd;
  // Unsets the switch explicitly, so the refusal is also tested when the surrounding environment
  // admits CPU devices.
  ScopedSwitch off("TORVEX_VK_ALLOW_CPU", std::nullopt);
  auto r = vk_open(0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Vulkan init");
  const std::string full = fmt::format("{:#}", r.error());
  // The wildcard stands for the part of the device name that changes between driver builds; the
  // rest of the chain, including the count of usable devices, has to match exactly.
  EXPECT_TRUE(std::regex_match(full, std::regex(R"(Vulkan init: no usable Vulkan device 0 \(0 usable; llvmpipe \(.*\): a CPU device\))")))
      << full;
  // Through the factory, by name, the same error.
  auto f = open_backend("vulkan", 0);
  // The factory must add no context of its own: the whole formatted chain is compared, not just
  // the outermost message.
  ASSERT_FALSE(f);
  EXPECT_EQ(fmt::format("{:#}", f.error()), full);
}

TEST(Opening, KvModesAreCheckedFirst) {
  {
    // There is no driver check in this test, so the mode errors must come before anything that
    // needs a Vulkan driver. The inner scope ends before the second case, so the turbo3 setting
    // cannot answer for it.
    ScopedSwitch k("TORVEX_KV_K", "turbo3");
    EXPECT_EQ(vk_open(0, {}).error().message(),
              "--kv turbo* is not ready on Vulkan yet; use the CUDA backend or --kv q8/q4");
  }
  ScopedSwitch k("TORVEX_KV_V", "q8"), ln("TORVEX_LLAMA_NUMERICS", "");
  EXPECT_EQ(vk_open(0, {}).error().message(),
            "--kv q8/q4/turbo* does not combine with --llama-numerics (its attention reads f16 KV)");
}

TEST(Opening, BadSharedMemoryLimitFailsOpening) {
  if (!have_icd()) GTEST_SKIP() << kNoIcd;
  // A number with a suffix has to fail the opening. A parser that stopped at the first non-digit
  // would quietly take this as a limit of 48 bytes.
  ScopedSwitch limit("TORVEX_VK_SMEM_LIMIT", "48k");
  auto r = open_admitted(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "TORVEX_VK_SMEM_LIMIT: invalid digit found in string");
}

TEST_F(Lavapipe, AdmittedDevicePrintsItsLines) {
  // Reads the text kept from the suite's opening, so the result does not depend on which tests ran
  // before.
  const auto lines = unstamped_lines(open_text_);
  ASSERT_EQ(lines.size(), 4u) << open_text_;
  const std::string name = b().device_name();
  EXPECT_TRUE(name.starts_with("llvmpipe")) << name;
  EXPECT_EQ(lines[0], "vulkan device 0: " + name);
  EXPECT_EQ(lines[1], "note: TORVEX_VK_ALLOW_CPU admits " + name +
                          " (a CPU device, fixed subgroup size 8); it is a test device, not a GPU");
  // The inner regex_replace puts a backslash before each parenthesis of the device name ($& is the
  // matched character). Unescaped, they would form a group and no longer match the literal
  // parentheses in the line.
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex("vulkan: " + std::regex_replace(name, std::regex(R"([()])"), R"(\$&)") +
                           R"( \(llvmpipe Mesa .*\), cooperative matrix f16 no int8 no, int8 dot product no, )"
                           R"(conditional rendering yes, maxComputeSharedMemorySize 32768)")))
      << lines[2];
  EXPECT_EQ(lines[3], "vulkan: prefill attention: tiled (no cooperative matrices)");
  EXPECT_EQ(b().name(), "vulkan");
  EXPECT_FALSE(b().can_overlap());  // one queue family: no transfer queue
  EXPECT_EQ(dev().caps.subgroup.size, 8u);
  EXPECT_TRUE(dev().caps.subgroup.required);
}

TEST_F(Lavapipe, SharedMemoryLimitSwitchIsPrinted) {
  // 65536 differs from the 32768 that AdmittedDevicePrintsItsLines expects of the device itself,
  // so seeing it printed proves the switch took effect. The newline in the search keeps a longer
  // number such as 655360 from matching.
  ScopedSwitch limit("TORVEX_VK_SMEM_LIMIT", "65536");
  std::string text;
  auto r = open_admitted(0, &text);
  ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  EXPECT_NE(text.find("maxComputeSharedMemorySize 65536\n"), std::string::npos) << text;
}

// ---- Memory

TEST_F(Lavapipe, RoundTripsTakeTheInlineAndStagedPaths) {
  // Vulkan's vkCmdUpdateBuffer takes at most 65536 bytes, with offset and size in multiples of
  // four. The sizes sit around those rules: 3 bytes at offset 5 breaks the alignment, 65536 is
  // exactly the limit, 65540 is one word past it, and 100 MiB is far beyond.
  for (std::uint64_t n : {3ull, 65536ull, 65540ull, 100ull << 20}) {
    SCOPED_TRACE(n);
    const std::uint64_t offset = n < 1000 ? 5 : 4096;
    // Leaves 8 bytes after the range, so a write that runs over its end shows up in the tail check
    // below.
    GpuBuffer buf = alloc(n + offset + 8);
    const auto data = pattern(n, n);
    ASSERT_TRUE(b().upload(data.data(), n, buf, offset));
    const auto back = download(buf, offset, n);
    EXPECT_TRUE(back == data);
    // The bytes around the range stay zero (alloc fills with zeros).
    const auto head = download(buf, 0, offset);
    EXPECT_TRUE(std::all_of(head.begin(), head.end(), [](std::uint8_t v) { return v == 0; }));
    const auto tail = download(buf, offset + n, 8);
    EXPECT_TRUE(std::all_of(tail.begin(), tail.end(), [](std::uint8_t v) { return v == 0; }));
  }
}

TEST_F(Lavapipe, LookupAndRangeMessages) {
  // Each of the first three ranges ends past the 64 bytes: 56 + 16 = 72, then 60 + 8 = 68 twice,
  // once as a download and once as the target of a copy.
  GpuBuffer buf = alloc(64);
  std::uint8_t bytes[16] = {};
  EXPECT_EQ(b().upload(bytes, 16, buf, 56).error().message(), "htod: 16 bytes at 56 into 64");
  EXPECT_EQ(b().download(buf, 60, bytes, 8).error().message(), "dtoh: 8 bytes at 60 from 64");
  EXPECT_EQ(b().copy(buf, 0, buf, 60, 8).error().message(), "dtod: 8 bytes out of range");
  // This handle claims 64 bytes, so the range check against its own length passes and the refusal
  // has to come from looking up the address.
  GpuBuffer below{nullptr, 16, 64};
  EXPECT_EQ(b().upload(bytes, 8, below, 0).error().message(), "0x10 is not a device buffer");
  // The handle starts 60 bytes into a real buffer but claims a length of 64. Eight bytes at its
  // offset 0 fit the claim, yet 60 + 8 = 68 passes the real end, so the handle's length alone
  // cannot be relied on.
  GpuBuffer past{nullptr, buf.addr + 60, 64};
  EXPECT_EQ(b().upload(bytes, 8, past, 0).error().message(),
            fmt::format("8 bytes at {:#x} pass the end of its buffer", buf.addr + 60));
  // A copy of nothing succeeds at the very ends.
  EXPECT_TRUE(b().copy(buf, 64, buf, 64, 0));
}

TEST_F(Lavapipe, CopyAndZeroOfAPartOfABuffer) {
  GpuBuffer buf = alloc(256);
  std::vector<std::uint8_t> ones(256, 0xab);
  ASSERT_TRUE(b().upload(ones.data(), 256, buf, 0));
  // A view of bytes 64 to 127 that shares the owner of buf. zero takes no range and clears what
  // the handle covers, so it must stop at the view's length and leave the rest of the buffer
  // alone.
  GpuBuffer part{buf.owner, buf.addr + 64, 64};
  ASSERT_TRUE(b().zero(part));
  ASSERT_TRUE(b().copy(buf, 0, buf, 192, 16));  // 0xab onto 0xab
  ASSERT_TRUE(b().copy(part, 0, buf, 0, 8));    // zeros into the head
  const auto back = download(buf, 0, 256);
  for (std::size_t i = 0; i < 256; ++i) {
    // Bytes 0 to 7 come from the zeroed view and 64 to 127 from the clear. Bytes 192 to 207 stay
    // 0xab because the head was copied there before it was overwritten; if the two copies ran out
    // of order, 192 to 199 would read 0.
    const std::uint8_t want = (i < 8 || (i >= 64 && i < 128)) ? 0 : 0xab;
    ASSERT_EQ(back[i], want) << i;
  }
}

TEST_F(Lavapipe, MemInfoFollowsAllocations) {
  const MemInfo before = *b().mem_info();
  EXPECT_GT(before.total, 0u);
  {
    GpuBuffer buf = alloc(8 << 20);
    const MemInfo during = *b().mem_info();
    EXPECT_EQ(during.total, before.total);
    // The figures must move by exactly the requested 8 MiB, and the check after the block wants
    // them back as soon as the buffer is gone. Another allocation on this device between the
    // readings would break both.
    EXPECT_EQ(before.free - during.free, 8u << 20);
  }
  EXPECT_EQ(b().mem_info()->free, before.free);
}

TEST_F(Lavapipe, PinnedMemoryIsSeenByBothSides) {
  // The argument counts 32-bit words while len counts bytes. A request for no words still gets one
  // word, hence 4 bytes and a usable address.
  auto p = b().alloc_pinned(0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->len, 4u);
  auto q = b().alloc_pinned(4);
  ASSERT_TRUE(q);
  auto* words = static_cast<std::uint32_t*>(q->host);
  EXPECT_EQ(words[3], 0u);
  // Written through the host pointer with no upload call; the add below must see it through the
  // device address of the same memory.
  words[1] = 0x3f800000;  // 1.0f
  GpuBuffer view{q->owner, q->addr, q->len};
  GpuBuffer x = alloc(16);
  ASSERT_TRUE(b().add(x.addr, q->addr, 4));
  const auto back = download_floats(x, 4);
  EXPECT_EQ(back[1], 1.0f);
  // Byte offset 4 is words[1]. 0x3f800000 lies in memory as 00 00 80 3f in little-endian order, so
  // the last of the four bytes is 0x3f.
  EXPECT_EQ(download(view, 4, 4)[3], 0x3f);
}

// ---- Pipelines and dispatch

TEST_F(Lavapipe, AddEqualsAHostLoop) {
  const std::uint64_t n = 1000;
  std::vector<float> x(n), y(n);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f);
  for (std::uint64_t i = 0; i < n; ++i) x[i] = u(rng), y[i] = u(rng);
  // bx has one float more than the add is told about. It stays at the zero from alloc unless the
  // shader writes past n.
  GpuBuffer bx = alloc(4 * n + 4), by = alloc(4 * n);
  ASSERT_TRUE(b().upload(x.data(), 4 * n, bx, 0));
  ASSERT_TRUE(b().upload(y.data(), 4 * n, by, 0));
  // The second add reads what the first one wrote, so a missing barrier between them would show.
  // The expected value is formed in the same order, (x + y) + y, because x + 2y can round
  // differently and the comparison is exact.
  ASSERT_TRUE(b().add(bx.addr, by.addr, n));
  ASSERT_TRUE(b().add(bx.addr, by.addr, n));
  const auto out = download_floats(bx, n + 1);
  for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(out[i], (x[i] + y[i]) + y[i]) << i;
  EXPECT_EQ(out[n], 0.0f);  // nothing past n
}

// The split-K reduction, as the product plan records it, against a host
// loop: slices added in order, then stored, gated by SiLU of y, or added.
TEST_F(Lavapipe, SplitKReductionEqualsAHostLoop) {
  // rows, nd and ks are small and uneven on purpose of coverage: total is 37 * 5 = 185 values per
  // slice and part holds 3 * 185 = 555. The stride of 40 leaves 3 unused floats after each row of
  // y.
  const std::uint64_t rows = 37, nd = 5, y_stride = 40, ks = 3, total = rows * nd;
  std::vector<float> part(ks * total), y(nd * y_stride);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (float& v : part) v = u(rng);
  for (float& v : y) v = u(rng);
  GpuBuffer bp = alloc(4 * part.size());
  ASSERT_TRUE(b().upload(part.data(), 4 * part.size(), bp, 0));
  for (std::uint32_t act : {0u, 1u, 2u}) {
    SCOPED_TRACE(act);
    // Each mode starts from a fresh copy of y, since the gated and the adding mode read the old
    // contents that the previous mode would have overwritten.
    GpuBuffer by = alloc(4 * y.size());
    ASSERT_TRUE(b().upload(y.data(), 4 * y.size(), by, 0));
    GemmArgs a;
    a.type = QuantType::Q4K, a.rows = rows, a.cols = 4096, a.nd = nd, a.y = by.addr, a.y_stride = y_stride;
    a.flags = act;
    GemmChoice c;
    c.path = GemmPath::Int8Coop, c.split = true, c.tile = 32, c.ks = ks;
    PlanFacts f;
    // The facts are filled in by hand: the test device reports no cooperative matrices, so it
    // could not run the product step of this plan. Planning is plain host work, and only the
    // second dispatch, the reduction, is recorded, fed with partial sums made on the host.
    f.int8_coop_k = 32;
    const Plan plan = plan_gemm(f, a, c, 0, bp.addr);
    ASSERT_EQ(plan.size(), 2u);
    const Dispatch& red = plan[1];
    ASSERT_EQ(red.pipeline, "gemm_red");
    ASSERT_TRUE(vk_dispatch(dev(), red.pipeline, red.constants, red.groups, red.push));
    const auto out = download_floats(by, y.size());
    for (std::uint64_t i = 0; i < total; ++i) {
      float s = 0.0f;
      // The slices lie one after another, total values each, so result i gathers part[i], part[185
      // + i] and part[370 + i].
      for (std::uint64_t z = 0; z < ks; ++z) s += part[z * total + i];
      // Turns the dense index into a strided one: i = 40 is row 40 / 37 = 1 and column 40 % 37 =
      // 3, which lands at 1 * 40 + 3 = 43.
      const std::uint64_t at = (i / rows) * y_stride + i % rows;
      const float old = y[at];
      // Mode 1 multiplies the sum by SiLU(old) = old / (1 + e^-old), mode 2 adds the sum to old,
      // and mode 0 ignores old.
      const float want = act == 1 ? old / (1.0f + std::exp(-old)) * s : act == 2 ? old + s : s;
      ASSERT_NEAR(out[at], want, 1e-5f * (1.0f + std::fabs(want))) << i;
    }
    for (std::uint64_t r = 0; r < nd; ++r)  // the stride's tail is untouched
      for (std::uint64_t col = rows; col < y_stride; ++col) ASSERT_EQ(out[r * y_stride + col], y[r * y_stride + col]);
  }
}

TEST_F(Lavapipe, OnePipelinePerConstantList) {
  GpuBuffer x = alloc(16), y = alloc(16);
  auto count = [&] {
    std::lock_guard lock(dev().mu);
    return dev().pipelines.size();
  };
  // Counted relative to the start, because earlier tests have already built pipelines on the
  // shared device.
  const std::size_t start = count();
  // Four dispatches with two distinct constant lists: the first 101 and 102 each build a pipeline
  // and the repeats must find them again. The values have to be unused with this kernel elsewhere
  // in the suite, or the count would grow by less than 2.
  for (std::uint32_t v : {101u, 102u, 101u, 102u})
    ASSERT_TRUE(vk_dispatch(dev(), "add", {v}, {1, 1, 1}, {push_u64(x.addr), push_u64(y.addr), push_u32(4)}));
  EXPECT_EQ(count(), start + 2);
  auto missing = vk_dispatch(dev(), "nope", {}, {1, 1, 1}, {});
  EXPECT_EQ(missing.error().message(), "no Vulkan kernel nope");
  // 65536 is one more than the device's limit of 65535 in that dimension.
  auto wide = vk_dispatch(dev(), "add", {}, {65536, 1, 1}, {push_u64(x.addr), push_u64(y.addr), push_u32(4)});
  EXPECT_EQ(wide.error().message(), "add: 65536x1x1 workgroups pass the device's limit of 65535x65535x65535");
  // Shows that the two refused dispatches did not spoil the batch holding the four good ones.
  ASSERT_TRUE(b().sync());
}

// Argument refusals of the operations come before anything is recorded: no
// batch is opened by them.
TEST_F(Lavapipe, RefusalsRecordNothing) {
  // Closes whatever batch an earlier test left open; without it the null check at the end would
  // say nothing about the refusals.
  ASSERT_TRUE(b().sync());
  DeviceMatrix q4k;
  q4k.type = QuantType::Q4K;
  q4k.rows = 8;
  q4k.cols = 4000;
  struct Row {
    Result<void> got;
    std::string want;
  };
  // The calls run while this array is being filled. They pass zero addresses, so each has to be
  // refused on its counts alone. For example, 4000 columns leave 32 over after 62 blocks of 64,
  // and 10 slots do not divide into groups of 4.
  const Row rows[] = {
      {b().argmax(0, 4, 8193, 0), "argmax_rows: 8193 rows"},
      {b().gemm(q4k, 3, 0, 4000, 0, 8, 0), "Q4_K matrix with 4000 columns: GEMM needs a multiple of 64"},
      {b().gemvn(q4k, 0, 4000, 0, 8, 18), "gemvn: 18 inputs (1 to 17)"},
      {b().gemv(q4k, 0, 0), "Q4_K tensor with 4000 columns: GEMV needs a multiple of 256"},
      {b().moe_gemv(QuantType::Q4K, 8, 256, 0, 0, 0, 10, 0, 256, 4, 0, std::nullopt, 0),
       "moe_gemv: 10 slots in groups of 4"},
  };
  for (const Row& r : rows) {
    ASSERT_FALSE(r.got);
    EXPECT_EQ(r.got.error().message(), r.want);
  }
  // rec is shared recording state, read under the device's mutex here as elsewhere in these tests.
  std::lock_guard lock(dev().mu);
  EXPECT_EQ(dev().rec.batch, VK_NULL_HANDLE);
}

// A combine whose CPU expert never answers stops waiting, adds no CPU rows,
// marks this layer's word and reports the miss once.
TEST_F(Lavapipe, UnansweredCombineReportsAMiss) {
  const std::uint64_t n = 8;
  // 64 leading words, then 2 * 8 = 16 for two rows of n values, 80 in all. The leading words start
  // at zero, so nothing in them can pass for an answer.
  auto mb = b().alloc_pinned(64 + 2 * n);
  ASSERT_TRUE(mb);
  auto* words = static_cast<std::uint32_t*>(mb->host);
  for (std::uint64_t i = 0; i < 64 + 2 * n; ++i) words[i] = 0;
  // Leftover values in the CPU row area, stored as float bits because the mailbox is viewed as
  // words. x and the expert rows are zero, so if the combine used the row despite the missing
  // answer, x would become nonzero.
  for (std::uint64_t i = 0; i < n; ++i) words[64 + i] = std::bit_cast<std::uint32_t>(100.0f);
  GpuBuffer x = alloc(n * 4), ye = alloc(2 * n * 4), w = alloc(8), step = alloc(8), slots = alloc(8);
  const std::vector<float> zeros(2 * n, 0.0f), ones(2, 1.0f);
  const std::vector<std::int32_t> st = {3, 9}, sl = {0, -1};
  ASSERT_TRUE(b().upload(zeros.data(), n * 4, x, 0));
  ASSERT_TRUE(b().upload(zeros.data(), 2 * n * 4, ye, 0));
  ASSERT_TRUE(b().upload(ones.data(), 8, w, 0));
  ASSERT_TRUE(b().upload(st.data(), 8, step, 0));
  ASSERT_TRUE(b().upload(sl.data(), 8, slots, 0));
  ASSERT_TRUE(b().moe_combine(x.addr, ye.addr, w.addr, 2, 0, 0, mb->addr, 64, step.addr, slots.addr, n, 1));
  ASSERT_TRUE(b().sync());
  // Starts at -1 so that a download that wrote nothing cannot look like the expected zeros.
  std::vector<float> got(n, -1.0f);
  ASSERT_TRUE(b().download(x, 0, got.data(), n * 4));
  EXPECT_EQ(got, std::vector<float>(n, 0.0f));  // the unanswered CPU rows are left out
  EXPECT_EQ(words[8], 2u);
  // Taking the miss also clears it, so the second call must return false.
  EXPECT_TRUE(b().take_combine_miss());
  EXPECT_FALSE(b().take_combine_miss());
}

TEST_F(Lavapipe, StubsNameTheBackend) {
  // An operation this backend lacks must return an error that names it; the zero addresses are
  // never reached.
  EXPECT_EQ(b().ds_rope(0, 0, 0, 0, 1, 1, 1, 1, 1, 0, false, 1.0f, 0).error().message(),
            "vulkan: ds_rope not implemented");
  EXPECT_EQ(b().k_row_words(32), 32u);
  // The same bound that gemvn gives in its refusal of 18 inputs.
  EXPECT_EQ(b().max_step_tokens(), 17u);
  EXPECT_FALSE(b().use_mmq(QuantType::Q4_0));  // neither int8 cooperative matrices nor dot products
}

// sqrt(sum (a - b)^2 / sum b^2).
double rel_err(const std::vector<float>& a, const std::vector<float>& b) {
  // Sums in double so that rounding in the measure stays far below the float differences it
  // judges. b is the reference and must be at least as long as a. The floor under den avoids
  // dividing by zero: two all-zero vectors give 0 instead of NaN.
  double num = 0, den = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    num += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
    den += static_cast<double>(b[i]) * b[i];
  }
  return std::sqrt(num / std::max(den, 1e-30));
}

std::vector<float> random_floats(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

// Prompt attention over T rows after pos cached positions and decode
// attention of each of those rows at its own position read the same cache:
// the outputs agree, whether the rows go in one dispatch or in chunks, and
// whichever decode dispatch (grouped or per head) serves the context.
TEST_F(Lavapipe, PromptAndDecodeAttentionAgreeOnOneCache) {
  // The cache holds 37 + 9 = 46 rows, all filled in advance, so both kinds of attention can read
  // the rows of the whole prompt without anything being written to the cache in between.
  const std::uint64_t nh = 4, nkv = 2, hd = 128, pos = 37, t = 9, cap = pos + t;
  const float scale = 0.088f;
  const std::int32_t win = 20;
  GpuBuffer kc = f16_rows(cap * nkv * hd, 11), vc = f16_rows(cap * nkv * hd, 12);
  const auto qv = random_floats(t * nh * hd, 12), sv = random_floats(nh, 13);
  GpuBuffer q = alloc(qv.size() * 4), sink = alloc(nh * 4), step = alloc(8), out = alloc(qv.size() * 4);
  ASSERT_TRUE(b().upload(qv.data(), qv.size() * 4, q, 0));
  ASSERT_TRUE(b().upload(sv.data(), nh * 4, sink, 0));
  const std::vector<std::int32_t> at = {static_cast<std::int32_t>(pos), 0};
  ASSERT_TRUE(b().upload(at.data(), 8, step, 0));
  // Decode: token i at position pos + i, one step buffer each.
  std::vector<float> decoded(qv.size());
  // The smallest and the largest threshold, named gq_min in the failure text, so that both decode
  // dispatches get used whatever the context length.
  for (std::int32_t gq : {0, 2147483647}) {
    GpuBuffer dout = alloc(nh * hd * 4);
    // Token i has its query at i * 4 * 128 * 4 = i * 2048 bytes and its own step word, 37 + i.
    // dout is reused, so it has to be read back before the next token overwrites it.
    for (std::uint64_t i = 0; i < t; ++i) {
      GpuBuffer si = alloc(8);
      const std::vector<std::int32_t> pi = {static_cast<std::int32_t>(pos + i), 0};
      ASSERT_TRUE(b().upload(pi.data(), 8, si, 0));
      ASSERT_TRUE(b().attn_decode_ex(q.addr + i * nh * hd * 4, kc.addr, vc.addr, 0, dout.addr, 0, si.addr, nh, nkv, hd,
                                     scale, gq, 1, sink.addr, win));
      const auto row = download_floats(dout, nh * hd);
      std::copy(row.begin(), row.end(), decoded.begin() + static_cast<std::ptrdiff_t>(i * nh * hd));
    }
    for (const char* budget : {"0", "60"}) {  // one dispatch; chunks of one row (60 / 46)
      ScopedSwitch chunks("TORVEX_VK_ATTN_BUDGET", budget);
      // Cleared before each run, so that a prompt attention that wrote nothing cannot pass on the
      // output of the previous budget.
      ASSERT_TRUE(b().zero(out));
      ASSERT_TRUE(b().attn_prefill_ex(q.addr, kc.addr, vc.addr, 0, out.addr, step.addr, t, nh, nkv, hd, scale, 0, 0,
                                      sink.addr, win));
      const auto prompt = download_floats(out, qv.size());
      // Compared with a tolerance, not exactly, because the dispatches may add the same terms in a
      // different order and round differently.
      EXPECT_LT(rel_err(prompt, decoded), 2e-3) << "gq_min " << gq << ", budget " << budget;
    }
  }
}

// Prompt attention plans its work from the step word the host knows without
// a device read: the first word of a small upload, or one it read back. A
// wider upload that starts before the word, a device copy onto it, a clear
// and freeing its buffer make it unknown; a write beside it does not. The
// attention then reads the word (and knows it again) and gives the output
// of a step buffer that only ever held that value.
TEST_F(Lavapipe, PromptAttentionKnowsTheStepWordLastWritten) {
  const std::uint64_t nh = 2, nkv = 1, hd = 128, t = 6, cap = 40;
  GpuBuffer kc = f16_rows(cap * nkv * hd, 21), vc = f16_rows(cap * nkv * hd, 22);
  const auto qv = random_floats(t * nh * hd, 23);
  GpuBuffer q = alloc(qv.size() * 4), out = alloc(qv.size() * 4);
  ASSERT_TRUE(b().upload(qv.data(), qv.size() * 4, q, 0));
  // Runs the same queries over the same cache with nothing but the step address changing, so any
  // difference in the output comes from the step value that was used.
  auto attend = [&](DevAddr step) {
    EXPECT_TRUE(b().attn_prefill_ex(q.addr, kc.addr, vc.addr, 0, out.addr, step, t, nh, nkv, hd, 0.088f, 0, 0, 0, 0));
    return download_floats(out, qv.size());
  };
  // Asks the recorder which value it holds for an address; an empty optional means it would have
  // to read the device.
  auto known = [&](DevAddr at) {
    std::lock_guard lock(dev().mu);
    return known_word(dev().rec, at);
  };
  GpuBuffer fresh = alloc(8);
  const std::int32_t at31[2] = {31, 0};
  ASSERT_TRUE(b().upload(at31, 8, fresh, 0));
  // The reference output for step 31. With 6 rows, 31 + 6 = 37 stays within the 40 cached rows.
  const std::vector<float> want = attend(fresh.addr);
  GpuBuffer words = alloc(16), source = alloc(4);
  // The tested word is the second of the buffer, at byte 4, so that an upload can start before it
  // and another can land after it.
  const DevAddr step = words.addr + 4;
  // Uploaded at byte 0, wide puts -1 in the first word and 31 in the tested one. If the host kept
  // its old value of 3, the work would be planned for the wrong step and the output would differ
  // from want.
  const std::int32_t three[2] = {3, 0}, wide[3] = {-1, 31, 0}, beside = 7;
  ASSERT_TRUE(b().upload(three, 8, words, 4));
  EXPECT_EQ(known(step), 3u) << "uploaded";
  // Byte 12 lies just after the 8 bytes at 4 to 11 uploaded above, so the known value has to
  // survive this write.
  ASSERT_TRUE(b().upload(&beside, 4, words, 12));
  EXPECT_EQ(known(step), 3u) << "a write beside it";
  ASSERT_TRUE(b().upload(wide, 12, words, 0));
  EXPECT_EQ(known(step), std::nullopt) << "overwritten by a wider upload";
  EXPECT_EQ(attend(step), want);
  EXPECT_EQ(known(step), 31u) << "read back by the attention";
  // Makes the host know 3 again first, so that a copy failing to forget it would leave a wrong
  // value rather than none.
  ASSERT_TRUE(b().upload(three, 8, words, 4));
  ASSERT_TRUE(b().upload(&at31[0], 4, source, 0));
  ASSERT_TRUE(b().copy(source, 0, words, 4, 4));
  EXPECT_EQ(known(step), std::nullopt) << "overwritten by a device copy";
  EXPECT_EQ(attend(step), want);
  ASSERT_TRUE(b().zero(words));
  EXPECT_EQ(known(step), std::nullopt) << "cleared";
  // The address is saved before the handle is emptied. A later buffer may be given the same
  // address with other contents, so a value remembered past the free would be wrong for it.
  const DevAddr gone = fresh.addr;
  fresh = GpuBuffer{};
  EXPECT_EQ(known(gone), std::nullopt) << "its buffer freed";
}

// The Inkling 2 prompt attention of a chunk and the ring attention of each
// of its tokens over the ring rows up to it agree (a ring that never
// wrapped, so ring rows are positions).
TEST_F(Lavapipe, InklingPromptAndRingAttentionAgree) {
  // The last position is 70 + 5 = 75, below the 80 ring rows, so no row has been overwritten and
  // the prompt attention can use positions as row numbers.
  const std::uint64_t nh = 4, nkv = 2, hd = 64, pos = 70, t = 6, cap = 80;
  const std::int32_t nr = 8, ext = 5;
  GpuBuffer kc = f16_rows(cap * nkv * hd, 21), vc = f16_rows(cap * nkv * hd, 22);
  auto put = [&](const std::vector<float>& v) {
    GpuBuffer g = alloc(v.size() * 4);
    EXPECT_TRUE(b().upload(v.data(), v.size() * 4, g, 0));
    return g;
  };
  GpuBuffer q = put(random_floats(t * nh * hd, 22)), r = put(random_floats(t * nh * nr, 23)),
            sink = put(random_floats(t * nh, 24)), gate = put(random_floats(t * nh * hd, 25)),
            bias = put(random_floats(ext * nr, 26));
  GpuBuffer out = alloc(t * nh * hd * 4), sc = alloc(nh * 2 * (hd + 2) * 4), one = alloc(nh * hd * 4);
  ASSERT_TRUE(b().ink_attn_prefill(q.addr, r.addr, sink.addr, gate.addr, kc.addr, vc.addr, 0, 0, bias.addr, out.addr,
                                   pos, t, nh, nkv, hd, nr, ext, static_cast<std::int32_t>(cap), 0));
  const auto prompt = download_floats(out, t * nh * hd);
  // First with the position passed as an argument, then with it read from a device word; both must
  // match the prompt output.
  for (bool device_pos : {false, true}) {
    std::vector<float> ring(t * nh * hd);
    for (std::uint64_t i = 0; i < t; ++i) {
      const std::int32_t qpos = static_cast<std::int32_t>(pos + i);
      // Byte offsets of token i: 1024 per token for q and gate (4 heads * 64 * 4), 128 for r (4 *
      // 8 * 4) and 16 for sink (4 * 4).
      const DevAddr qi = q.addr + i * nh * hd * 4, ri = r.addr + i * nh * nr * 4, si = sink.addr + i * nh * 4,
                    gi = gate.addr + i * nh * hd * 4;
      if (device_pos) {
        // Carries the integer's bits in a float so that put can upload it. A numeric conversion
        // would store the pattern of 70.0f instead of the integer 70.
        GpuBuffer word = put({std::bit_cast<float>(qpos)});
        ASSERT_TRUE(b().ink_attn2(qi, ri, si, gi, kc.addr, vc.addr, bias.addr, sc.addr, one.addr, 128,
                                  static_cast<std::int32_t>(cap), word.addr, nh, nkv, hd, nr, ext));
      } else {
        ASSERT_TRUE(b().ink_attn(qi, ri, si, gi, kc.addr, vc.addr, bias.addr, sc.addr, one.addr, qpos + 1, qpos, nh,
                                 nkv, hd, nr, ext));
      }
      const auto row = download_floats(one, nh * hd);
      std::copy(row.begin(), row.end(), ring.begin() + static_cast<std::ptrdiff_t>(i * nh * hd));
    }
    EXPECT_LT(rel_err(prompt, ring), 2e-3) << (device_pos ? "ink_attn2" : "ink_attn");
  }
}

TEST_F(Lavapipe, RowGroupsActAsThirtyTwoLanes) {
  // Lavapipe's subgroups are 8 wide: the row-group functions must join four
  // of them through shared memory.
  constexpr std::uint32_t n = 256;
  std::vector<float> in(n);
  // Whole numbers from 0 to 100, so a sum over 32 of them is at most 3200 and exact in a float in
  // any order. That is what allows the exact comparison below.
  for (std::uint32_t i = 0; i < n; ++i) in[i] = static_cast<float>((i * 37u + 11u) % 101u);
  GpuBuffer bin = alloc(4 * n), bout = alloc(4 * 6 * n);
  ASSERT_TRUE(b().upload(in.data(), 4 * n, bin, 0));
  ASSERT_TRUE(vk_dispatch(dev(), "row_group_check", {}, {n / 128, 1, 1}, {push_u64(bin.addr), push_u64(bout.addr)}));
  const auto out = download_floats(bout, 6 * n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // First invocation of the 32-lane group: i = 70 gives 64.
    const std::uint32_t base = i & ~31u;
    float sum = 0, mx = in[base];
    for (std::uint32_t k = 0; k < 32; ++k) sum += in[base + k], mx = std::max(mx, in[base + k]);
    // The sum, the maximum, the value of lane 5, and swaps with the lane whose index differs in
    // one bit. With subgroups of 8, lane 3 finds 3 ^ 1 = 2 in its own subgroup, but 3 ^ 8 = 11 and
    // 3 ^ 16 = 19 lie in others, so those results depend on the joining through shared memory.
    const float want[6] = {sum, mx, in[base + 5], in[i ^ 1u], in[i ^ 8u], in[i ^ 16u]};
    for (int k = 0; k < 6; ++k) ASSERT_EQ(out[6 * i + k], want[k]) << "invocation " << i << " result " << k;
  }
  // The workgroup's shared memory holds the scratch: 128 floats.
  EXPECT_EQ(*spv_workgroup_bytes(testing::test_modules(), "row_group_check", {}, device_spec(dev())), 512u);
}

TEST_F(Lavapipe, LoadsGuardedByAnAbsentAddressAreNotMade) {
  // A load whose address is the same across the workgroup, behind a test
  // that the optional address is given: with no address the shader keeps
  // its input, and the device reads nothing at address zero.
  constexpr std::uint32_t n = 64;
  std::vector<float> in(n), opt = {7.0f, 9.0f};
  for (std::uint32_t i = 0; i < n; ++i) in[i] = static_cast<float>(i);
  GpuBuffer bin = alloc(4 * n), bopt = alloc(8), bout = alloc(4 * n);
  ASSERT_TRUE(b().upload(in.data(), 4 * n, bin, 0));
  ASSERT_TRUE(b().upload(opt.data(), 8, bopt, 0));
  // The zero in the middle is the absent optional address, so the output must equal the input
  // unchanged.
  ASSERT_TRUE(vk_dispatch(dev(), "guarded_load", {}, {n / 32, 1, 1}, {push_u64(bin.addr), push_u64(0), push_u64(bout.addr)}));
  EXPECT_EQ(download_floats(bout, n), in);
  ASSERT_TRUE(vk_dispatch(dev(), "guarded_load", {}, {n / 32, 1, 1},
                          {push_u64(bin.addr), push_u64(bopt.addr), push_u64(bout.addr)}));
  const auto out = download_floats(bout, n);
  // With the address given, each workgroup of 32 takes one value: invocations 0 to 31 get 7 and 32
  // to 63 get 9.
  for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], opt[i / 32]) << i;
}

// ---- Graphs and ordering

TEST_F(Lavapipe, GraphReplaySeesNewInputBytes) {
  GpuBuffer x = alloc(64), y = alloc(64);
  int runs = 0;
  // Counts how often the closure itself runs, which tells a capture from a replay.
  auto work = [&]() -> Result<void> {
    ++runs;
    return b().add(x.addr, y.addr, 16);
  };
  std::vector<float> ones(16, 1.0f), twos(16, 2.0f);
  ASSERT_TRUE(b().upload(ones.data(), 64, y, 0));
  ASSERT_TRUE(b().graph(41, work));
  ASSERT_TRUE(b().sync());
  EXPECT_EQ(download_floats(x, 16)[15], 1.0f);
  ASSERT_TRUE(b().upload(twos.data(), 64, y, 0));
  // x is 1 after the first call, and two replays with y at 2 make it 1 + 2 + 2 = 5. A replay that
  // had kept the old contents of y would give 3, and runs staying at 1 shows that neither call
  // recorded again.
  ASSERT_TRUE(b().graph(41, work));
  ASSERT_TRUE(b().graph(41, work));
  EXPECT_EQ(runs, 1);
  const auto out = download_floats(x, 16);
  EXPECT_EQ(out[0], 5.0f);
  EXPECT_EQ(out[15], 5.0f);
  // Once its key is dropped, the next call has to run the closure again.
  b().drop_graph(41);
  ASSERT_TRUE(b().graph(41, work));
  EXPECT_EQ(runs, 2);
  // The backend outlives this test while x and y do not, so no graph naming their addresses may
  // stay behind.
  ASSERT_TRUE(b().drop_graphs());
}

TEST_F(Lavapipe, HostCopiesAndSyncInsideAGraphAreRefused) {
  GpuBuffer x = alloc(64);
  std::uint8_t host[8] = {};
  // The error raised inside the closure must come back out of graph. All the attempts use key 42,
  // so a half-recorded graph kept by one of them would be replayed by a later call instead of
  // running its closure.
  auto r = b().graph(42, [&]() -> Result<void> { return b().sync(); });
  EXPECT_EQ(r.error().message(), "a host copy or sync while recording a graph");
  auto d = b().graph(42, [&]() -> Result<void> { return b().download(x, 0, host, 8); });
  EXPECT_EQ(d.error().message(), "a host copy or sync while recording a graph");
  auto u = b().graph(42, [&]() -> Result<void> { return b().upload(host, 3, x, 0); });
  EXPECT_EQ(u.error().message(), "a host copy while recording a graph");
  // Nothing was kept under the key: the next call runs its closure.
  int runs = 0;
  ASSERT_TRUE(b().graph(42, [&]() -> Result<void> { return ++runs, Result<void>{}; }));
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(b().drop_graphs());
}

TEST_F(Lavapipe, ParallelAndFlush) {
  GpuBuffer x = alloc(64), y = alloc(64), z = alloc(64);
  std::vector<float> ones(16, 1.0f);
  ASSERT_TRUE(b().upload(ones.data(), 64, y, 0));
  // The two adds may overlap because they write different buffers and only read y. Work that reads
  // their results belongs after the block, as the add of z does below: x = 1 and z = 1 give 2.
  ASSERT_TRUE(b().parallel([&]() -> Result<void> {
    TRY(b().add(x.addr, y.addr, 16));
    return b().add(z.addr, y.addr, 16);
  }));
  ASSERT_TRUE(b().flush());
  ASSERT_TRUE(b().add(x.addr, z.addr, 16));  // after the closing barrier
  EXPECT_EQ(download_floats(x, 16)[3], 2.0f);
  // No transfer queue: beside runs its closure directly.
  int ran = 0;
  ASSERT_TRUE(b().beside([&]() -> Result<void> { return ++ran, Result<void>{}; }));
  EXPECT_EQ(ran, 1);
}

TEST_F(Lavapipe, WarmDispatchesAndGraphReplaysAllocateNothing) {
  GpuBuffer x = alloc(1024), y = alloc(1024);
  // Built once outside the rounds, so that making the WorkFn is not counted as an allocation of
  // the replay.
  const WorkFn work = [&]() -> Result<void> { return b().add(x.addr, y.addr, 256); };
  // Returns a bool because ASSERT macros cannot be used in a lambda that returns a value. One
  // round covers repeated dispatches, both graph calls and a sync.
  auto round = [&]() -> bool {
    for (int i = 0; i < 8; ++i)
      if (!b().add(x.addr, y.addr, 256)) return false;
    if (!b().graph(77, work) || !b().graph(77, work)) return false;
    return b().sync().has_value();
  };
  ASSERT_TRUE(round());  // pipelines built, graph captured, lists grown
  ASSERT_TRUE(round());
  // Taken after two full rounds, so one-time growth is over and the third round has to manage with
  // what exists.
  const std::uint64_t before = fixture::allocation_count();
  ASSERT_TRUE(round());
  EXPECT_EQ(fixture::allocation_count() - before, 0u);
  ASSERT_TRUE(b().drop_graphs());
}

// ---- Conditional rendering and the combine miss

TEST_F(Lavapipe, ConditionalRenderingSelfTestPasses) {
  auto r = vk_conditional_selftest(vk(b()));
  // The result has two layers: an error means the self-test could not be carried out, while false
  // means that it ran and did not pass.
  ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  EXPECT_TRUE(*r);
}

TEST_F(Lavapipe, AGivenUpCombineSkipsTheRestAndReportsOneMiss) {
  auto [missed, x, y] = record_given_up_combine();
  VulkanDevice& d = dev();
  ASSERT_TRUE(b().add(x.addr, y.addr, 4));  // inside the conditional block: skipped
  // Timing starts once everything is recorded. The waiting dispatch ends when the host raises the
  // give-up word, so sync cannot return before the 50 ms from test_options.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(b().sync());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_TRUE(b().take_combine_miss());
  EXPECT_FALSE(b().take_combine_miss());
  EXPECT_EQ(download_floats(x, 4)[0], 0.0f);
  // Read by a copy, which goes through although the add was skipped.
  std::uint32_t waited = 0;
  ASSERT_TRUE(b().download(missed, 0, &waited, 4));
  EXPECT_LT(waited, 4000u);  // some workgroup saw the give-up word
  // The next batch runs unconditionally again.
  ASSERT_TRUE(b().add(x.addr, y.addr, 4));
  EXPECT_EQ(download_floats(x, 4)[0], 1.0f);
  EXPECT_EQ(d.mailbox_host[2], 0u);
}

// A wait in the middle of a pass (a host step that reads the device) after
// a combine gave up: what is recorded after the wait stays skipped until the
// miss is taken; copies still run.
TEST_F(Lavapipe, AMissHoldsTheSkipAcrossAWaitUntilTaken) {
  auto [missed, x, y] = record_given_up_combine();
  VulkanDevice& d = dev();
  // Waits without taking the miss, which is the state this test is about.
  ASSERT_TRUE(b().sync());
  ASSERT_TRUE(b().add(x.addr, y.addr, 4));  // after the wait, the miss not taken: skipped
  EXPECT_EQ(download_floats(y, 4)[0], 1.0f);
  EXPECT_EQ(download_floats(x, 4)[0], 0.0f);
  EXPECT_TRUE(b().take_combine_miss());
  // x ends at 1 and not 2, so the add skipped earlier is dropped for good and not run late once
  // the miss is taken.
  ASSERT_TRUE(b().add(x.addr, y.addr, 4));
  EXPECT_EQ(download_floats(x, 4)[0], 1.0f);
  EXPECT_FALSE(b().take_combine_miss());
  EXPECT_EQ(d.mailbox_host[0], 0u);
}

TEST_F(Lavapipe, WithoutConditionalRenderingAGivenUpCombineIsAnError) {
  // Must be set before the opening, since the shared device has conditional rendering. The test
  // therefore opens a device of its own, which gives up after the 100 ms set for this case.
  ScopedSwitch off("TORVEX_VK_NO_COND", "");
  std::string text;
  auto nc = open_admitted(0, &text);
  ASSERT_TRUE(nc) << fmt::format("{:#}", nc.error());
  EXPECT_NE(text.find("conditional rendering no,"), std::string::npos) << text;
  Backend& b2 = **nc;
  VulkanDevice& d = vk(b2).device();
  auto missed = b2.alloc(4);
  ASSERT_TRUE(missed);
  ASSERT_TRUE(vk_dispatch(d, "wait_give_up", {}, {4000, 1, 1}, {push_u64(d.mailbox_addr), push_u64(missed->addr)}));
  auto r = b2.sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "moe_combine: the CPU expert worker did not answer in time, and without Vulkan conditional rendering the "
            "forward cannot resume");
  // The failure has been reported as sync's error, so it must not be reported again as a miss that
  // the caller would try to resume from.
  EXPECT_FALSE(b2.take_combine_miss());
  EXPECT_TRUE(b2.sync());  // the device goes on
}

// ---- Sharing and profiling

TEST_F(Lavapipe, SharedObjectOutlivesTheFirst) {
  auto first = open_admitted(0);
  ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
  auto second = (*first)->share_device();
  ASSERT_TRUE(second) << fmt::format("{:#}", second.error());
  // A weak pointer watches the device without keeping it alive, so expired() tells exactly when
  // the last owner has let go.
  std::weak_ptr<VulkanDevice> device = vk(**first).shared_device();
  first->reset();
  EXPECT_FALSE(device.expired());
  Backend& s = **second;
  auto x = s.alloc(16);
  ASSERT_TRUE(x);
  std::vector<float> v = {1, 2, 3, 4};
  ASSERT_TRUE(s.upload(v.data(), 16, *x, 0));
  // Adding a buffer to itself doubles it, so 4 becomes 8.
  ASSERT_TRUE(s.add(x->addr, x->addr, 4));
  std::vector<float> out(4);
  ASSERT_TRUE(s.download(*x, 0, out.data(), 16));
  EXPECT_EQ(out[3], 8.0f);
  *x = GpuBuffer{};
  // x is emptied before this, so that nothing its owner holds can keep the device alive; after it
  // the device must be gone.
  second->reset();
  EXPECT_TRUE(device.expired());
}

TEST_F(Lavapipe, ProfilerReportsEachKernel) {
  std::string report;
  {
    // Has to be set before the device is opened, and stays set until the backend is destroyed,
    // which is when the report is written.
    ScopedSwitch prof("TORVEX_VK_PROF", "");
    auto p = open_admitted(0);
    ASSERT_TRUE(p) << fmt::format("{:#}", p.error());
    Backend& pb = **p;
    auto x = pb.alloc(1024);
    ASSERT_TRUE(x);
    // Three dispatches of the self-test at opening (in two collection
    // windows), then these two.
    ASSERT_TRUE(pb.add(x->addr, x->addr, 256));
    ASSERT_TRUE(pb.add(x->addr, x->addr, 256));
    ASSERT_TRUE(pb.sync());
    *x = GpuBuffer{};
    ::testing::internal::CaptureStderr();
    // The buffer is released first and the capture starts just before this, so the captured text
    // begins with the report.
    p->reset();
    report = ::testing::internal::GetCapturedStderr();
  }
  EXPECT_TRUE(report.starts_with("vulkan prof (timestampPeriod = 1.00 ns, active kernel sum = ")) << report;
  // Three dispatches from opening and the two above make 5 calls.
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(\nprof add +[0-9.]+ ms +[0-9.]+% +5 calls +[0-9.]+ us\n)")))
      << report;
  // Gaps are counted between neighbours within one collection window: three dispatches in two
  // windows leave 1 gap, and the two adds in their own window leave 1 more, so 2.
  EXPECT_TRUE(std::regex_search(report, std::regex(R"(\nprof _barrier_gap +[0-9.]+ ms +[0-9.]+% +2 calls)")))
      << report;
}

// ---- Two devices (process started with two manifests)

TEST(TwoDevices, EachRunsAdd) {
  if (!have_icd()) GTEST_SKIP() << kNoIcd;
  auto a = open_admitted(0);
  ASSERT_TRUE(a) << fmt::format("{:#}", a.error());
  std::string text;
  auto c = open_admitted(1, &text);
  ASSERT_TRUE(c) << fmt::format("{:#}", c.error());
  EXPECT_TRUE(text.find("vulkan device 1: llvmpipe") != std::string::npos) << text;
  // Two separate device objects with the same UUID, as both manifests lead to the same driver; the
  // UUID therefore cannot tell the two apart.
  EXPECT_NE(&vk(**a).device(), &vk(**c).device());
  EXPECT_EQ(vk(**a).device().facts.uuid, vk(**c).device().facts.uuid);
  for (Backend* dev : {a->get(), c->get()}) {
    auto x = dev->alloc(16);
    ASSERT_TRUE(x);
    std::vector<float> v = {1, 2, 3, 4}, out(4);
    ASSERT_TRUE(dev->upload(v.data(), 16, *x, 0));
    ASSERT_TRUE(dev->add(x->addr, x->addr, 4));
    ASSERT_TRUE(dev->download(*x, 0, out.data(), 16));
    EXPECT_EQ(out[2], 6.0f);
  }
  // With two devices present, index 2 is the first that does not exist.
  EXPECT_EQ(open_admitted(2).error().message(), "Vulkan init");
}

}  // namespace
}  // namespace torvex::vulkan
