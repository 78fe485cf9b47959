// The HIP back-end object against the test runtime (fake_hip.cpp): the rest
// of opening and what a failure at each step leaves behind, the teardown,
// memory and copies with the staging ring and registered ranges, the event
// ring, graphs, the launch, and the operations that refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "support/built_paths.hpp"
#include "backend/kernel_names.hpp"
#include "fake_hip_access.hpp"
#include "backend_factory/factory.hpp"
#include "gpu_kernels/text.hpp"
#include "hip/backend.hpp"
#include "hip/hip.hpp"
#include "hip/prelude.hpp"
#include "hip/unit.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::hip {
namespace {

using fixture::ScopedEnv;
using fixture::TempDir;

using fake::stats;
std::string fake_log() { return fake::log(); }
// Clears the log and restarts the call count that numbers in FAKE_HIP_FAIL_ variables refer to;
// the tests set such a variable and then reset, so "1" means the next call. The live object counts
// are kept, since tests reset in the middle and still compare with before_ at the end.
void fake_reset() { fake::reset(); }

// Splits the log at line feeds and drops them. An empty log gives an empty vector, so a comparison
// with an empty list means that nothing was logged.
std::vector<std::string> log_lines() {
  std::vector<std::string> out;
  std::istringstream in(fake_log());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The live objects of the fake runtime.
struct Live {
  int device, host, events, graphs, execs, registered;
  bool operator==(const Live&) const = default;
};
// Returns copies of the counters, so a stored snapshot stays as it was while the runtime goes on
// counting.
Live live() {
  const fake::Stats& s = stats();
  return {s.device_allocs, s.host_allocs, s.events, s.graphs, s.execs, s.registered};
}

// Gives each test the fake runtime, fixed environment variables, a cache directory of its own and
// a snapshot of the live objects. The usual course is open(), then operations with fake_reset()
// before each group whose log is compared, and finally b.reset() with a comparison against
// before_.
class HipBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_reset();
    // Tests compare with this snapshot and not with zero, so objects that were already counted
    // when the test began do not matter.
    before_ = live();
  }
  // Opens device 0 and names its streams from the log.
  std::unique_ptr<HipBackend> open() {
    fake_reset();
    auto r = hip_open(0);
    EXPECT_TRUE(r) << (r ? "" : r.error().full());
    if (!r) return nullptr;
    // The main stream is created before the side stream, so the first matching line names main_
    // and the second side_. The names are not cleared here: in a test that opens several back ends
    // main_ stays that of the first, which is why such tests compare launches without their
    // stream.
    for (const std::string& line : log_lines()) {
      if (!line.starts_with("hipStreamCreateWithFlags 1 ")) continue;
      (main_.empty() ? main_ : side_) = line.substr(line.rfind(' ') + 1);
    }
    fake_reset();
    // Ownership moves out of the result into a pointer of the concrete type, which offers more
    // than the Backend interface. The cast gives null for another type, and the ASSERT_TRUE(b) in
    // the tests then stops them.
    return std::unique_ptr<HipBackend>(dynamic_cast<HipBackend*>(r->release()));
  }
  // Returns the whole error text, or "opened" when nothing failed, a word that matches none of the
  // wanted messages. A back end that did open is destroyed on return, so the live counts can be
  // compared either way.
  std::string opening_error() {
    fake_reset();
    auto r = hip_open(0);
    return r ? "opened" : fmt::format("{:#}", r.error());
  }

  // These members are set up before SetUp runs, so the variables are in place before a test opens
  // anything. The runtime and the run-time compiler both resolve to the same fake library.
  ScopedEnv hip_{"TORVEX_HIP", torvex::test::built(FAKE_HIP_PATH).c_str()};
  ScopedEnv rtc_{"TORVEX_HIPRTC", torvex::test::built(FAKE_HIP_PATH).c_str()};
  // The null values here and for TORVEX_KV keep the settings of the surrounding shell from
  // changing the architecture or the cache types that the tests expect.
  ScopedEnv arch_{"TORVEX_HIP_ARCH", nullptr};
  ScopedEnv kv_{"TORVEX_KV", nullptr};
  // Has to be declared before xdg_, whose initialiser takes its path; members are built in
  // declaration order and destroyed in reverse. A directory for each test keeps files cached by
  // another test or by the user out of the way.
  TempDir cache_;
  ScopedEnv xdg_{"XDG_CACHE_HOME", cache_.path().c_str()};
  Live before_{};
  std::string main_, side_;
};

TEST_F(HipBackendTest, OpensBuildsEveryPartAndTearsDownInOrder) {
  {
    // The factory route is tried first on its own. Its back end dies with this block, so the
    // comparison after it covers a complete open and close.
    fake_reset();
    auto r = open_backend("hip", 0);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ((*r)->name(), "hip");
  }
  EXPECT_EQ(live(), before_);

  fake_reset();
  auto raw = hip_open(0);
  ASSERT_TRUE(raw) << raw.error().full();
  const std::vector<std::string> opening = log_lines();
  // These are prefixes to be found in this order with other log lines allowed in between. The
  // index at moves on when the next wanted prefix appears, so it reaches four just when the four
  // occur in sequence. The 32768 bytes are the scratch and the 67108864 bytes the 64 MiB staging
  // ring.
  std::vector<std::string> want_order = {"hipStreamCreateWithFlags 1 ", "hipStreamCreateWithFlags 1 ",
                                         "hipMalloc 32768", "hipHostMalloc 67108864 flags 3"};
  std::size_t at = 0;
  for (const std::string& line : opening)
    if (at < want_order.size() && line.starts_with(want_order[at])) ++at;
  EXPECT_EQ(at, want_order.size()) << fake_log();
  std::unique_ptr<HipBackend> b(dynamic_cast<HipBackend*>(raw->release()));
  ASSERT_TRUE(b);
  // The expected number comes from the kernel list itself, so adding a kernel there needs no
  // change here.
  EXPECT_EQ(b->kernel_count(), kernel_name_list(false, false).size());
  EXPECT_EQ(b->gfx_arch(), "gfx1100");
  EXPECT_EQ(b->pci_bus_id(), "0000:0a:00.0");
  EXPECT_EQ(b->smem_per_block(), 65536u);
  EXPECT_EQ(b->device_name(), "Fake Radeon");
  EXPECT_FALSE(b->graphs_off());
  // The ring and the event of the allocations' fills.
  EXPECT_EQ(live().events, before_.events + 65);
  EXPECT_EQ(live().device, before_.device + 1);
  EXPECT_EQ(live().host, before_.host + 1);

  // Teardown: both streams, the registered ranges, then the scratch and the
  // ring go.
  std::vector<char> page(8192);
  // Registers a small range so that teardown has something to unregister; without it the
  // hipHostUnregister line would be missing from the expected log.
  ASSERT_TRUE(b->register_host(page.data(), 16));
  fake_reset();
  b.reset();
  const std::vector<std::string> down = log_lines();
  std::vector<std::string> streams;
  for (const std::string& line : opening)
    if (line.starts_with("hipStreamCreateWithFlags 1 ")) streams.push_back(line.substr(line.rfind(' ') + 1));
  ASSERT_EQ(streams.size(), 2u);
  // Exactly five lines: both streams are drained before memory is released, since queued copies
  // could still be using the ring or the scratch. Events do not show up in this log, so their
  // release is seen through live() at the end.
  ASSERT_EQ(down.size(), 5u) << fake_log();
  EXPECT_EQ(down[0], "hipStreamSynchronize " + streams[1]);
  EXPECT_EQ(down[1], "hipStreamSynchronize " + streams[0]);
  EXPECT_EQ(down[2], "hipHostUnregister");
  EXPECT_EQ(down[3], "hipFree");
  EXPECT_EQ(down[4], "hipHostFree");
  EXPECT_EQ(live(), before_);
}

// Makes one step of opening fail at a time and expects the error to name that step, with the live
// counts back where they were.
TEST_F(HipBackendTest, EachFailureOfOpeningIsNamedAndLeavesNothing) {
  // The first kernel with a dynamic shared-memory wish, and the size its
  // opt-in has halved to when the last refusal ends the opening.
  std::string smem_kernel;
  std::uint64_t last_try = 0;
  for (const std::string& k : kernel_name_list(false, false))
    if (auto wish = kernel_dynamic_smem(k)) {
      smem_kernel = k;
      // Works out the size that the error message will name. The wish is capped at 65536 and
      // halved while it is at least 8192: 65536 becomes 32768, 16384, 8192 and ends at 4096, and
      // 18432 becomes 9216 and ends at 4608. A wish below 8192 is not halved.
      last_try = std::min<std::uint64_t>(wish->bytes, 65536);
      while (last_try >= 8192) last_try /= 2;
      break;
    }
  ASSERT_FALSE(smem_kernel.empty());
  // A numeric value picks the call that fails, counted from the reset in opening_error. Stream
  // call 2 is the side stream, so the main one already exists and has to be released; event call
  // 40 leaves 39 events to clean up. A function limit of 1000 lies below the smallest size reached
  // by the halving, so each attempt is refused.
  struct Case {
    const char* var;
    const char* value;
    std::string want;
  } cases[] = {
      {"FAKE_HIP_FAIL_hipStreamCreateWithFlags", "1", "hipStreamCreate: hipError700"},
      {"FAKE_HIP_FAIL_hipStreamCreateWithFlags", "2", "hipStreamCreate(side): hipError700"},
      {"FAKE_HIP_FAIL_hipEventCreateWithFlags", "40", "hipEventCreate: hipError700"},
      {"FAKE_HIP_FAIL_hipModuleLoadData", "1", "hipModuleLoadData: hipError700"},
      {"FAKE_HIP_NO_KERNEL", "gemv_q4_k", "hipModuleGetFunction(gemv_q4_k): hipError500"},
      {"FAKE_HIP_FUNC_LIMIT", "1000", fmt::format("hipFuncSetAttribute({}, {}): hipError1", smem_kernel, last_try)},
      {"FAKE_HIP_FAIL_hipMalloc", "1", "hipMalloc: hipError700"},
      {"FAKE_HIP_FAIL_hipHostMalloc", "1", "hipHostMalloc(ring): hipError700"},
      {"FAKE_HIP_FAIL_hipHostGetDevicePointer", "1", "hipHostGetDevicePointer(ring): hipError700"},
  };
  for (const Case& c : cases) {
    // The variable lasts for one round of the loop, so failures do not add up from row to row.
    ScopedEnv v(c.var, c.value);
    EXPECT_EQ(opening_error(), c.want) << c.var << "=" << c.value;
    EXPECT_EQ(live(), before_) << c.var << "=" << c.value;
  }
}

TEST_F(HipBackendTest, CacheModesAndRowWords) {
  struct Case {
    const char* k;
    const char* v;
    // The mode number covers both cache types: 0 for the default, 1 for q8 on both sides and 10
    // for the two mixed pairs tried here.
    std::uint32_t joint;
    // Words needed for a row of 128 values. The default takes one word per value, hence 128. q8
    // takes 17 words per 32 values, 17 * 128 / 32 = 68, and q4 takes 9 per 32, which gives 36.
    std::uint64_t k_words, v_words;
  } cases[] = {
      {"q8", "q4", 10, 17 * 128 / 32, 9 * 128 / 32},
      {"q8", "q8", 1, 68, 68},
      {"q2", "turbo3", 10, 24, 36},
      {nullptr, nullptr, 0, 128, 128},
  };
  for (const Case& c : cases) {
    // The variables are set before open(), and each row opens a back end of its own, so a row sees
    // the types chosen for it.
    ScopedEnv k("TORVEX_KV_K", c.k), v("TORVEX_KV_V", c.v);
    auto b = open();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->kv_mode(), c.joint);
    EXPECT_EQ(b->k_row_words(128), c.k_words);
    EXPECT_EQ(b->v_row_words(128), c.v_words);
  }
}

TEST_F(HipBackendTest, AllocZeroCopyAndDownload) {
  auto b = open();
  ASSERT_TRUE(b);
  auto one = b->alloc(0);
  ASSERT_TRUE(one);
  // A request for zero bytes still gives a real buffer, of one byte, so callers need no special
  // case for an empty size.
  EXPECT_EQ(one->len, 1u);
  fake_reset();
  auto buf = b->alloc(100);
  ASSERT_TRUE(buf);
  // The fill on the main stream, then the side stream waits for it.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"hipMalloc 100", "hipMemsetAsync 100 " + main_,
                                                   "hipEventRecord " + main_, "hipStreamWaitEvent " + side_}));
  // Prefilled with 0xEE so that the zeros compared below must have come from the device and cannot
  // be left over from the vector itself.
  std::vector<std::uint8_t> got(100, 0xEE);
  ASSERT_TRUE(b->download(*buf, 0, got.data(), 100));
  EXPECT_EQ(got, std::vector<std::uint8_t>(100, 0));

  std::vector<std::uint8_t> bytes(100);
  // 7 is odd, so i * 7 modulo 256 differs for each of the 100 positions, and a copy shifted by
  // some bytes cannot go unnoticed.
  for (int i = 0; i < 100; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  // Writes bytes 0 to 59 at offset 40 on the main stream; the next call writes bytes 0 to 39 at
  // offset 0 on the side stream. The two ranges do not overlap, so the order in which the streams
  // run does not affect the content.
  ASSERT_TRUE(b->upload(bytes.data(), 60, *buf, 40));
  ASSERT_TRUE(b->upload_side(bytes.data(), 40, *buf, 0));
  auto other = b->alloc(100);
  ASSERT_TRUE(other);
  ASSERT_TRUE(b->copy(*buf, 10, *other, 20, 80));
  fake_reset();
  // A download drains both streams before its blocking copy. Uploads and device copies are queued,
  // so reading earlier could return bytes from before they had run.
  ASSERT_TRUE(b->download(*other, 20, got.data(), 80));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"hipStreamSynchronize " + side_, "hipStreamSynchronize " + main_,
                                                   "hipMemcpy 80 kind 2"}));
  // The copy took bytes 10 to 89 of the buffer. Positions 10 to 39 came from the side upload,
  // bytes[10..40), and positions 40 to 89 from the main one, bytes[0..50), so 30 and 50 bytes make
  // up the 80.
  std::vector<std::uint8_t> want(bytes.begin() + 10, bytes.begin() + 40);
  want.insert(want.end(), bytes.begin(), bytes.begin() + 50);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 80), want);

  // Out of range: refused with the message, nothing queued.
  fake_reset();
  // Each refused range goes past the 100 bytes by a little: 50 + 51 = 101 here, then 95 + 10 = 105
  // and 99 + 2 = 101. The check comes before the runtime is called, which is why the log stays
  // empty.
  auto e1 = b->copy(*buf, 0, *other, 50, 51);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().message(), "dtod: 51 bytes out of range");
  auto e2 = b->upload(bytes.data(), 10, *buf, 95);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message(), "htod: 10 bytes at 95 into 100");
  auto e3 = b->download(*buf, 99, got.data(), 2);
  ASSERT_FALSE(e3);
  EXPECT_EQ(e3.error().message(), "dtoh: 2 bytes at 99 from 100");
  EXPECT_EQ(fake_log(), "");

  ASSERT_TRUE(b->zero(*buf));
  // Zeroing an existing buffer queues just the fill. Unlike alloc it records no event for the side
  // stream, so side work that depends on it needs its own ordering.
  EXPECT_EQ(log_lines(), std::vector<std::string>{"hipMemsetAsync 100 " + main_});
  {
    ScopedEnv f("FAKE_HIP_FAIL_hipMemsetAsync", "*");
    // The memory has already been allocated when the fill fails. The caller gets no buffer to
    // release, so the comparison at the end of the test shows whether alloc gave the memory back.
    auto e4 = b->alloc(8);
    ASSERT_FALSE(e4);
    EXPECT_EQ(e4.error().message(), "hipMemsetAsync: hipError700");
  }
  *buf = {};
  *other = {};
  *one = {};
  // The buffers were emptied first and return their memory while the back end still exists; the
  // final comparison then covers buffers and back end together.
  b.reset();
  EXPECT_EQ(live(), before_);
}

TEST_F(HipBackendTest, UploadsGoDirectOrThroughTheRing) {
  auto b = open();
  ASSERT_TRUE(b);
  // 100 MiB is more than the 64 MiB ring holds, so one upload has to be split and has to reuse
  // ring space.
  constexpr std::uint64_t kBig = 100ull << 20;
  auto buf = b->alloc(kBig);
  ASSERT_TRUE(buf);
  std::vector<std::uint8_t> src(kBig);
  // Multiplying and shifting spreads the position over the bytes, so that a chunk copied from the
  // wrong offset shows up in the comparison.
  for (std::uint64_t i = 0; i < kBig; ++i) src[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);

  fake_reset();
  // 262143 is one byte below 256 KiB and is copied straight from the caller's memory. From 262144
  // on the bytes go through the ring, and an event is recorded so that a later chunk can tell when
  // that part of the ring is free again.
  ASSERT_TRUE(b->upload(src.data(), 262143, *buf, 0));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"hipMemcpyAsync 262143 kind 1 " + main_});
  fake_reset();
  ASSERT_TRUE(b->upload_side(src.data(), 262144, *buf, 0));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"hipMemcpyAsync 262144 kind 1 " + side_,
                                                   "hipEventRecord " + side_}));
  // 64 MiB, then 36 MiB: the second wraps to offset 0 and waits for the
  // chunks that still use the ring's start.
  fake_reset();
  ASSERT_TRUE(b->upload(src.data(), kBig, *buf, 0));
  // The first wait belongs to the 262144 bytes uploaded just before: a 64 MiB chunk does not fit
  // behind them and starts again at offset 0. The rest is 104857600 - 67108864 = 37748736 bytes,
  // and it waits for the first chunk in the same way.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "hipEventSynchronize", "hipMemcpyAsync 67108864 kind 1 " + main_,
                             "hipEventRecord " + main_, "hipEventSynchronize",
                             "hipMemcpyAsync 37748736 kind 1 " + main_, "hipEventRecord " + main_}));
  std::vector<std::uint8_t> back(kBig);
  ASSERT_TRUE(b->download(*buf, 0, back.data(), kBig));
  EXPECT_TRUE(back == src);

  // A failed chunk copy is named; the ring stays usable.
  {
    ScopedEnv f("FAKE_HIP_FAIL_hipMemcpyAsync", "1");
    fake_reset();
    // 300000 bytes exceed the direct limit, so the failing copy is the one out of the ring, and
    // the message says so.
    auto e = b->upload(src.data(), 300000, *buf, 0);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "hipMemcpyAsync(htod ring): hipError700");
  }
  // The source starts one byte later than in the earlier uploads, so the bytes compared below
  // differ from what the buffer already held, and a copy that did nothing would be noticed.
  ASSERT_TRUE(b->upload(src.data() + 1, 300000, *buf, 0));
  ASSERT_TRUE(b->download(*buf, 0, back.data(), 300000));
  EXPECT_EQ(std::memcmp(back.data(), src.data() + 1, 300000), 0);
  *buf = {};
  b.reset();
  EXPECT_EQ(live(), before_);
}

TEST_F(HipBackendTest, RegisteredRangesAndPinnedBuffers) {
  auto b = open();
  ASSERT_TRUE(b);
  auto buf = b->alloc(1 << 20);
  ASSERT_TRUE(buf);
  std::vector<std::uint8_t> host((1 << 20) + 8192);
  // Moves to a page boundary inside the vector. With an address of 16 modulo 4096 it adds 4080;
  // with an aligned address it adds a whole page, not zero. The 8192 spare bytes cover either case
  // and leave 1 MiB and more behind page.
  std::uint8_t* page = host.data() + (4096 - reinterpret_cast<std::uintptr_t>(host.data()) % 4096);

  fake_reset();
  // Ten bytes in the middle of a page register the whole page, because the range is widened to
  // page boundaries.
  auto r = b->register_host(page + 100, 10);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(log_lines(), std::vector<std::string>{"hipHostRegister 0 4096 flags 9"});
  fake_reset();
  // 4000 + 96 = 4096 ends exactly where the registered page ends, so the range is already covered
  // and the runtime is not called again.
  EXPECT_TRUE(b->register_host(page + 4000, 96));
  EXPECT_EQ(fake_log(), "");

  // Read-only registration refused: registered portable only.
  {
    ScopedEnv f("FAKE_HIP_FAIL_hipHostRegister", "1");
    fake_reset();
    // The first attempt, with flags 9, fails through the variable, and the second, with flags 1,
    // succeeds. The caller sees plain success.
    ASSERT_TRUE(b->register_host(page + 4096, 512 << 10));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"hipHostRegister 0 524288 flags 9",
                                                     "hipHostRegister 0 524288 flags 1"}));
  }
  {
    ScopedEnv f("FAKE_HIP_FAIL_hipHostRegister", "*");
    // 600 KiB lies beyond both registered ranges, whose end is at 4096 + 524288 = 528384, so a new
    // registration is really tried. Here both attempts fail and the error comes out.
    auto e = b->register_host(page + (600 << 10), 10);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "hipHostRegister: hipError700");
  }
  // From inside a registered range: direct at any size; past its end: ring.
  fake_reset();
  // 300000 bytes would normally take the ring, but the source is registered, so they are copied
  // directly and no event is recorded.
  ASSERT_TRUE(b->upload(page + 4096, 300000, *buf, 0));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"hipMemcpyAsync 300000 kind 1 " + main_});
  fake_reset();
  // One byte more than the registered 512 KiB sends the whole upload through the ring; the event
  // line is the sign of it. No wait comes first, since this ring has not been used before.
  ASSERT_TRUE(b->upload(page + 4096, (512 << 10) + 1, *buf, 0));
  EXPECT_EQ(log_lines().size(), 2u);
  EXPECT_EQ(log_lines()[1], "hipEventRecord " + main_);

  auto pinned = b->alloc_pinned(0);
  ASSERT_TRUE(pinned);
  // The size is counted in 4-byte words, and zero words are raised to one: alloc_pinned(0) has 4
  // bytes, alloc_pinned(8) has 32. Both start out zeroed.
  EXPECT_EQ(pinned->len, 4u);
  // In the fake runtime the device address of pinned memory is the host pointer itself, which
  // makes the two comparable here.
  EXPECT_EQ(pinned->addr, reinterpret_cast<std::uintptr_t>(pinned->host));
  EXPECT_EQ(*static_cast<std::uint32_t*>(pinned->host), 0u);
  auto pinned8 = b->alloc_pinned(8);
  ASSERT_TRUE(pinned8);
  EXPECT_EQ(pinned8->len, 32u);
  EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::uint8_t*>(pinned8->host),
                                      static_cast<std::uint8_t*>(pinned8->host) + 32),
            std::vector<std::uint8_t>(32, 0));
  const int hosts = live().host;
  {
    ScopedEnv f("FAKE_HIP_FAIL_hipHostGetDevicePointer", "*");
    // The host block exists before its device address is asked for. When that second step fails
    // the block has to be released, and the unchanged host count below shows it.
    auto e = b->alloc_pinned(4);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "hipHostGetDevicePointer: hipError700");
  }
  EXPECT_EQ(live().host, hosts);

  auto m = b->mem_info();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 8ull << 30);
  // An upper bound and not an exact value, because memory already allocated may lower the free
  // amount.
  EXPECT_LE(m->free, 6ull << 30);
  {
    ScopedEnv f("FAKE_HIP_FAIL_hipMemGetInfo", "*");
    auto e = b->mem_info();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "hipMemGetInfo: hipError700");
  }
  *pinned = {};
  *pinned8 = {};
  *buf = {};
  b.reset();
  EXPECT_EQ(live(), before_);
}

TEST_F(HipBackendTest, EventRingAndStreamOrder) {
  auto b = open();
  ASSERT_TRUE(b);
  // Fills the ring's 64 places in order, with handles 0 to 63, so that the next record has to
  // wrap.
  for (std::uint32_t i = 0; i < 64; ++i) {
    auto e = b->record_main();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, i);
  }
  auto wrapped = b->record_side();
  ASSERT_TRUE(wrapped);
  // The side stream's record continues the same count and gets handle 0, so both streams share one
  // ring. A handle kept for more than 64 records therefore refers to a newer event.
  EXPECT_EQ(*wrapped, 0u);
  fake_reset();
  // 64 is accepted as a handle although records return 0 to 63. The log shows that the waiting is
  // queued on the stream named by the call and does not block the host.
  ASSERT_TRUE(b->wait_side(64));
  ASSERT_TRUE(b->wait_main(3));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"hipStreamWaitEvent " + side_, "hipStreamWaitEvent " + main_}));
  fake_reset();
  ASSERT_TRUE(b->sync());
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"hipStreamSynchronize " + side_, "hipStreamSynchronize " + main_}));
  {
    // The first synchronisation is the side stream's, as the order above shows, so the error names
    // the side.
    ScopedEnv f("FAKE_HIP_FAIL_hipStreamSynchronize", "1");
    fake_reset();
    auto e = b->sync();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "hipStreamSynchronize(side): hipError700");
  }
  {
    ScopedEnv f("FAKE_HIP_FAIL_hipEventRecord", "*");
    auto e = b->record_main();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "hipEventRecord: hipError700");
  }
  {
    ScopedEnv f("FAKE_HIP_FAIL_hipStreamWaitEvent", "*");
    auto e = b->wait_main(1);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "hipStreamWaitEvent: hipError700");
  }
}

// Goes through the life of a cached graph: capture, replay, refusal, nesting, the limit on cached
// graphs, dropping, and the permanent switch to uncaptured runs. The counter runs tells whether
// the closure itself ran, which the log alone would not show.
TEST_F(HipBackendTest, GraphsCaptureReplayAndLimits) {
  auto b = open();
  ASSERT_TRUE(b);
  auto buf = b->alloc(64);
  ASSERT_TRUE(buf);
  int runs = 0;
  const WorkFn work = [&]() -> Result<void> {
    ++runs;
    return b->zero(*buf);
  };
  fake_reset();
  // On first use of a key the closure runs inside a capture and the finished graph is launched
  // once. Capturing does not execute the fill, so the launch is what does the work.
  ASSERT_TRUE(b->graph(7, work));
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"hipStreamBeginCapture " + main_ + " mode 1", "hipMemsetAsync 64 " + main_,
                                      "hipStreamEndCapture " + main_, "hipGraphInstantiateWithFlags",
                                      "hipGraphLaunch " + main_}));
  EXPECT_EQ(runs, 1);
  fake_reset();
  // The second call with the same key replays the graph and leaves runs at 1. A closure whose work
  // should differ from call to call therefore needs another key.
  ASSERT_TRUE(b->graph(7, work));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"hipGraphLaunch " + main_});
  EXPECT_EQ(runs, 1);

  // Nothing queued: no graph. A failing closure: its error, nothing kept.
  auto empty = b->graph(8, [] { return Result<void>{}; });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty HIP graph");
  // The closure queues a fill before it fails, so a capture with content has to be thrown away.
  // The count after it stays at 1, the graph of key 7.
  auto failing = b->graph(9, [&]() -> Result<void> {
    TRY(b->zero(*buf));
    return fail("closure failed");
  });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "closure failed");
  EXPECT_EQ(b->cached_graphs(), 1u);

  // A graph inside a capture joins the outer capture and keeps nothing.
  ASSERT_TRUE(b->graph(10, [&]() -> Result<void> {
    TRY(b->zero(*buf));
    return b->graph(11, work);
  }));
  // Key 10 was added and key 11 was not, so the count goes from 1 to 2. The inner closure's fill
  // is part of the outer graph.
  EXPECT_EQ(b->cached_graphs(), 2u);

  // 32 cached: a further key runs uncaptured until one is dropped.
  for (GraphKey k = 100; k < 130; ++k) ASSERT_TRUE(b->graph(k, work));
  // The keys 100 to 129 add 30 to the 2 already cached, which reaches the limit of 32 exactly.
  EXPECT_EQ(b->cached_graphs(), 32u);
  fake_reset();
  runs = 0;
  ASSERT_TRUE(b->graph(500, work));
  ASSERT_TRUE(b->graph(500, work));
  // Key 500 finds the cache full, so its closure runs on each call. The request still succeeds,
  // and the log shows that no capture was begun.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(fake_log().find("hipStreamBeginCapture"), std::string::npos);
  b->drop_graph(100);
  EXPECT_EQ(b->cached_graphs(), 31u);
  // Dropping key 100 freed one place, so the same key 500 is now captured and brings the count
  // back to 32.
  ASSERT_TRUE(b->graph(500, work));
  EXPECT_EQ(b->cached_graphs(), 32u);
  fake_reset();
  ASSERT_TRUE(b->drop_graphs());
  EXPECT_EQ(b->cached_graphs(), 0u);
  // Both streams are drained before the graphs are destroyed, because a launched graph may still
  // be running.
  EXPECT_TRUE(fake_log().starts_with("hipStreamSynchronize " + side_ + "\nhipStreamSynchronize " + main_ + "\n"));
  EXPECT_EQ(live().graphs, before_.graphs);
  EXPECT_EQ(live().execs, before_.execs);

  // A failed instantiation: the step still runs (twice), graphs stay off.
  {
    ScopedEnv f("FAKE_HIP_FAIL_hipGraphInstantiateWithFlags", "*");
    testing::internal::CaptureStderr();
    runs = 0;
    // The closure runs once inside the capture, whose graph cannot be instantiated, and once more
    // without capture so that its work really happens. Closures must therefore allow being run
    // twice in one call.
    ASSERT_TRUE(b->graph(1, work));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("hip: graph capture failed (hipGraphInstantiate: hipError700); forwards run uncaptured "
                       "from here"),
              std::string::npos)
        << err;
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(b->graphs_off());
  }
  fake_reset();
  // The failure variable is gone by now, yet no capture is begun, so the switch holds for the rest
  // of this back end's life. The captured but unusable graph has been released too.
  ASSERT_TRUE(b->graph(1, work));
  EXPECT_EQ(fake_log().find("hipStreamBeginCapture"), std::string::npos);
  EXPECT_EQ(live().graphs, before_.graphs);
  *buf = {};
  b.reset();
  EXPECT_EQ(live(), before_);
}

TEST_F(HipBackendTest, LaunchByNameAndTheOperationsThatRefuse) {
  auto b = open();
  ASSERT_TRUE(b);
  fake_reset();
  std::uint64_t x = 0;
  std::int32_t n = 5;
  // The shape holds the grid, then the block, then the shared memory: (2,1,1), (256,1,1) and 0 in
  // the log. Arguments are passed as addresses of the values, as the runtime's launch call
  // expects, so x and n have to live until the call returns.
  ASSERT_TRUE(b->hip_launch("add", LaunchShape{2, 1, 1, 256, 1, 1, 0}, {&x, &x, &n}));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"launch add (2,1,1) (256,1,1) 0 " + main_});
  auto missing = b->hip_launch("no_such_kernel", LaunchShape{}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "HIP kernel no_such_kernel is not loaded");
  {
    ScopedEnv f("FAKE_HIP_FAIL_hipModuleLaunchKernel", "*");
    auto e = b->hip_launch("add", LaunchShape{}, {&x, &x, &n});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "add: hipError700");
  }

  fake_reset();
  // The calls go through the interface, as other code would make them, so operations answered by
  // the base class are covered as well.
  Backend& be = *b;
  // The calls run while this array is being built, and the loop just looks at stored results. The
  // empty-log check for launches further down covers them all.
  struct Case {
    Result<void> r;
    std::string want;
  } cases[] = {
      {be.swiglu_clamp(0, 0, 8, 1.0f), "hip: swiglu_clamp not implemented"},
      {be.vit_norm(0, 0, 0, 0, 1, 8, 1e-6f), "hip: vit_norm not implemented"},
      {be.gemv_rows(DeviceMatrix{}, 0, 0, 0, 0), "gemv_rows unsupported on this backend"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.r);
    EXPECT_EQ(c.r.error().message(), c.want);
  }
  auto shared = be.share_device();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(), "backend hip does not support device sharing");
  // These two succeed without launching anything, so their success does not tell a caller that
  // work was done.
  EXPECT_TRUE(be.moe_prefetch(0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(be.quant_q8(DeviceMatrix{}, 1, 0, 0));
  EXPECT_EQ(fake_log().find("launch"), std::string::npos);

  EXPECT_FALSE(be.use_mmq(QuantType::Q4K));
  EXPECT_FALSE(be.use_mmq_moe(QuantType::Q4K));
  // Agrees with the refusal of gemv_rows above, as the next answer agrees with a moe_prefetch that
  // launches nothing. Callers ask these questions first, so answers and behaviour have to change
  // together.
  EXPECT_FALSE(be.has_gemv_rows());
  EXPECT_FALSE(be.can_prefetch_moe());
  EXPECT_TRUE(be.has_expert_pool());
  EXPECT_TRUE(be.allows_xq());
  EXPECT_TRUE(be.gpu_only_moe());
  EXPECT_EQ(be.state_snap_stride(), 1u);
  EXPECT_EQ(be.max_step_tokens(), 4u);
}

// Run in a process with TORVEX_NO_GRAPH set to an empty value.
TEST_F(HipBackendTest, NoGraphSwitchJustRunsTheClosure) {
  // Skips itself without the variable, so a run without it reports a skip and not a pass. A
  // separate run with the variable set is needed to cover this path.
  if (!std::getenv("TORVEX_NO_GRAPH")) GTEST_SKIP() << "needs TORVEX_NO_GRAPH in the process";
  auto b = open();
  ASSERT_TRUE(b);
  auto buf = b->alloc(8);
  ASSERT_TRUE(buf);
  int runs = 0;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(b->graph(1, [&]() -> Result<void> {
      ++runs;
      return b->zero(*buf);
    }));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(b->cached_graphs(), 0u);
  // Running without graphs by choice is kept apart from the state after a failed capture: the
  // closure ran twice and nothing was cached, but graphs_off() stays false.
  EXPECT_FALSE(b->graphs_off());
}

// Run in a process with TORVEX_HIP_TRACE and TORVEX_HIP_SYNC set.
TEST_F(HipBackendTest, TraceAndSyncSwitchesOfLaunches) {
  if (!std::getenv("TORVEX_HIP_TRACE") || !std::getenv("TORVEX_HIP_SYNC"))
    GTEST_SKIP() << "needs TORVEX_HIP_TRACE and TORVEX_HIP_SYNC in the process";
  auto b = open();
  ASSERT_TRUE(b);
  std::uint64_t x = 0;
  std::int32_t n = 300;
  fake_reset();
  testing::internal::CaptureStderr();
  // The trace line goes to stderr and the synchronisation to the log, so both switches are seen in
  // one launch. The stream is drained after the launch, which ties a kernel's failure to its own
  // call.
  ASSERT_TRUE(b->hip_launch("add", LaunchShape{2, 1, 1, 256, 1, 1, 0}, {&x, &x, &n}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "hip launch add grid (2, 1, 1) block (256, 1, 1) smem 0\n");
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"launch add (2,1,1) (256,1,1) 0 " + main_,
                                                   "hipStreamSynchronize " + main_}));
  ScopedEnv f("FAKE_HIP_FAIL_hipStreamSynchronize", "*");
  testing::internal::CaptureStderr();
  // The launch itself succeeds and the wait after it fails. The error still names the kernel,
  // which is the use of waiting after each launch.
  auto e = b->hip_launch("add", LaunchShape{2, 1, 1, 256, 1, 1, 0}, {&x, &x, &n});
  // Ends the capture and discards the trace line; the text was already checked for the first
  // launch.
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "kernel add failed: hipError700");
}

// Takes the compiled unit apart piece by piece: prelude, tables, defines, then the shared kernel
// text. Each part is compared at the offset where the previous one ends.
TEST(HipUnit, PreludeTablesDefinesThenTheSharedText) {
  ScopedEnv l("TORVEX_LLAMA_NUMERICS", nullptr);
  const std::string unit = hip_unit(KvMode::Q8, KvMode::F16);
  const std::string prelude = hip_prelude();
  ASSERT_TRUE(unit.starts_with(prelude));
  const std::string tables = gpu_kernels::kernel_tables("ULL");
  EXPECT_EQ(unit.substr(prelude.size(), tables.size()), tables);
  const std::string defines = hip_define_block(KvMode::Q8, KvMode::F16);
  EXPECT_EQ(unit.substr(prelude.size() + tables.size(), defines.size()), defines);
  EXPECT_TRUE(unit.ends_with(gpu_kernels::kernel_text()));
  // The sum of the four sizes rules out anything inserted between the parts, which the prefix and
  // suffix checks alone would let through.
  EXPECT_EQ(unit.size(), prelude.size() + tables.size() + defines.size() + gpu_kernels::kernel_text().size());
  // Nine table lines; the 32-bit grids in the "ULL" form.
  std::size_t lines = 0;
  // The increment of at steps past the start of the last match; without it find would return the
  // same place for ever.
  for (std::size_t at = 0; (at = tables.find("__device__ const ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 9u);
  // Returns the text between the table's opening brace and its first comma, that is the first
  // number with its suffix. A table that is not found gives <missing>, which ends in neither
  // suffix and so fails the checks.
  auto first_entry = [](const std::string& text, const std::string& table) {
    const std::string head = table + " = {";
    const auto at = text.find(head);
    if (at == std::string::npos) return std::string("<missing>");
    return text.substr(at + head.size(), text.find(',', at) - at - head.size());
  };
  EXPECT_TRUE(first_entry(tables, "unsigned int iq3xxs_grid[256]").ends_with("ULL"));
  EXPECT_TRUE(first_entry(tables, "unsigned int iq3s_grid[512]").ends_with("ULL"));
  const std::string cuda_tables = gpu_kernels::kernel_tables("u");
  const std::string cuda_entry = first_entry(cuda_tables, "unsigned int iq3xxs_grid[256]");
  EXPECT_TRUE(cuda_entry.ends_with("u") && !cuda_entry.ends_with("ULL")) << cuda_entry;
  // The suffix argument affects the 32-bit tables; the 64-bit one keeps ULL even when "u" is asked
  // for.
  EXPECT_TRUE(first_entry(cuda_tables, "unsigned long long iq2xs_grid[512]").ends_with("ULL"));
}

}  // namespace
}  // namespace torvex::hip

namespace torvex::hip {
namespace {

// The launches logged since the last reset, without their stream.
std::vector<std::string> launches() {
  std::vector<std::string> out;
  for (const std::string& line : log_lines())
    if (line.starts_with("launch ")) out.push_back(line.substr(7, line.rfind(' ') - 7));
  return out;
}

// Builds a matrix description without any memory behind it. The addresses in these plan tests are
// made-up numbers that the fake runtime logs and does not follow. The scale keeps its default,
// which ArgumentsInParameterOrderWithTheirWidths sees as 1.0f.
DeviceMatrix matrix(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr data = 0x10000) {
  DeviceMatrix m;
  m.type = type;
  m.rows = rows;
  m.cols = cols;
  m.data = data;
  return m;
}

// Turns success into "ok", so one string comparison checks that a call succeeded or that it failed
// with the exact text, including the context added on the way up.
std::string error_of(const Result<void>& r) { return r ? "ok" : r.error().full(); }

// Checks which kernels a product launches and with what grid and shared memory. The tuning
// variables are cleared first, since two of them would change the block counts, as the end of the
// test does on purpose for one.
TEST_F(HipBackendTest, GemvPlans) {
  ScopedEnv r1("TORVEX_RPW", nullptr), r2("TORVEX_RPW_DENSE", nullptr), r3("TORVEX_GEMV_BLOCK", nullptr),
      r4("TORVEX_GEMV_BLOCK_DENSE", nullptr);
  auto b = open();
  ASSERT_TRUE(b);
  // With 4096 rows and eight rows a block the grid is 512 blocks. The shared memory is 9/8 byte
  // per column and input: 4096 columns give 4608, four inputs 18432, and 512 columns give 576.
  const DeviceMatrix q = matrix(QuantType::Q4K, 4096, 4096);
  struct Case {
    const char* what;
    // A stored closure and not a result, so that the loop can reset the log first and attribute
    // the launches to one row.
    std::function<Result<void>()> run;
    std::vector<std::string> want;
  } cases[] = {
      {"nine inputs: 4, 4, then the one-input kernel",
       [&] { return b->gemvn(q, 0x1000, 4096, 0x2000, 4096, 9); },
       {"gemvn_q4_k (512,1,1) (256,1,1) 18432", "gemvn_q4_k (512,1,1) (256,1,1) 18432",
        "gemv_q4_k (512,1,1) (256,1,1) 4608"}},
      {"quantised inputs take no shared memory",
       [&] { return b->gemvn_qx(q, 0x1000, 4096, 0x3000, 0x2000, 4096, 3); },
       {"gemvn_q4_k (512,1,1) (256,1,1) 0"}},
      {"f32 below 4096 rows: a warp a row",
       [&] { return b->gemv(matrix(QuantType::F32, 4095, 256), 0x1000, 0x2000); },
       {"gemv_f32 (4095,1,1) (32,1,1) 0"}},
      {"f32 from 4096 rows: eight rows a block",
       [&] { return b->gemv(matrix(QuantType::F32, 4096, 256), 0x1000, 0x2000); },
       {"gemv_f32 (512,1,1) (256,1,1) 0"}},
      {"2048 rows: two rows a warp", [&] { return b->gemv(matrix(QuantType::Q4K, 2048, 512), 0x1000, 0x2000); },
       {"gemv_q4_k (128,1,1) (256,1,1) 576"}},
      {"columns off 256: the _p kernel", [&] { return b->gemv(matrix(QuantType::Q8_0, 64, 160), 0x1000, 0x2000); },
       {"gemv_q8_0_p (8,1,1) (256,1,1) 180"}},
      {"a pair of one type: one launch led by the taller matrix",
       [&] {
         // Type and column count agree, so both products fit in one launch with a grid two deep in
         // z. Its 128 blocks follow from the taller matrix, 1024 / 8, whichever place that matrix
         // has in the call.
         return b->gemv_pair(matrix(QuantType::Q4K, 512, 4096, 0x10000), matrix(QuantType::Q4K, 1024, 4096, 0x90000),
                             0x1000, 4096, 0, 0x2000, 0x3000, 1);
       },
       {"gemv_q4_k (128,1,2) (256,1,1) 4608"}},
      {"a pair of two types: two launches",
       [&] {
         // Different types need different kernels, so each matrix gets its own grid, 512 / 8 = 64
         // and 1024 / 8 = 128. Two inputs make it the gemvn kernels with 2 * 4608 = 9216 bytes.
         return b->gemv_pair(matrix(QuantType::Q4K, 512, 4096), matrix(QuantType::Q8_0, 1024, 4096), 0x1000, 4096, 0,
                             0x2000, 0x3000, 2);
       },
       {"gemvn_q4_k (64,1,1) (256,1,1) 9216", "gemvn_q8_0 (128,1,1) (256,1,1) 9216"}},
      {"gemm over 300 positions: the large tiles",
       [&] { return b->gemm(q, 300, 0x1000, 4096, 0x2000, 4096, 0); }, {"gemm_q4_k (64,3,1) (256,1,1) 0"}},
      {"gemm over 100 positions: the small tiles",
       [&] { return b->gemm(q, 100, 0x1000, 4096, 0x2000, 4096, 0); }, {"gemms_q4_k (64,4,1) (256,1,1) 0"}},
      {"a tile list: both kernels",
       [&] { return b->gemm_view(QuantType::Q4K, 1000, 4096, 0x5000, 7, 0x1000, 4096, 0, 0, 0x2000, 1000, 2); },
       {"gemm_q4_k (16,7,1) (256,1,1) 0", "gemms_q4_k (16,7,1) (256,1,1) 0"}},
      {"no tiles: nothing", [&] { return b->gemm_view(QuantType::Q4K, 1000, 4096, 0x5000, 0, 0x1000, 4096, 0, 0, 0x2000, 1000, 0); },
       {}},
      {"dequant", [&] { return b->dequant(q, 10, 0x2000); }, {"dequant_q4_k (10,1,1) (256,1,1) 0"}},
      {"quant_xq", [&] { return b->quant_xq(0x1000, 4096, 4096, 3, 0x2000); }, {"quant_xq (3,1,1) (256,1,1) 0"}},
  };
  // Grids are rounded up. For the two gemm rows 4096 / 64 gives 64 blocks across, while 300
  // positions in tiles of 128 give 3 and 100 positions in tiles of 32 give 4. In the tile list
  // 1000 rows give 16.
  for (const Case& c : cases) {
    fake_reset();
    EXPECT_EQ(error_of(c.run()), "ok") << c.what;
    EXPECT_EQ(launches(), c.want) << c.what;
  }
  {
    // 65 is outside what the setting takes, so the plan stays at the default of two rows a warp:
    // 2048 / 16 = 128 blocks.
    ScopedEnv dense("TORVEX_RPW_DENSE", "65");
    fake_reset();
    ASSERT_TRUE(b->gemv(matrix(QuantType::Q4K, 2048, 512), 0x1000, 0x2000));
    EXPECT_EQ(launches(), std::vector<std::string>{"gemv_q4_k (128,1,1) (256,1,1) 576"});
  }
  {
    // Four rows for each of the block's eight warps make 32 rows a block, 2048 / 32 = 64. The
    // variable is changed with the back end already open, so it is read when the product is
    // planned.
    ScopedEnv dense("TORVEX_RPW_DENSE", "4");
    fake_reset();
    ASSERT_TRUE(b->gemv(matrix(QuantType::Q4K, 2048, 512), 0x1000, 0x2000));
    EXPECT_EQ(launches(), std::vector<std::string>{"gemv_q4_k (64,1,1) (256,1,1) 576"});
  }
}

TEST_F(HipBackendTest, ProductRefusalsLaunchNothing) {
  auto b = open();
  ASSERT_TRUE(b);
  // Asked from the code under test, so the refused width, 32 columns beyond one granule, follows a
  // change of the granule.
  const std::uint32_t granule = gemv_col_multiple(QuantType::Q4K);
  struct Case {
    std::function<Result<void>()> run;
    std::string want;
  } cases[] = {
      {[&] { return b->gemvn(matrix(QuantType::Q4K, 64, 4096), 0x1000, 4096, 0x2000, 64, 0); }, "gemvn: no inputs"},
      {[&] { return b->gemv(matrix(QuantType::Q4K, 64, granule + 32), 0x1000, 0x2000); },
       fmt::format("Q4_K tensor with {} columns: GEMV needs a multiple of {}", granule + 32, granule)},
      {[&] { return b->dequant(matrix(QuantType::Q4K, 64, granule + 32), 1, 0x2000); },
       fmt::format("Q4_K tensor with {} columns: GEMV needs a multiple of {}", granule + 32, granule)},
      {[&] { return b->gemm(matrix(QuantType::F32, 64, 96), 300, 0x1000, 96, 0x2000, 64, 0); },
       "F32 matrix with 96 columns: GEMM needs a multiple of 64"},
      {[&] { return b->gemv(matrix(QuantType::F32, 3000000000ull, 256), 0x1000, 0x2000); },
       "gemv: 3000000000 rows exceed the kernels' limit of 2147483647"},
      {[&] { return b->gemm(matrix(QuantType::F16, 64, 64), 300, 0x1000, 64, 0x2000, 64, 0); },
       "launch gemms_f16: HIP kernel gemms_f16 is not loaded"},
  };
  for (const Case& c : cases) {
    fake_reset();
    EXPECT_EQ(error_of(c.run()), c.want);
    // An empty list means that the refusal came before the first launch, so no output has been
    // partly written.
    EXPECT_EQ(launches(), std::vector<std::string>{}) << c.want;
  }
  {
    // Nine inputs would go as 4, 4 and 1. The first launch goes out, the second fails and the
    // third is not tried, so one launch is logged. An error in the middle therefore leaves the
    // first four outputs queued.
    ScopedEnv f("FAKE_HIP_FAIL_hipModuleLaunchKernel", "2");
    fake_reset();
    EXPECT_EQ(error_of(b->gemvn(matrix(QuantType::Q4K, 64, 4096), 0x1000, 4096, 0x2000, 64, 9)),
              "launch gemvn_q4_k: gemvn_q4_k: hipError700");
    EXPECT_EQ(launches().size(), 1u);
  }
}

// A device whose blocks hold 16 KiB: four inputs of 4096 columns (18432
// bytes) go as four one-input launches.
TEST_F(HipBackendTest, InputsThatDoNotFitTogetherGoOneByOne) {
  ScopedEnv s75("FAKE_HIP_SMEM75", "16384"), s74("FAKE_HIP_SMEM74", "16384");
  auto b = open();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->smem_per_block(), 16384u);
  fake_reset();
  ASSERT_TRUE(b->gemvn(matrix(QuantType::Q4K, 4096, 4096), 0x1000, 4096, 0x2000, 4096, 4));
  // The parentheses select the vector constructor that repeats a value, so this is a list of four
  // equal launches.
  EXPECT_EQ(launches(), std::vector<std::string>(4, "gemv_q4_k (512,1,1) (256,1,1) 4608"));
}

}  // namespace
}  // namespace torvex::hip

namespace torvex::hip {
namespace {

// g is the number of query heads per key/value head, 32 / 4 = 8 in the first row. It decides how
// many heads share a block and which of the two decode kernels are launched; a merge launch
// follows in each row.
TEST_F(HipBackendTest, DecodeAttentionPlans) {
  auto b = open();
  ASSERT_TRUE(b);
  // The plain kernel's grid is heads times tokens by splits: 32 heads and 2 tokens give 64. The
  // group kernel counts groups of heads: 4 key/value heads with eight heads a block give 4, and at
  // width 512, with four heads a block and 2 tokens, 4 * 2 * 2 = 16. Shared memory is 32 times the
  // head width, so 128 gives 4096 and 512 gives 16384.
  struct Case {
    const char* what;
    std::function<Result<void>()> run;
    std::vector<std::string> want;
  } cases[] = {
      {"g 8 at hd 128: both kernels, eight heads a block",
       [&] { return b->attn_decode(1, 2, 3, 0, 4, 5, 6, 32, 4, 128, 0.1f, 1); },
       {"attn_decode_128 (32,16,1) (256,1,1) 4096", "attn_decode_gqa_128 (4,32,1) (256,1,1) 4096",
        "attn_merge (32,1,1) (256,1,1) 0"}},
      {"g 8 at hd 512: four heads a block",
       [&] { return b->attn_decode_ex(1, 2, 3, 0, 4, 5, 6, 32, 4, 512, 0.1f, 2048, 2, 0, 0); },
       {"attn_decode_512 (64,16,1) (256,1,1) 16384", "attn_decode_gqa_512 (16,32,1) (256,1,1) 16384",
        "attn_merge (32,1,2) (256,1,1) 0"}},
      {"g 6: two heads a block, the plain kernel alone",
       [&] { return b->attn_decode_ex(1, 2, 3, 0, 4, 5, 6, 12, 2, 64, 0.1f, 0x7fffffff, 1, 0, 0); },
       {"attn_decode_64 (12,16,1) (256,1,1) 2048", "attn_merge (12,1,1) (256,1,1) 0"}},
      {"g 3 through the per-token table: the group kernel alone, the caller's splits",
       [&] { return b->attn_decode_kvt(1, 0, 4, 5, 6, 3, 1, 128, 0.1f, 2, 0, 0, 7, 8); },
       {"attn_decode_gqa_128 (6,8,1) (256,1,1) 4096", "attn_merge (3,1,2) (256,1,1) 0"}},
  };
  for (const Case& c : cases) {
    fake_reset();
    EXPECT_EQ(error_of(c.run()), "ok") << c.what;
    EXPECT_EQ(launches(), c.want) << c.what;
  }
  // Returns the address where the int8 copy of the output was written, the 0x900 handed in, so the
  // caller knows that it can use the copy.
  auto copy = b->attn_decode_xq(1, 2, 3, 0, 4, 5, 6, 8, 8, 64, 0.1f, 2048, 1, 0x900, 0, 0, 0, 0);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, 0x900u);
  {
    // With this variable set no copy is made and the result is address 0. That is still a success,
    // so callers have to test the address and not just the result.
    ScopedEnv ln("TORVEX_LLAMA_NUMERICS", "");
    auto none = b->attn_decode_xq(1, 2, 3, 0, 4, 5, 6, 8, 8, 64, 0.1f, 2048, 1, 0x900, 0, 0, 0, 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
  }
  // Zero key/value heads are refused before the number of heads per group could be computed by
  // dividing by it. Width 512 is in the table of the decode plans above but is refused for
  // prefill, so the two have separate lists of widths.
  struct Refusal {
    std::function<Result<void>()> run;
    std::string want;
  } refusals[] = {
      {[&] { return b->attn_decode(1, 2, 3, 0, 4, 5, 6, 32, 4, 96, 0.1f, 1); },
       "attention head_dim 96 unsupported (64, 128, 256 or 512)"},
      {[&] { return b->attn_decode(1, 2, 3, 0, 4, 5, 6, 32, 0, 128, 0.1f, 1); },
       "attention with 32 query heads over 0 key/value heads"},
      {[&] { return b->attn_decode_kvt(1, 0, 4, 5, 6, 8, 8, 128, 0.1f, 1, 0, 0, 7, 0); },
       "attention split count 0: 1 to 0"},
      {[&] { return b->attn_prefill(1, 2, 3, 0, 4, 5, 100, 32, 4, 96, 0.1f, 0, 0); },
       "attention prefill: head_dim 96 unsupported (64, 128 or 256)"},
      {[&] { return b->attn_prefill(1, 2, 3, 0, 4, 5, 100, 32, 4, 512, 0.1f, 0, 0); },
       "attention prefill: head_dim 512 unsupported (64, 128 or 256)"},
      {[&] { return b->attn_prefill(1, 2, 3, 0, 4, 5, 100, 32, 0, 128, 0.1f, 0, 0); },
       "attention with 32 query heads over 0 key/value heads"},
  };
  for (const Refusal& r : refusals) {
    fake_reset();
    EXPECT_EQ(error_of(r.run()), r.want);
    EXPECT_EQ(launches(), std::vector<std::string>{}) << r.want;
  }
}

TEST_F(HipBackendTest, PrefillSharedMemoryAndTheCacheStore) {
  {
    ScopedEnv v("TORVEX_KV_V", "turbo3");
    auto b = open();
    ASSERT_TRUE(b);
    // Shared memory by head width, with a turbo3 value cache. The figure for 128, 50176 bytes,
    // turns up again in the next block with the default cache types.
    for (auto [hd, bytes] : {std::pair{64u, 33792u}, {128u, 50176u}, {256u, 59904u}}) {
      fake_reset();
      EXPECT_EQ(error_of(b->attn_prefill_ex(1, 2, 3, 0, 4, 5, 100, 8, 2, hd, 0.1f, 0, 0, 0, 0)), "ok");
      EXPECT_EQ(launches(), std::vector<std::string>{fmt::format("attn_prefill_{} (2,8,1) (128,1,1) {}", hd, bytes)});
    }
  }
  {
    // 49152 bytes lie just below the 50176 that width 128 needs, so prefill is refused before
    // launching, with both numbers in the message. Storing to the cache needs no shared memory and
    // still works on the same device.
    ScopedEnv s75("FAKE_HIP_SMEM75", "49152"), s74("FAKE_HIP_SMEM74", "49152");
    auto b = open();
    ASSERT_TRUE(b);
    fake_reset();
    EXPECT_EQ(error_of(b->attn_prefill(1, 2, 3, 0, 4, 5, 100, 8, 2, 128, 0.1f, 0, 0)),
              "attn_prefill_128: 50176 B dynamic + 0 B static shared memory, 49152 allowed");
    EXPECT_EQ(launches(), std::vector<std::string>{});
    fake_reset();
    // A row of 512 values and 3 tokens are 1536 values, which at 256 a block give 6 blocks.
    EXPECT_EQ(error_of(b->kv_store(1, 2, 3, 4, 512, 3, 5, 128)), "ok");
    EXPECT_EQ(launches(), std::vector<std::string>{"kv_store (6,1,1) (256,1,1) 0"});
  }
  {
    ScopedEnv k("TORVEX_KV_K", "q8");
    auto b = open();
    ASSERT_TRUE(b);
    fake_reset();
    EXPECT_EQ(error_of(b->kv_store(1, 2, 3, 4, 160, 1, 5, 80)), "quantized KV cache: head_dim 80 is not a multiple of 32");
    EXPECT_EQ(error_of(b->kv_store(1, 2, 3, 4, 96, 1, 5, 64)), "quantized KV cache: head_dim 64 is not a multiple of 32");
    EXPECT_EQ(launches(), std::vector<std::string>{});
    // The same count holds for the q8 cache: 512 * 2 / 256 = 4. The refusals before it launched
    // nothing, and so the log needs no reset in between.
    EXPECT_EQ(error_of(b->kv_store(1, 2, 3, 4, 512, 2, 5, 128)), "ok");
    EXPECT_EQ(launches(), std::vector<std::string>{"kv_store (4,1,1) (256,1,1) 0"});
  }
  {
    ScopedEnv k("TORVEX_KV_K", "turbo4");
    auto b = open();
    ASSERT_TRUE(b);
    fake_reset();
    EXPECT_EQ(error_of(b->kv_store(1, 2, 3, 4, 256, 1, 5, 64)), "TurboQuant KV needs head_dim divisible by 128, got 64");
    EXPECT_EQ(launches(), std::vector<std::string>{});
    // The turbo kernel counts heads and not values: 512 / 128 = 4 heads for each of 2 tokens give
    // 8 blocks.
    EXPECT_EQ(error_of(b->kv_store(1, 2, 3, 4, 512, 2, 5, 128)), "ok");
    EXPECT_EQ(launches(), std::vector<std::string>{"kv_store_turbo (8,1,1) (128,1,1) 0"});
  }
}

TEST_F(HipBackendTest, RotaryTablesOncePerKeyAndAfterACapture) {
  auto b = open();
  ASSERT_TRUE(b);
  Result<void> error;
  fake_reset();
  // The address comes back as an optional and a failure goes into error, so a caller has to look
  // at both.
  auto first = b->hip_rope_freq(10000.0f, 128, error);
  ASSERT_TRUE(first && error);
  const std::vector<std::string> built = log_lines();
  // Allocation, the launch that fills the table, then a wait on both streams. There is no zero
  // fill, as the kernel writes the content, and after the wait either stream can read the finished
  // table.
  ASSERT_EQ(built.size(), 4u) << fake_log();
  EXPECT_EQ(built[0], "hipMalloc 512");
  EXPECT_EQ(built[1], "launch rope_freq (1,1,1) (256,1,1) 0 " + main_);
  EXPECT_EQ(built[2], "hipStreamSynchronize " + side_);
  EXPECT_EQ(built[3], "hipStreamSynchronize " + main_);
  fake_reset();
  // The same base and width give the same address with an empty log, so the table is kept in the
  // back end and is not built again.
  EXPECT_EQ(b->hip_rope_freq(10000.0f, 128, error), first);
  EXPECT_EQ(fake_log(), "");

  // Asked twice during a capture: none, two pending requests; the graph
  // then builds the table once and keeps nothing, so the next call captures.
  auto buf = b->alloc(16);
  ASSERT_TRUE(buf);
  std::vector<std::optional<DevAddr>> got;
  // Stands for a step that needs a table in the middle of a capture, where the table cannot be
  // allocated and waited for. It notes both answers and goes on, so that the capture still has
  // work in it.
  const WorkFn step = [&]() -> Result<void> {
    Result<void> e;
    got.push_back(b->hip_rope_freq(500000.0f, 64, e));
    got.push_back(b->hip_rope_freq(500000.0f, 64, e));
    return b->zero(*buf);
  };
  fake_reset();
  ASSERT_TRUE(b->graph(3, step));
  // Two entries mean that step ran once in this call. Both are empty, because the second request
  // does not find a table built for the first.
  EXPECT_EQ(got, (std::vector<std::optional<DevAddr>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(b->cached_graphs(), 0u);
  EXPECT_EQ(b->rope_pending(), 0u);
  std::size_t tables = 0;
  // The bool counts as 0 or 1, so this adds up the launches that build a table; two pending
  // requests for one key lead to one build.
  for (const std::string& l : launches()) tables += l.starts_with("rope_freq ");
  EXPECT_EQ(tables, 1u);
  got.clear();
  // The table exists now, so both requests return its address while the capture runs, and this
  // time the graph is kept.
  ASSERT_TRUE(b->graph(3, step));
  EXPECT_EQ(b->cached_graphs(), 1u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] && got[0] == got[1]);

  {
    ScopedEnv f("FAKE_HIP_FAIL_hipModuleLaunchKernel", "*");
    Result<void> e;
    // On a failed launch the optional is empty and error is set. The table's memory was allocated
    // before that, and the last comparison of the test shows that it does not stay behind.
    EXPECT_FALSE(b->hip_rope_freq(1.0f, 32, e));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().full(), "launch rope_freq: rope_freq: hipError700");
  }
  *buf = {};
  b.reset();
  EXPECT_EQ(live(), before_);
}

}  // namespace
}  // namespace torvex::hip

namespace torvex::hip {
namespace {

// One row for each operation with the launches it should make. The tuning variables are cleared
// because they choose between kernels, and the assertion on ctrl_tile confirms the setting that
// the two ink_ctrl_batch rows rely on.
TEST_F(HipBackendTest, OperationsTablePlans) {
  ScopedEnv fast("TORVEX_DS_FAST_KERNELS", nullptr), fixed("TORVEX_FIXED_EXPERTS", nullptr),
      tile("TORVEX_CTRL_TILE", nullptr);
  auto b = open();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->kernel_flags().ctrl_tile);
  // The rows share one back end, and their order matters for the rotary table: rms_norm_rope_kv
  // builds it for base 10000 and width 128, and the qkv and batch rows after it, with the same
  // key, expect no rope_freq launch. Moving them in front would change their lists. Grids round
  // up, so 1000 channels make 4 blocks of 256 or 8 of 128. Tokens either multiply, as in conv_seq
  // with 4 * 3 = 12, or take the second grid dimension.
  struct Case {
    const char* what;
    std::function<Result<void>()> run;
    std::vector<std::string> want;
  } cases[] = {
      {"rms_norm", [&] { return b->rms_norm(1, 4096, 2, 3, 4096, 4096, 3, 1e-6f); },
       {"rms_norm (3,1,1) (512,1,1) 0"}},
      {"rms_norm_rows", [&] { return b->rms_norm_rows(1, 2, 3, 64, 4, 12, 1e-6f); },
       {"rms_norm (12,1,1) (512,1,1) 0"}},
      {"argmax over 64 rows", [&] { return b->argmax(1, 32000, 64, 2); },
       {"argmax_part (64,64,1) (256,1,1) 0", "argmax_rows (64,1,1) (64,1,1) 0"}},
      {"l2_norm", [&] { return b->l2_norm(1, 128, 8, 128, 16, 1e-6f); }, {"l2_norm (16,1,1) (128,1,1) 0"}},
      {"rope", [&] { return b->rope(1, 128, 32, 8, 128, 2, 10000.0f); }, {"rope_neox (4,1,1) (64,1,1) 0"}},
      {"rms_norm_rope_kv: the table once, then the kernel",
       [&] { return b->rms_norm_rope_kv(1, 128, 2, 3, 128, 8, 1e-6f, 8, 128, 4, 10000.0f, 5, 6, 7); },
       {"rope_freq (1,1,1) (256,1,1) 0", "rms_norm_rope (8,1,1) (256,1,1) 0"}},
      {"rms_norm_rope_qkv",
       [&] { return b->rms_norm_rope_qkv(1, 4096, 2, 3, 32, 32, 4, 5, 6, 8, 8, 128, 1e-6f, 128, 7, 10000.0f, 8, 9, 10); },
       {"rms_norm_rope (40,1,1) (256,1,1) 0"}},
      {"rms_norm_rope_batch",
       [&] { return b->rms_norm_rope_batch(1, 4096, 2, 3, 32, 4, 5, 6, 8, 128, 1e-6f, 128, 7, 10000.0f, 8, 9, 3); },
       {"rms_norm_rope (120,1,1) (256,1,1) 0"}},
      {"add", [&] { return b->add(1, 2, 1000); }, {"add (4,1,1) (256,1,1) 0"}},
      {"swiglu_q", [&] { return b->swiglu_q(1, 2, 512, 3, 4); }, {"swiglu_q (2,3,1) (32,1,1) 0"}},
      {"situ", [&] { return b->situ(1, 100, 3, 2, 1.0f, 0.5f); }, {"situ (2,1,1) (256,1,1) 0"}},
      {"hadamard of 4096", [&] { return b->hadamard(1, 2, 3, 4, 5, 4096, 4096, 2); },
       {"hadamard (2,1,1) (1024,1,1) 0"}},
      {"norm_gate", [&] { return b->norm_gate(1, 2, 3, 128, 16, 1e-6f); }, {"norm_gate (16,1,1) (128,1,1) 0"}},
      {"ink_ctrl_batch below 64 tokens: per token",
       [&] { return b->ink_ctrl_batch(1, 2, 3, 4, 2, 5, 6, 7, 4096, 64, 3, 63); },
       {"ink_ctrl_gate (64,3,63) (256,1,1) 0", "ink_ctrl_out (16,3,63) (256,1,1) 0"}},
      {"ink_ctrl_batch at 64 tokens: tiles",
       [&] { return b->ink_ctrl_batch(1, 2, 3, 4, 2, 5, 6, 7, 4096, 64, 3, 64); },
       {"ink_ctrl_gate_b (3,1,1) (256,1,1) 0", "ink_ctrl_out_b (3,64,1) (256,1,1) 0"}},
      {"ink_conv_batch: outputs, then the history",
       [&] { return b->ink_conv_batch(1, 2, 3, 4, 5, 1000, 4, 1, 7); },
       {"ink_conv_batch (4,7,1) (256,1,1) 0", "ink_conv_batch (4,1,1) (256,1,1) 0"}},
      {"deltanet_seq at dk 128", [&] { return b->deltanet_seq(1, 2, 3, 4, 5, 6, 7, 4, 8, false, 128, 128, 0.1f, 1, 0, 0, 0); },
       {"deltanet_seq (8,4,1) (256,1,1) 0"}},
      {"conv_state", [&] { return b->conv_state(1, 2, 3, 4, 1000, 4, 3, 0, 0); },
       {"conv_seq (12,1,1) (256,1,1) 0", "conv_state (4,1,1) (256,1,1) 0"}},
      {"qsa_select", [&] { return b->qsa_select(1, 2, 3, 4, 5, 6, 0, 20, 64, 8, 64, 2); },
       {"qsa_score (64,3,1) (256,1,1) 0", "qsa_select (20,1,1) (1024,1,1) 0"}},
      {"hc_mix", [&] { return b->hc_mix(1, 2, 3, 1000, 4, 5); }, {"hc_mix (4,5,1) (256,1,1) 0"}},
      {"router_topk", [&] { return b->router_topk(1, 128, 8, 1.0f, 2, 3, 5, true); },
       {"router_topk (5,1,1) (32,1,1) 0"}},
      {"moe_combine_seq", [&] { return b->moe_combine_seq(1, 2, 3, 4, 8, 5, 6, 1000, 3); },
       {"moe_combine_seq (12,1,1) (256,1,1) 0"}},
      {"swiglu", [&] { return b->swiglu(1, 2, 1000); }, {"swiglu (4,1,1) (256,1,1) 0"}},
      {"softcap", [&] { return b->softcap(1, 1000, 30.0f); }, {"softcap (4,1,1) (256,1,1) 0"}},
      {"norm_gate_xq",
       [&]() -> Result<void> {
         // The call returns an address, and the table wants a result without a value. TRY passes
         // an error on and the address is dropped here; ArgumentsInParameterOrderWithTheirWidths
         // checks it.
         TRY(b->norm_gate_xq(1, 2, 3, 128, 16, 1e-6f, 4));
         return {};
       },
       {"norm_gate (16,1,1) (128,1,1) 0"}},
      {"norm_gate_sigmoid_xq",
       [&]() -> Result<void> {
         TRY(b->norm_gate_sigmoid_xq(1, 2, 3, 128, 16, 1e-6f, 4));
         return {};
       },
       {"norm_gate (16,1,1) (128,1,1) 0"}},
      {"ink_mix_batch: a block a query row and token",
       [&] { return b->ink_mix_batch(1, 3, 2, 3, 5, 4, 1000, 7); }, {"ink_mix (5,7,1) (256,1,1) 0"}},
      {"ink_conv", [&] { return b->ink_conv(1, 2, 3, 4, 5, 1000, 4, 1); }, {"ink_conv (4,1,1) (256,1,1) 0"}},
      {"ink_ffn_sum_batch", [&] { return b->ink_ffn_sum_batch(1, 2, 3, 8, 1000, 7, 0); },
       {"ink_ffn_sum (4,7,1) (256,1,1) 0"}},
      {"ink_ffn_sum_mb", [&] { return b->ink_ffn_sum_mb(1, 2, 3, 8, 1000, 4, 0, 5, 6); },
       {"ink_ffn_sum_mb (4,1,1) (256,1,1) 0"}},
      {"ssm_gates", [&] { return b->ssm_gates(1, 2, 3, 4, 1000, 32); }, {"ssm_gates (4,1,1) (256,1,1) 0"}},
      {"conv_silu: 128 channels a block", [&] { return b->conv_silu(1, 2, 3, 4, 1000, 4, 8, 1e-6f); },
       {"conv_silu (8,1,1) (128,1,1) 0"}},
      {"dflash2_conv: a block row per token", [&] { return b->dflash2_conv(1, 2, 3, 4, 1000, 8, 4, 7, 0); },
       {"dflash2_conv (4,7,1) (256,1,1) 0"}},
      {"qsa_pool: a block per four tokens and one more", [&] { return b->qsa_pool(1, 2, 3, 4, 5, 10, 64, 1e4f, 1e-6f); },
       {"qsa_pool (3,1,1) (128,1,1) 0"}},
      {"hc_silu", [&] { return b->hc_silu(1, 2.0f, 1000); }, {"hc_silu (4,1,1) (256,1,1) 0"}},
      {"hc_write", [&] { return b->hc_write(1, 2, 3, 1000, 0x104, 5, true); }, {"hc_write (4,5,1) (256,1,1) 0"}},
      {"ple_gate: a block per stream and token", [&] { return b->ple_gate(1, 2, 3, 4, 256, 6, 5); },
       {"ple_gate (6,5,1) (256,1,1) 0"}},
      {"ple_conv", [&] { return b->ple_conv(1, 2, 3, 4, 5, 6, 1000, 7); }, {"ple_conv (4,1,1) (256,1,1) 0"}},
      {"moe_combine: a block row per token", [&] { return b->moe_combine(1, 2, 3, 8, 4, 5, 6, 0, 7, 8, 1000, 3); },
       {"moe_combine (4,3,1) (256,1,1) 0"}},
  };
  for (const Case& c : cases) {
    fake_reset();
    EXPECT_EQ(error_of(c.run()), "ok") << c.what;
    EXPECT_EQ(launches(), c.want) << c.what;
  }
}

// The counterpart to the plans: arguments outside what the kernels take have to be refused with
// the exact message and without a launch.
TEST_F(HipBackendTest, OperationsTableRefusalsLaunchNothing) {
  auto b = open();
  ASSERT_TRUE(b);
  // Several values sit right beside the allowed range: 65 rows where 64 run above, n_conv 9 and 0
  // around 1 to 8, five saved states and -1 around 0 to 4. The hadamard sizes 1 and 8192 lie on
  // either side of 2 to 4096. In ink_conv_batch the first and fifth arguments are the same
  // address, which is the refused alias.
  struct Case {
    std::function<Result<void>()> run;
    std::string want;
  } cases[] = {
      {[&] { return b->argmax(1, 32000, 65, 2); }, "argmax_rows: 65 rows"},
      {[&] { return b->rms_norm_rope_kv(1, 100, 2, 3, 100, 8, 1e-6f, 8, 64, 4, 1e4f, 0, 0, 0); },
       "rms_norm_rope: head of 100, n_rot 64"},
      {[&] { return b->rms_norm_rope(1, 1024, 2, 3, 1024, 8, 1e-6f, 8, 768, 4, 1e4f); },
       "rms_norm_rope: head of 1024, n_rot 768"},
      {[&] { return b->ink_conv_batch(1, 2, 3, 4, 1, 1000, 4, 1, 7); }, "ink_conv_batch: out must not alias cur"},
      {[&] { return b->ink_conv_batch(1, 2, 3, 4, 5, 1000, 9, 1, 7); }, "ink_conv_batch: n_conv=9 > 8"},
      {[&] { return b->ink_conv(1, 2, 3, 4, 5, 1000, 9, 1); }, "ink_conv: n_conv=9 > 8"},
      {[&] { return b->ink_conv(1, 2, 3, 4, 5, 1000, 0, 1); }, "ink_conv: n_conv=0 < 1"},
      {[&] { return b->ink_mix_batch(1, 5, 2, 3, 5, 4, 1000, 7); }, "ink_mix_batch: 5 saved states, 0 to 4"},
      {[&] { return b->ink_mix_batch(1, -1, 2, 3, 5, 4, 1000, 7); }, "ink_mix_batch: -1 saved states, 0 to 4"},
      {[&] { return b->hc_write(1, 2, 3, 1000, 0x105, 5, false); }, "hc_write: 5 mHC streams, at most 4"},
      {[&] { return b->hadamard(1, 2, 3, 4, 5, 4096, 1, 2); }, "zodiv.hadamard.block_size 1: 2 to 4096 on the GPU"},
      {[&] { return b->hadamard(1, 2, 3, 4, 5, 8192, 8192, 2); },
       "zodiv.hadamard.block_size 8192: 2 to 4096 on the GPU"},
      {[&] { return b->deltanet_seq(1, 2, 3, 4, 5, 6, 7, 4, 8, false, 96, 128, 0.1f, 1, 0, 0, 0); },
       "deltanet: head dims 96/128 unsupported"},
      {[&] { return b->situ_q(1, 100, 3, 2, 1.0f, 0.5f, 4); }, "situ_q: n (100) must be a multiple of 32"},
      {[&] { return b->router_topk(1, 600, 8, 1.0f, 2, 3, 5, false); }, "router_topk: 600 experts, top 8"},
      {[&] { return b->moe_route(1, 64, 33, 1.0f, 2, 3, 4, 5, 6, 7, 8, 1, 0, 9, 1, 0, false); },
       "moe_route: 64 experts, top 33"},
      {[&] { return b->ink_route(1, 2, 3, 4, 5, 6, 7, 600, 8, 1.0f, 1); }, "ink_route: n_expert=600 k=8"},
      {[&] { return b->ink_slots(1, 2, 3, 4, 5, 6, 7, 1, 0, 8, 33); }, "ink_slots: k=33"},
      {[&] { return b->rope_range(1, 128, 32, 0, 128, 2, 1e4f, 0, 64); }, "rope_range: no heads per token"},
      {[&] { return b->ink_clip_n(1, 2, 200, 1, 1, 1.0f, 1e-6f, 1.0f, 3, 0, 1, 0, 0.0f, 0.0f); },
       "ink_clip_n: w=200 > 128"},
      {[&] { return b->ink_attn_prefill(1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 0, 10, 8, 2, 96, 0, 0, 64, 0); },
       "ink_attn_prefill: unsupported hd=96"},
      {[&] { return b->moe_gemv(QuantType::Q4K, 512, 2048, 1, 4096, 2, 8, 3, 2048, 0, 4, std::nullopt, 0); },
       "moe_gemv: 0 products per input row"},
  };
  for (const Case& c : cases) {
    fake_reset();
    EXPECT_EQ(error_of(c.run()), c.want);
    // Also rules out a rope_freq launch, so the rotary operations check their arguments before
    // they build a table.
    EXPECT_EQ(launches(), std::vector<std::string>{}) << c.want;
  }
}

}  // namespace
}  // namespace torvex::hip

namespace torvex::hip {
namespace {

// The argument values logged for kernels given their widths.
std::vector<std::string> logged_args() {
  std::vector<std::string> out;
  for (const std::string& line : log_lines())
    if (line.starts_with("args ")) out.push_back(line.substr(5));
  return out;
}

// Writes the numbers in decimal with one blank between them, the form in which the runtime logs
// arguments.
std::string values(std::initializer_list<std::uint64_t> v) {
  std::string out;
  for (std::uint64_t x : v) out += (out.empty() ? "" : " ") + std::to_string(x);
  return out;
}

// The log knows widths and not types, so a float shows up as its 32 bits read as an unsigned
// number: 1.0f is 1065353216.
std::uint64_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
// A negative offset passed in 8 bytes is logged as its two's complement, so -1 reads
// 18446744073709551615.
std::uint64_t neg(std::int64_t v) { return static_cast<std::uint64_t>(v); }
// The same for a 4-byte argument, where -1 reads 4294967295. Using the other helper by mistake
// would expect the wrong width.
std::uint64_t neg32(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// Each argument in the kernel's parameter order with the kernel's width.
TEST_F(HipBackendTest, ArgumentsInParameterOrderWithTheirWidths) {
  auto b = open();
  ASSERT_TRUE(b);
  // The widths of the kernel's parameters in bytes, in order, so the log line can be cut into
  // values. A launch that passes an argument too many, too narrow or out of place gives different
  // numbers. A change of a kernel's parameter list has to be repeated here.
  constexpr const char* kGemv = "8,8,8,4,4,4,8,8,8,4,4,4";
  constexpr const char* kGemvn = "8,8,4,8,4,4,4,4,4,8,8,8,4,4,4";
  constexpr const char* kGemm = "8,8,4,8,4,8,8,4,4,4,4,4";
  constexpr const char* kDecode = "8,8,8,8,8,4,4,4,4,4,4,4,8,4,8,4,8";
  constexpr const char* kMerge = "8,8,8,4,4,8,4,4,8,8";
  constexpr const char* kPrefill = "8,8,8,8,8,8,4,4,4,4,8,4,8,4";
  ScopedEnv a1("FAKE_HIP_ARGS_gemv_q4_k", kGemv), a2("FAKE_HIP_ARGS_gemvn_q4_k", kGemvn),
      a3("FAKE_HIP_ARGS_gemm_q4_k", kGemm), a4("FAKE_HIP_ARGS_attn_decode_128", kDecode),
      a5("FAKE_HIP_ARGS_attn_decode_gqa_128", kDecode), a6("FAKE_HIP_ARGS_attn_merge", kMerge),
      a7("FAKE_HIP_ARGS_attn_prefill_128", kPrefill);

  DeviceMatrix small = matrix(QuantType::Q4K, 512, 4096, 0x10000), tall = matrix(QuantType::Q4K, 1024, 4096, 0x90000);
  // Two different scales, neither of them the default, so that the check sees which matrix each
  // one belongs to.
  small.scale = 0.5f;
  tall.scale = 2.0f;
  fake_reset();
  // The taller matrix leads although it is given second, and the other one is described relative
  // to it: its data at 0x10000 - 0x90000 = -0x80000 and its output at 0x2000 - 0x3000 = -0x1000,
  // followed by its 512 rows. The leader's scale 2.0 comes before 0.5.
  ASSERT_TRUE(b->gemv_pair(small, tall, 0x1000, 4096, 0, 0x2000, 0x3000, 1));
  EXPECT_EQ(logged_args(), std::vector<std::string>{values({0x90000, 0x1000, 0x3000, 1024, 4096, 1, 0, neg(-0x80000),
                                                            neg(-0x1000), 512, bits(2.0f), bits(0.5f)})});

  // Six inputs of a pair: the second output of the second group starts
  // 4 rows2 floats on, whatever the leading matrix's rows.
  fake_reset();
  // Six inputs go as 4 and 2. The second group starts 4 * 4096 floats of 4 bytes further in the
  // input and 4 * 1024 floats further in the leader's output. The small matrix's output moves by
  // just 4 * 512 floats, so the distance between the two outputs changes by 16 * (512 - 1024) =
  // -8192 bytes.
  ASSERT_TRUE(b->gemv_pair(small, tall, 0x1000, 4096, 0, 0x100000, 0x200000, 6));
  EXPECT_EQ(logged_args(),
            (std::vector<std::string>{
                values({0x90000, 0x1000, 4096, 0x200000, 1024, 1024, 4096, 1, 4, 0, neg(-0x80000), neg(-0x100000), 512,
                        bits(2.0f), bits(0.5f)}),
                values({0x90000, 0x1000 + 4 * 4096 * 4, 4096, 0x200000 + 4 * 1024 * 4, 1024, 1024, 4096, 1, 2, 0,
                        neg(-0x80000), neg(-0x100000 + 16 * (512 - 1024)), 512, bits(2.0f), bits(0.5f)})}));

  fake_reset();
  ASSERT_TRUE(b->gemm(matrix(QuantType::Q4K, 4096, 4096, 0x10000), 300, 0x1000, 4096, 0x2000, 4096, 5));
  EXPECT_EQ(logged_args(), std::vector<std::string>{values({0, 0x10000, 300, 0x1000, 4096, 0, 0x2000, 4096, 4096, 64, 1,
                                                            bits(1.0f)})});

  fake_reset();
  // The plain and the group kernel take the same argument list, so decode is expected twice,
  // followed by the merge kernel's own list.
  ASSERT_TRUE(b->attn_decode_ex(1, 2, 3, 0, 4, 5, 6, 32, 4, 128, 0.125f, 2048, 1, 7, 100));
  const std::string decode = values({1, 2, 3, 5, 6, 32, 4, 128, bits(0.125f), 2048, 32 * 130 * 32, 1, 0, 0, 7, 100, 0});
  EXPECT_EQ(logged_args(),
            (std::vector<std::string>{decode, decode, values({5, 0, 4, 128, 32, 6, 16, 2048, 0, 7})}));

  fake_reset();
  // The last argument is -1 and is passed in 4 bytes, hence neg32 in the expected list.
  ASSERT_TRUE(b->attn_prefill_ex(1, 2, 3, 8, 4, 6, 100, 32, 4, 128, 0.125f, 9, 3, 7, -1));
  EXPECT_EQ(logged_args(), std::vector<std::string>{values({1, 2, 3, 8, 4, 6, 100, 32, 4, bits(0.125f), 9, 3, 7,
                                                            neg32(-1)})});

  // The element-wise, mixing, convolution and combining launchers, with
  // addresses above 4 GiB so an address passed in 4 bytes shows.
  constexpr std::uint64_t P = 0x100000000ull;
  // DecodeAttentionPlans gets no int8 copy while this variable is set, so it is cleared before the
  // rows that look at the address of a copy.
  ScopedEnv llama("TORVEX_LLAMA_NUMERICS", nullptr);
  struct Case {
    const char* kernel;
    const char* widths;
    std::function<Result<void>()> run;
    // One value for each width of the row. Addresses are P plus a different small number, so two
    // swapped pointers show as well as a shortened one. Counts that just shape the grid, such as
    // the 16 of norm_gate, do not appear.
    std::vector<std::uint64_t> want;
  } cases[] = {
      {"swiglu", "8,8,4", [&] { return b->swiglu(P + 1, P + 2, 1000); }, {P + 1, P + 2, 1000}},
      {"softcap", "8,4,4", [&] { return b->softcap(P + 1, 1000, 30.0f); }, {P + 1, 1000, bits(30.0f)}},
      {"norm_gate", "8,8,8,4,4,8,4",
       [&]() -> Result<void> {
         // The returned address has to be the one handed in. A difference is turned into an error,
         // which the comparison with "ok" in the loop then reports.
         if (TRY(b->norm_gate_xq(P + 1, P + 2, P + 3, 128, 16, 1e-6f, P + 4)) != P + 4) return fail("no copy");
         return {};
       },
       {P + 1, P + 2, P + 3, 128, bits(1e-6f), P + 4, 0}},
      {"norm_gate", "8,8,8,4,4,8,4",  // no int8 copy of a head that is not whole groups of 32
       [&]() -> Result<void> {
         // 100 is not a multiple of 32, so no copy is made: the call returns 0 and the kernel gets
         // 0 in place of P + 4. The last argument, 1 here and 0 in the row before, tells the
         // sigmoid form from the other.
         if (TRY(b->norm_gate_sigmoid_xq(P + 1, P + 2, P + 3, 100, 16, 1e-6f, P + 4)) != 0) return fail("a copy");
         return {};
       },
       {P + 1, P + 2, P + 3, 100, bits(1e-6f), 0, 1}},
      {"ink_mix", "8,4,8,8,8,4,4", [&] { return b->ink_mix_batch(P + 1, 3, P + 2, P + 3, 5, P + 4, 1000, 7); },
       {P + 1, 3, P + 2, P + 3, P + 4, 1000, 7}},
      {"ink_conv", "8,8,8,8,8,4,4,4", [&] { return b->ink_conv(P + 1, P + 2, P + 3, P + 4, P + 5, 1000, 4, 2); },
       {P + 1, P + 2, P + 3, P + 4, P + 5, 1000, 4, 2}},
      {"ink_ffn_sum", "8,8,8,4,4,8", [&] { return b->ink_ffn_sum_batch(P + 1, P + 2, P + 3, 8, 1000, 7, P + 4); },
       {P + 1, P + 2, P + 3, 8, 1000, P + 4}},
      {"ink_ffn_sum_mb", "8,8,8,4,4,8,4,8,8",
       [&] { return b->ink_ffn_sum_mb(P + 1, P + 2, P + 3, 8, 1000, P + 4, 12, P + 5, P + 6); },
       {P + 1, P + 2, P + 3, 8, 1000, P + 4, 12, P + 5, P + 6}},
      {"ssm_gates", "8,8,8,8,4,4", [&] { return b->ssm_gates(P + 1, P + 2, P + 3, P + 4, 1000, 32); },
       {P + 1, P + 2, P + 3, P + 4, 1000, 32}},
      {"conv_silu", "8,8,8,8,4,4,4,4,8",
       [&] { return b->conv_silu(P + 1, P + 2, P + 3, P + 4, 1000, 4, 8, 1e-6f); },
       {P + 1, P + 2, P + 3, P + 4, 1000, 4, 8, bits(1e-6f), 0}},
      {"dflash2_conv", "8,8,8,8,4,4,4,4,4",
       [&] { return b->dflash2_conv(P + 1, P + 2, P + 3, P + 4, 1000, 8, 4, 7, 1); },
       {P + 1, P + 2, P + 3, P + 4, 1000, 8, 4, 7, 1}},
      {"qsa_pool", "8,8,8,8,8,4,4,4,4",
       [&] { return b->qsa_pool(P + 1, P + 2, P + 3, P + 4, P + 5, 10, 64, 1e4f, 1e-6f); },
       {P + 1, P + 2, P + 3, P + 4, P + 5, 10, 64, bits(1e4f), bits(1e-6f)}},
      {"hc_silu", "8,4,4", [&] { return b->hc_silu(P + 1, 2.0f, 1000); }, {P + 1, bits(2.0f), 1000}},
      {"hc_write", "8,8,8,4,4,4", [&] { return b->hc_write(P + 1, P + 2, P + 3, 1000, 0x104, 5, true); },
       {P + 1, P + 2, P + 3, 1000, 0x104, 1}},
      {"ple_gate", "8,8,8,8,4", [&] { return b->ple_gate(P + 1, P + 2, P + 3, P + 4, 256, 6, 5); },
       {P + 1, P + 2, P + 3, P + 4, 256}},
      {"ple_conv", "8,8,8,8,8,8,4,4",
       [&] { return b->ple_conv(P + 1, P + 2, P + 3, P + 4, P + 5, P + 6, 1000, 7); },
       {P + 1, P + 2, P + 3, P + 4, P + 5, P + 6, 1000, 7}},
      {"moe_combine", "8,8,8,4,8,8,8,4,8,8,4",
       [&] { return b->moe_combine(P + 1, P + 2, P + 3, 8, P + 4, P + 5, P + 6, 12, P + 7, P + 8, 1000, 3); },
       {P + 1, P + 2, P + 3, 8, P + 4, P + 5, P + 6, 12, P + 7, P + 8, 1000}},
  };
  for (const Case& c : cases) {
    // The variable is named after the kernel and lasts for one round, so the two norm_gate rows
    // each set it anew.
    const std::string var = std::string("FAKE_HIP_ARGS_") + c.kernel;
    ScopedEnv widths(var.c_str(), c.widths);
    fake_reset();
    EXPECT_EQ(error_of(c.run()), "ok") << c.kernel;
    std::string want;
    // Joined by the same rule as in values(), which takes an initialiser list and so cannot be
    // given this vector.
    for (std::uint64_t v : c.want) want += (want.empty() ? "" : " ") + std::to_string(v);
    EXPECT_EQ(logged_args(), std::vector<std::string>{want}) << c.kernel;
  }
}

}  // namespace
}  // namespace torvex::hip

namespace torvex::hip {
namespace {

// Plans of the expert products and of the ring attention with default cache types. The variables
// that could choose other kernels or block sizes are cleared, and fast_kernels is asserted because
// the expected lists assume it.
TEST_F(HipBackendTest, ExpertGemvAndInklingRingPlans) {
  ScopedEnv fast("TORVEX_DS_FAST_KERNELS", nullptr), fixed("TORVEX_FIXED_EXPERTS", nullptr),
      old("TORVEX_DS_ATTN_OLD", nullptr), kp4("TORVEX_DS_ATTN_KP4", nullptr), rpw("TORVEX_RPW", nullptr),
      rpw_moe("TORVEX_RPW_MOE", nullptr), block("TORVEX_GEMV_BLOCK", nullptr), block_moe("TORVEX_GEMV_BLOCK_MOE", nullptr);
  auto b = open();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->kernel_flags().fast_kernels);
  // For the experts, 512 rows at 16 a block give 32 and the experts take the second dimension;
  // 2048 columns need 2048 * 9 / 8 = 2304 bytes. In ink_attn 300 rows in chunks of 128 give 3.
  // ink_attn2 follows its bound of 512 and not the 100 beside it, which gives 2 chunks of 256. For
  // prefill, 40 tokens at sixteen a block give 3, and at width 64 ten tokens at four a block give
  // 3 too.
  struct Case {
    const char* what;
    std::function<Result<void>()> run;
    std::vector<std::string> want;
  } cases[] = {
      {"eight experts: two rows a warp on an integer type",
       [&] { return b->moe_gemv(QuantType::Q4K, 512, 2048, 1, 4096, 2, 8, 3, 2048, 1, 4, std::nullopt, 0); },
       {"moe_gemv_q4_k (32,8,1) (256,1,1) 2304"}},
      {"a pair by grid z, quantised inputs: no shared memory",
       [&] { return b->moe_gemv(QuantType::Q4K, 512, 2048, 1, 4096, 2, 8, 3, 2048, 1, 4, MoePair{64, 128}, 5); },
       {"moe_gemv_q4_k (32,8,2) (256,1,1) 0"}},
      {"a direct type", [&] { return b->moe_gemv(QuantType::F32, 4096, 256, 1, 4096, 2, 4, 3, 256, 1, 4, std::nullopt, 0); },
       {"moe_gemv_f32 (512,4,1) (256,1,1) 0"}},
      {"ink_clip_n without a destination", [&] { return b->ink_clip_n(1, 2, 80, 6, 3, 1.0f, 1e-6f, 1.0f, 0, 0, 0, 0, 0.0f, 0.0f); },
       {"ink_clip (6,3,1) (128,1,1) 0"}},
      {"ink_attn, f16, 128-wide heads, 300 rows: 128-key chunks",
       [&] { return b->ink_attn(1, 2, 3, 4, 5, 6, 7, 8, 9, 300, 299, 16, 4, 128, 32, 8); },
       {"ink_attn_128 (16,3,1) (128,1,1) 0", "ink_attn_merge (16,1,1) (128,1,1) 0"}},
      {"ink_attn2 sized by its bound", [&] { return b->ink_attn2(1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 512, 10, 16, 4, 64, 32, 8); },
       {"ink_attn (16,2,1) (128,1,1) 0", "ink_attn_merge (16,1,1) (128,1,1) 0"}},
      {"ink_attn_prefill at 128: sixteen tokens a block",
       [&] { return b->ink_attn_prefill(1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 0, 40, 8, 2, 128, 0, 0, 64, 0); },
       {"ink_attn_prefill_128_kp16 (3,8,1) (128,1,1) 0"}},
      {"ink_attn_prefill at 64", [&] { return b->ink_attn_prefill(1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 0, 10, 8, 2, 64, 0, 0, 64, 0); },
       {"ink_attn_prefill_64 (3,8,1) (128,1,1) 0"}},
  };
  for (const Case& c : cases) {
    fake_reset();
    EXPECT_EQ(error_of(c.run()), "ok") << c.what;
    EXPECT_EQ(launches(), c.want) << c.what;
  }
  fake_reset();
  // The twelfth argument is the address of the position word, 10 in the table above and 0 here.
  // Without it the call is refused before anything is launched.
  EXPECT_EQ(error_of(b->ink_attn2(1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 512, 0, 16, 4, 64, 32, 8)),
            "ink_attn2: no position word");
  EXPECT_EQ(launches(), std::vector<std::string>{});
}

// The same operations with q8 for both cache types, where rows are stored in groups of 32 values
// and other attention kernels are used.
TEST_F(HipBackendTest, InklingRingOverAQuantisedCache) {
  ScopedEnv k("TORVEX_KV", "q8"), fast("TORVEX_DS_FAST_KERNELS", nullptr), fixed("TORVEX_FIXED_EXPERTS", nullptr),
      old("TORVEX_DS_ATTN_OLD", nullptr);
  auto b = open();
  ASSERT_TRUE(b);
  ASSERT_EQ(b->kv_mode(), 1u);
  fake_reset();
  // Width 80 is refused here because a destination, 9, is given and 80 is not a multiple of 32.
  // The row without a destination in the previous test runs with the same width.
  EXPECT_EQ(error_of(b->ink_clip_n(1, 2, 80, 6, 3, 1.0f, 1e-6f, 1.0f, 9, 0, 64, 0, 0.0f, 0.0f)),
            "ink_clip_n: quantized KV requires w % 32 == 0 (got 80)");
  EXPECT_EQ(error_of(b->ink_clip_pos(1, 2, 80, 6, 3, 1.0f, 1e-6f, 1.0f, 9, 64, 10, 0.0f, 0.0f)),
            "ink_clip_pos: quantized KV requires w % 32 == 0 (got 80)");
  EXPECT_EQ(launches(), std::vector<std::string>{});
  // 96 is three groups of 32 and passes. The log is not reset after the refusals, so the list
  // below also confirms once more that they launched nothing.
  EXPECT_EQ(error_of(b->ink_clip_n(1, 2, 96, 6, 3, 1.0f, 1e-6f, 1.0f, 9, 0, 64, 0, 0.0f, 0.0f)), "ok");
  EXPECT_EQ(error_of(b->ink_attn(1, 2, 3, 4, 5, 6, 7, 8, 9, 300, 299, 16, 4, 128, 32, 8)), "ok");
  // 300 rows make 5 chunks of 64 here, where the default cache types gave 3 chunks of 128 and the
  // kernel made for that head width.
  EXPECT_EQ(launches(), (std::vector<std::string>{"ink_clip (6,3,1) (128,1,1) 0", "ink_attn (16,5,1) (128,1,1) 0",
                                                  "ink_attn_merge (16,1,1) (128,1,1) 0"}));
}

}  // namespace
}  // namespace torvex::hip
