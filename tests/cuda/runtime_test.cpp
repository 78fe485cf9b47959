// The CUDA runtime on the test driver: construction, memory and staging,
// streams, graphs, the kernel table and its shared-memory lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/kernel_names.hpp"
#include "backend_factory/factory.hpp"
#include "base/platform.hpp"
#include "base/run_env.hpp"
#include "cuda/device.hpp"
#include "cuda/gpu_impl.hpp"
#include "cuda/kernel_source.hpp"
#include "cuda/nvrtc.hpp"
#include "fake_cuda_fixture.hpp"
#include "fake_driver.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::cuda {
namespace {

using fixture::FakeDriver;
using fixture::ScopedEnv;
using fixture::TempDir;

// Opens the CUDA backend on a scripted driver and checks both the results and the text log of
// driver calls, so the order of calls is under test as much as their effect. A test usually
// describes its devices, opens the GPU, clears the log to drop the construction calls, then acts
// and searches the log. Environment variables and static kernel sizes that construction reads are
// set before the open. Injected driver errors are expected back with the name of the failing call,
// and tests that go on afterwards reset the driver first.
TEST_F(FakeCuda, DeviceUuids) {
  // A device entry holds major and minor version, opt-in shared memory in bytes, SM count, UUID or
  // none, then the name. A semicolon starts the next device.
  devices(fmt::format("8 6 101376 84 {} Fake A;7 5 65536 40 none Fake B", kUuid));
  auto ids = cuda_device_uuids();
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(ids[0]);
  EXPECT_EQ((*ids[0])[0], 0x00);
  EXPECT_EQ((*ids[0])[15], 0xff);
  // A device without a UUID keeps its slot, so an index into the result is still the device
  // ordinal.
  EXPECT_FALSE(ids[1]);
  fake->fail("cuInit", 3, 0);
  EXPECT_TRUE(cuda_device_uuids().empty());
  // Clears the cuInit failure, so that the empty list below comes from the device count and not
  // from the earlier error.
  fake->reset();
  fake->fail("cuDeviceGetCount", 1, 0);
  EXPECT_TRUE(cuda_device_uuids().empty());
}

TEST_F(FakeCuda, NoUuidEntryPoint) {
  if (driver()->cuDeviceGetUuid_v2) GTEST_SKIP() << "this driver has cuDeviceGetUuid_v2";
  devices(fmt::format("8 6 101376 84 {} Fake A;8 9 101376 84 {} Fake B", kUuid, kUuid));
  auto ids = cuda_device_uuids();
  // Both devices have a UUID in the list, yet a driver without the entry point loses only the
  // UUIDs: the devices are still counted.
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_FALSE(ids[0]);
  EXPECT_FALSE(ids[1]);
}

TEST_F(FakeCuda, PascalFailsBeforeAnyStreamOrAllocation) {
  devices("6 1 49152 20 none NVIDIA GeForce GTX 1080");
  auto g = open_gpu(0);
  ASSERT_FALSE(g);
  // message() gives the outermost context alone, while the {:#} format prints the whole chain
  // joined by colons. Tests use the first to see who reported and the second to see why.
  EXPECT_EQ(g.error().message(), "CUDA init");
  EXPECT_EQ(fmt::format("{:#}", g.error()),
            "CUDA init: NVIDIA GeForce GTX 1080 is sm_61: the CUDA backend requires sm_70 or newer (Volta, Turing, "
            "Ampere and later); Pascal and older cards have no tensor cores and are not supported");
  // The version check has to run before any resource is made, so the log of a refused open shows
  // no stream, allocation or module load.
  const std::string log = fake->log_text();
  EXPECT_EQ(count(log, "stream create"), 0u) << log;
  EXPECT_EQ(count(log, "alloc"), 0u) << log;
  EXPECT_EQ(count(log, "module load"), 0u) << log;
  EXPECT_EQ(fake->live_allocations(), 0);
}

TEST_F(FakeCuda, DriverFailuresUnderCudaInit) {
  devices("8 6 101376 84 none Fake");
  fake->fail("cuDevicePrimaryCtxRetain", 2, 0);
  auto g = open_gpu(0);
  ASSERT_FALSE(g);
  EXPECT_EQ(fmt::format("{:#}", g.error()), "CUDA init: cuDevicePrimaryCtxRetain: CUDA_ERROR_OUT_OF_MEMORY");
  // Ordinal 3 does not exist. The lookup by cuDeviceGet precedes the context retain, so the retain
  // error scripted above cannot be the one reported.
  auto missing = open_gpu(3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt::format("{:#}", missing.error()), "CUDA init: cuDeviceGet: CUDA_ERROR_INVALID_DEVICE");
}

TEST_F(FakeCuda, KernelTableSizesFollowTheTier) {
  // One device with its expected tier. The GTX 1660 and RTX 2080 rows share sm_75, so the version
  // alone cannot separate them; choose_tier also takes the device name. Native dp4a adds 443 - 395
  // = 48 kernels to the Turing table, and switching it off brings the GTX 1660 back to the 395 of
  // the RTX 2080.
  struct Case {
    std::string device_list;
    int major, minor;
    const char* name;
    bool no_dp4a;
    std::size_t kernels;
    bool dp4a;
    const char* line;
  } cases[] = {
      {fmt::format("8 6 101376 84 {} NVIDIA GeForce RTX 3090", kUuid), 8, 6, "NVIDIA GeForce RTX 3090", false, 467,
       false, "cuda device 0: NVIDIA GeForce RTX 3090, sm_86\n"},
      {"7 5 65536 22 none NVIDIA GeForce GTX 1660", 7, 5, "NVIDIA GeForce GTX 1660", false, 443, true,
       "cuda device 0: NVIDIA GeForce GTX 1660, sm_75 (Turing, CUDA-core FMA)\n"},
      {"7 5 65536 22 none NVIDIA GeForce GTX 1660", 7, 5, "NVIDIA GeForce GTX 1660", true, 395, false,
       "cuda device 0: NVIDIA GeForce GTX 1660, sm_75 (Turing, CUDA-core FMA)\n"},
      {"7 5 65536 46 none NVIDIA GeForce RTX 2080", 7, 5, "NVIDIA GeForce RTX 2080", false, 395, false,
       "cuda device 0: NVIDIA GeForce RTX 2080, sm_75 (Turing, m16n8k8)\n"},
  };
  for (const Case& c : cases) {
    fake->reset();
    // A null value means the variable is absent, so each case fixes its own setting whatever the
    // calling shell had.
    ScopedEnv no_dp4a("TORVEX_NO_DP4A", c.no_dp4a ? "" : nullptr);
    ::testing::internal::CaptureStderr();
    auto g = open_ok(c.device_list, c.major, c.minor, c.name, c.major >= 8, c.dp4a);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->kernels.size(), c.kernels) << c.name;
    EXPECT_EQ(g->dp4a_prefill, c.dp4a);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // Comparing two booleans checks both directions: the dp4a note must appear where the path is
    // on and must be missing where it is off.
    EXPECT_EQ(err.find("TU11x native __dp4a") != std::string::npos, c.dp4a) << err;
  }
}

TEST_F(FakeCuda, SharedMemorySummaryLines) {
  // Has to come before the open, because construction reads the static sizes when it computes each
  // kernel's dynamic limit.
  fake->set_static_smem("gemvn_q4_k", 2048);
  ::testing::internal::CaptureStderr();
  auto g = ampere();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(g);
  // A line sums up a group of kernels, not one. The gemvn_* line shows a dynamic maximum of 101376
  // although gemvn_q4_k itself is held to 101376 - 2048 = 99328.
  for (const char* line :
       {"cuda shared memory: opt-in 101376 B per block, attn_decode_gqa*: 0 B static, dynamic max 73728 B, carveout default",
        "cuda shared memory: opt-in 101376 B per block, attn_prefill_*: 0 B static, dynamic max 72704 B, carveout default",
        "cuda shared memory: opt-in 101376 B per block, gemvn_*: 2048 B static, dynamic max 101376 B, carveout default",
        "cuda shared memory: opt-in 101376 B per block, mla_attn*: 0 B static, dynamic max 101376 B, carveout default"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  const std::string log = fake->log_text();
  EXPECT_NE(log.find("set gemvn_q4_k dynamic 99328"), std::string::npos);  // opt-in minus its static size
  EXPECT_EQ(log.find("set attn_prefill_128 dynamic"), std::string::npos);  // 39936 needs no opt-in
  EXPECT_EQ(log.find("carveout"), std::string::npos);                      // 8.x sets none
}

TEST_F(FakeCuda, CarveoutOnTuring) {
  // The blanks around the word are deliberate: the setting must still be recognised with them.
  ScopedEnv policy("TORVEX_SMEM_CARVEOUT", " policy ");
  fake->set_static_smem("attn_decode_gqa_128", 16384);
  ::testing::internal::CaptureStderr();
  auto g = open_ok("7 5 65536 46 none NVIDIA GeForce RTX 2080", 7, 5, "NVIDIA GeForce RTX 2080", false, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(g);
  const std::string log = fake->log_text();
  // 53760 is above the 49152 bytes a kernel gets without opting in and below this device's 65536,
  // so the limit is raised to what the kernel needs and no further.
  EXPECT_NE(log.find("set attn_prefill_256 dynamic 53760"), std::string::npos) << log;
  // (16384 + 36864) x 100 / 65536 rounded up; the prefill kernels count twice
  // and exceed the opt-in, so they get none.
  EXPECT_NE(log.find("set attn_decode_gqa_128 carveout 82"), std::string::npos) << log;
  // With the 39936 bytes that the Volta test uses for this kernel, doubling gives 79872. That is
  // past the 65536 here but within Volta's 98304, where the same kernel does get a carveout.
  EXPECT_EQ(log.find("set attn_prefill_128 carveout"), std::string::npos);
  // The policy does not reach the whole table: gemm_q4_k keeps the driver's default.
  EXPECT_EQ(log.find("set gemm_q4_k carveout"), std::string::npos);
  EXPECT_NE(err.find("attn_decode_gqa*: 16384 B static, dynamic max 65536 B, carveout 82%"), std::string::npos) << err;
  EXPECT_NE(err.find("attn_prefill_*: 0 B static, dynamic max 53760 B, carveout default"), std::string::npos) << err;
}

TEST_F(FakeCuda, KvSettingsAndFlags) {
  // The K and V settings are independent and are read while the GPU opens, so both must be in
  // place before ampere().
  ScopedEnv k("TORVEX_KV_K", "q8"), v("TORVEX_KV_V", "q4");
  auto g = ampere();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kv_mode, 10u);
  EXPECT_EQ(g->k_mode, KvMode::Q8);
  EXPECT_EQ(g->v_mode, KvMode::Q4);
  EXPECT_EQ(g->kv_row_words(64), (std::pair<std::uint64_t, std::uint64_t>{52, 34}));
  EXPECT_EQ(g->smem_optin, 101376);
  EXPECT_EQ(g->sm_count, 84);
  EXPECT_TRUE(g->int8_mma);
  EXPECT_FALSE(g->no_int8_mma());
  EXPECT_EQ(g->device_name(), "NVIDIA GeForce RTX 3090");
  // The K and V variables are still set, so a second open now sees both options together and is
  // refused. The GPU opened above is not affected.
  ScopedEnv ln2("TORVEX_LLAMA_NUMERICS", "");
  auto refused = open_gpu(0);
  ASSERT_FALSE(refused);
  // The outermost message is the refusal itself and not "CUDA init", which marks the failures that
  // open_backend collects under "no GPU backend loads".
  EXPECT_EQ(refused.error().message(), "--kv q8/q4 does not combine with --llama-numerics (its attention reads f16 KV)");
}

TEST_F(FakeCuda, OptInBelowDefaultIsRaised) {
  auto g = open_ok("8 0 40000 10 none Small", 8, 0, "Small", true, false);
  ASSERT_TRUE(g);
  // The device reports 40000, less than the 49152 bytes (48 KiB) a kernel may use without opting
  // in, so the default acts as the floor.
  EXPECT_EQ(g->smem_optin, 49152);
}

TEST_F(FakeCuda, UseMmqOnTu11x) {
  auto g = open_ok("7 5 65536 22 none NVIDIA GeForce GTX 1650", 7, 5, "NVIDIA GeForce GTX 1650", false, true);
  ASSERT_TRUE(g);
  {
    ScopedEnv mmq("TORVEX_MMQ", nullptr);
    EXPECT_TRUE(g->use_mmq(QuantType::IQ2S));
    EXPECT_TRUE(g->use_mmq(QuantType::Q4K));
    EXPECT_FALSE(g->use_mmq(QuantType::BF16));
  }
  ScopedEnv mmq("TORVEX_MMQ", "");
  // The same object gave the opposite answer a moment ago, so the variable is read at each call
  // and not kept from construction.
  EXPECT_FALSE(g->use_mmq(QuantType::IQ2S));
}

TEST_F(FakeCuda, MemoryServices) {
  auto g = ampere();
  ASSERT_TRUE(g);
  fake->clear_log();
  // A request for zero bytes becomes one byte, so the buffer still has a real address. The new
  // memory is cleared, which the memset of 1 shows.
  GpuBuffer b = g->alloc(0).value();
  EXPECT_EQ(b.len, 1u);
  EXPECT_NE(fake->log_text().find("memset 1 stream"), std::string::npos);
  PinnedBuffer p = g->alloc_pinned(0).value();
  // Pinned memory has a minimum of four bytes, enough for the zeroed 32-bit word read through the
  // host pointer below.
  EXPECT_EQ(p.len, 4u);
  EXPECT_EQ(*static_cast<std::uint32_t*>(p.host), 0u);
  auto big = g->alloc_pinned(std::uint64_t{1} << 62);
  ASSERT_FALSE(big);
  // The message names no driver call: the allocator's own size check turns the request down.
  EXPECT_EQ(big.error().message(), "Pinned host allocation size overflow");
  auto host = g->alloc_host(5);
  ASSERT_TRUE(host);
  // Five bytes are rounded up to eight, so len can be larger than the size asked for.
  EXPECT_EQ(host->len, 8u);
  fake->clear_log();
  GpuBuffer m = g->alloc_mapped(1).value();
  // len stays at the one byte requested although a whole 2 MiB block (2097152 bytes), aligned to 2
  // MiB, is registered with the driver.
  EXPECT_EQ(m.len, 1u);
  EXPECT_EQ(m.addr % (2 << 20), 0u);
  EXPECT_NE(fake->log_text().find("host register 2097152 flags 3 aligned 1"), std::string::npos) << fake->log_text();
  // Assigning an empty buffer releases the old one, and the host range must be unregistered at
  // that point and not when the GPU closes.
  m = {};
  EXPECT_NE(fake->log_text().find("host unregister"), std::string::npos);
  // Makes the driver answer with a device pointer 4096 bytes away from the host one, as on a
  // system without unified addressing. The buffer carries a single address for both sides, so such
  // a mapping must be refused.
  fake->set_pointer_offset(4096);
  auto uva = g->alloc_mapped(10);
  ASSERT_FALSE(uva);
  EXPECT_EQ(uva.error().message(), "mapped host memory has a device address other than its host one (no UVA)");
  fake->set_pointer_offset(0);
  GpuBuffer d = g->alloc(16).value();
  std::uint8_t bytes[16] = {1, 2, 3, 4};
  // 8 + 10 = 18 runs past the 16-byte buffer. The next upload starts at 6 and ends exactly at 16,
  // which is allowed.
  EXPECT_EQ(g->upload(bytes, 10, d, 8).error().message(), "htod: 10 bytes at 8 into 16");
  ASSERT_TRUE(g->upload(bytes, 10, d, 6));
  std::uint8_t back[16] = {};
  ASSERT_TRUE(g->download(d, 0, back, 16));
  // The upload began at offset 6, so back[6] is bytes[0] = 1 and back[9] is bytes[3] = 4.
  EXPECT_EQ(back[6], 1);
  EXPECT_EQ(back[9], 4);
  // An offset equal to the length is legal when no bytes are asked for.
  EXPECT_TRUE(g->download(d, 16, back, 0));
  GpuBuffer small = g->alloc(4).value();
  fake->clear_log();
  EXPECT_EQ(g->copy(d, 0, small, 0, 8).error().message(), "dtod: 8 bytes out of range");
  // The range is checked against both buffers before the driver is called, so a refused copy
  // leaves the log empty.
  EXPECT_EQ(fake->log_text(), "");
  fake->set_mem(123, 456);
  auto mi = g->mem_info().value();
  EXPECT_EQ(mi.free, 123u);
  EXPECT_EQ(mi.total, 456u);
}

TEST_F(FakeCuda, ReleaseErrorsSurfaceAtTheNextOperation) {
  auto g = ampere();
  ASSERT_TRUE(g);
  fake->fail("cuMemFree_v2", 1, 0);
  { GpuBuffer b = g->alloc(64).value(); }
  // A destructor cannot return an error. The failed free is kept and handed to the next operation,
  // here an allocation that has no fault of its own.
  auto r = g->alloc(8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cuMemFree: CUDA_ERROR_INVALID_VALUE");
  fake->reset();
}

TEST_F(FakeCuda, StagingRings) {
  auto g = ampere();
  ASSERT_TRUE(g);
  GpuBuffer d = g->alloc(std::uint64_t{100} << 20).value();
  std::vector<std::uint8_t> host(std::uint64_t{100} << 20);
  // Marks the first byte of each 4096-byte page with the low eight bits of the page number, so
  // page 9 holds 9.
  for (std::size_t i = 0; i < host.size(); i += 4096) host[i] = static_cast<std::uint8_t>(i >> 12);
  // The switch between the rings lies at 262144 bytes (256 KiB): one byte less goes through the
  // small ring, and exactly that size uses the large one.
  ASSERT_TRUE(g->upload(host.data(), 262143, d, 0));
  EXPECT_EQ(g->small_ring.pos, 262143u);
  EXPECT_EQ(g->ring.pos, 0u);
  ASSERT_TRUE(g->upload(host.data(), 262144, d, 0));
  EXPECT_EQ(g->ring.pos, 262144u);

  // A fresh GPU starts with its rings at position zero, which the piece sizes and the final
  // position below depend on.
  auto g2 = ampere();
  ASSERT_TRUE(g2);
  GpuBuffer d2 = g2->alloc(std::uint64_t{100} << 20).value();
  fake->clear_log();
  ASSERT_TRUE(g2->upload(host.data(), host.size(), d2, 0));
  // The caller may change its bytes at once.
  std::fill(host.begin(), host.end(), 0xee);
  const std::string log = fake->log_text();
  // The first 64 MiB piece is followed at once by the event that marks its ring half busy.
  const std::size_t piece = log.find("htod 67108864 stream ");
  ASSERT_NE(piece, std::string::npos) << log;
  const std::size_t line_end = log.find('\n', piece);
  ASSERT_NE(line_end, std::string::npos) << log;
  const std::string record = "record event ";
  ASSERT_EQ(log.compare(line_end + 1, record.size(), record), 0) << log;
  const std::size_t id_start = line_end + 1 + record.size();
  // The event number can have several digits, so it is read up to the first character that is not
  // one.
  const std::size_t id_end = log.find_first_not_of("0123456789", id_start);
  ASSERT_GT(id_end, id_start) << log;
  ASSERT_EQ(log.compare(id_end, 7, " stream"), 0) << log;
  const std::string first = log.substr(id_start, id_end - id_start);
  // The newline ends the number: without it a search for event 1 would also match event 12.
  const std::size_t wait = log.find("wait event " + first + "\n");
  const std::size_t second = log.find("htod 37748736 stream");
  ASSERT_NE(wait, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  // The host must wait before it stages the second piece. Refilling the space earlier could
  // overwrite bytes the device has not copied yet.
  EXPECT_LT(wait, second);
  // 100 MiB less the first 64 MiB leaves 36 MiB, or 37748736 bytes. The position equals that
  // remainder because the second piece starts again at zero.
  EXPECT_EQ(g2->ring.pos, 37748736u);
  std::vector<std::uint8_t> back(host.size());
  ASSERT_TRUE(g2->download(d2, 0, back.data(), back.size()));
  // Page 9 lies in the first piece and the byte at 99 MiB in the second. Both must show the
  // original pattern and not the 0xee written after upload returned. Page 99 x 256 = 25344 has a
  // low byte of 0.
  EXPECT_EQ(back[4096 * 9], 9);
  EXPECT_EQ(back[(std::uint64_t{99} << 20)], static_cast<std::uint8_t>((std::uint64_t{99} << 20) >> 12));
}

TEST_F(FakeCuda, DownloadPollsTheSyncEvent) {
  auto g = ampere();
  ASSERT_TRUE(g);
  GpuBuffer d = g->alloc(8).value();
  // Not ready is an ordinary answer from cuEventQuery: the download has to go on polling until the
  // event completes. A real error, as scripted below, ends the wait and is returned.
  fake->set_not_ready(3);
  std::uint8_t out[8];
  ASSERT_TRUE(g->download(d, 0, out, 8));
  fake->fail("cuEventQuery", 700, 0);
  auto r = g->sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cuEventQuery: CUDA_ERROR_ILLEGAL_ADDRESS");
  EXPECT_TRUE(r.error().has_kind(ErrorKind::CudaDriver));
  fake->reset();
}

TEST_F(FakeCuda, ParallelAlternatesAndBesideStaysOnMain) {
  auto g = ampere();
  ASSERT_TRUE(g);
  const int main_id = fake->stream_id(g->main_stream), side_id = fake->stream_id(g->side_stream);
  fake->clear_log();
  ASSERT_TRUE(g->parallel([&]() -> Result<void> {
    for (int i = 0; i < 3; ++i) TRY(g->launch_kernel("add", {1, 1, 1}, {256, 1, 1}, 0, {}));
    // Inside parallel, stream_mode counts the launches, and its parity picks the stream: launch 0
    // goes to main, 1 to side, 2 to main again. Outside a section it is -1.
    EXPECT_EQ(g->stream_mode, 3);
    return {};
  }));
  EXPECT_EQ(g->stream_mode, -1);
  const std::string log = fake->log_text();
  const std::string want = fmt::format("launch add grid 1,1,1 block 256,1,1 smem 0 stream {}\n", main_id) +
                           fmt::format("launch add grid 1,1,1 block 256,1,1 smem 0 stream {}\n", side_id) +
                           fmt::format("launch add grid 1,1,1 block 256,1,1 smem 0 stream {}\n", main_id);
  EXPECT_NE(log.find(want), std::string::npos) << log;
  fake->clear_log();
  ASSERT_TRUE(g->beside([&]() -> Result<void> {
    for (int i = 0; i < 3; ++i) TRY(g->launch_kernel("add", {1, 1, 1}, {256, 1, 1}, 0, {}));
    // The value -2 marks a beside section, where kernels do not alternate: all three stay on main
    // while the upload goes to the side stream.
    EXPECT_EQ(g->stream_mode, -2);
    GpuBuffer b = TRY(g->alloc(4));
    std::uint8_t x[4] = {};
    return g->upload(x, 4, b, 0);
  }));
  const std::string blog = fake->log_text();
  EXPECT_EQ(count(blog, fmt::format("smem 0 stream {}", main_id)), 3u) << blog;
  EXPECT_NE(blog.find(fmt::format("htod 4 stream {}", side_id)), std::string::npos) << blog;
  // The fill of an allocation made in the section is ordered before the upload.
  const std::size_t fill = blog.find(fmt::format("memset 4 stream {}", main_id));
  // The search begins at the fill, so an earlier wait on the side stream cannot pass for this one.
  // If there is none, join is npos, the largest value, and the comparison with up fails.
  const std::size_t join = blog.find(fmt::format("stream {} waits event", side_id), fill);
  const std::size_t up = blog.find(fmt::format("htod 4 stream {}", side_id));
  ASSERT_NE(fill, std::string::npos) << blog;
  EXPECT_LT(fill, join);
  EXPECT_LT(join, up);
}

TEST_F(FakeCuda, BesideTwiceWaitsForTheFirstSection) {
  auto g = ampere();
  ASSERT_TRUE(g);
  const int main_id = fake->stream_id(g->main_stream);
  // Even an empty section leaves an event pending, so a later join has something to wait for.
  ASSERT_TRUE(g->beside([] { return Result<void>{}; }));
  ASSERT_TRUE(g->pending_beside);
  const CUevent first = *g->pending_beside;
  fake->clear_log();
  ASSERT_TRUE(g->beside([] { return Result<void>{}; }));
  ASSERT_TRUE(g->pending_beside);
  // The first section's event is still needed for the wait, so the second must record into another
  // one.
  EXPECT_NE(*g->pending_beside, first);
  // After its own event, the second section makes main wait for the first's.
  const std::string log = fake->log_text();
  // The last recorded event is the second section's own. Searching from there on shows that main's
  // wait comes after it.
  const std::size_t own = log.rfind("record event");
  ASSERT_NE(own, std::string::npos);
  EXPECT_NE(log.find(fmt::format("stream {} waits event", main_id), own), std::string::npos) << log;
  ASSERT_TRUE(g->join_beside());
  EXPECT_FALSE(g->pending_beside);
}

TEST_F(FakeCuda, GraphsCaptureOnceAndReplay) {
  auto g = ampere();
  ASSERT_TRUE(g);
  int runs = 0;
  auto work = [&]() -> Result<void> {
    ++runs;
    return g->launch_kernel("rms_norm", {4, 1, 1}, {512, 1, 1}, 0, {});
  };
  fake->clear_log();
  ASSERT_TRUE(g->graph(7, work));
  ASSERT_TRUE(g->graph(7, work));
  // The closure runs on the host only while the graph is captured. Both calls launch the graph,
  // the capturing one included, so the log has two launches and one instantiation.
  EXPECT_EQ(runs, 1);
  const std::string log = fake->log_text();
  EXPECT_EQ(count(log, "graph launch"), 2u) << log;
  EXPECT_EQ(count(log, "graph instantiate flags 1"), 1u) << log;
  EXPECT_EQ(count(log, "captured launch rms_norm"), 2u) << log;
  // A closure that launches nothing is an error, not an empty entry.
  auto empty = g->graph(8, [] { return Result<void>{}; });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty CUDA graph");
  auto failing = g->graph(9, [] { return fail("closure"); });
  EXPECT_EQ(failing.error().message(), "closure");
  // Only key 7 is kept: neither the empty graph nor the failed closure left an entry behind.
  EXPECT_EQ(g->graph_cache.size(), 1u);
  // Keys 100 to 130 are 31 graphs, which with key 7 fill the cache to its limit of 32.
  for (GraphKey k = 100; k < 131; ++k) ASSERT_TRUE(g->graph(k, work));
  EXPECT_EQ(g->graph_cache.size(), 32u);
  runs = 0;
  ASSERT_TRUE(g->graph(500, work));
  ASSERT_TRUE(g->graph(500, work));
  EXPECT_EQ(runs, 2);  // the 33rd key runs directly every time
  // Frees one slot, so key 500, which ran directly until now, is captured on its next use.
  g->drop_graph(100);
  g->drop_graph(12345);  // not kept: ignored
  ASSERT_TRUE(g->graph(500, work));
  EXPECT_EQ(g->graph_cache.count(500), 1u);
  ASSERT_TRUE(g->drop_graphs());
  EXPECT_TRUE(g->graph_cache.empty());
  // Set long after the GPU opened and still obeyed: graph() looks at the variable on each call.
  ScopedEnv off("TORVEX_NO_GRAPH", "");
  runs = 0;
  ASSERT_TRUE(g->graph(1, work));
  ASSERT_TRUE(g->graph(1, work));
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(g->graph_cache.empty());
}

TEST_F(FakeCuda, LaunchFailureNamesTheKernel) {
  auto g = ampere();
  ASSERT_TRUE(g);
  // Scripted after the open, so that only the launch below meets it. The kernel's name has to be
  // added by launch_kernel, since the driver error alone does not carry it.
  fake->fail("cuLaunchKernel", 1, 0);
  auto r = g->launch_kernel("rms_norm", {1, 1, 1}, {512, 1, 1}, 0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "launch rms_norm: cuLaunchKernel: CUDA_ERROR_INVALID_VALUE");
  fake->reset();
}

TEST_F(FakeCuda, ComputeOperationsNameThemselves) {
  auto g = ampere();
  ASSERT_TRUE(g);
  DeviceMatrix w;
  EXPECT_EQ(g->gemv_rows(w, 0, 0, 0, 0).error().message(), "gemv_rows unsupported on this backend");
  EXPECT_TRUE(g->gemv_rows_n(w, 0, 0, 0, 0, 0, 0, 0));
  // The call succeeds with the value false, unlike gemv_rows, which returns an error. A caller has
  // to read the value, not just test for success.
  EXPECT_FALSE(g->host_attention(0, 0, 0, 0, 0, 0, 8, 8, 80, 1, 1).value());
  EXPECT_EQ(g->max_step_tokens(), 4u);
  EXPECT_EQ(g->state_snap_stride(), 1u);
  EXPECT_TRUE(g->can_overlap());
  EXPECT_EQ(g->record_side().value(), 0u);
}

TEST_F(FakeCuda, FactoryOpensCuda) {
  devices(fmt::format("8 6 101376 84 {} NVIDIA GeForce RTX 3090", kUuid));
  with_kernels(true, false);
  // The name is passed along with the version because the tier, and through it the kernel source
  // that the cache is keyed by, depends on both.
  cache_module(8, 6, "NVIDIA GeForce RTX 3090");
  ::testing::internal::CaptureStderr();
  auto b = open_backend(std::nullopt, 0);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(b) << fmt::format("{:#}", b.error());
  EXPECT_EQ((*b)->name(), "cuda");
  auto shared = (*b)->share_device();
  ASSERT_TRUE(shared);
  EXPECT_EQ((*shared)->device_name(), "NVIDIA GeForce RTX 3090");
  // A module that does not load is no "CUDA init" failure: no fallback.
  fake->fail("cuModuleLoadData", 200, 0);
  auto bad = open_backend(std::nullopt, 0);
  ASSERT_FALSE(bad);
  // The error arrives without the "no GPU backend loads" prefix that the unsupported card gets
  // below, which shows that open_backend returned it directly.
  EXPECT_EQ(fmt::format("{:#}", bad.error()), "load cubin: cuModuleLoadData: CUDA_ERROR_INVALID_IMAGE");
  fake->reset();
  devices("6 1 49152 20 none Old");
  auto old = open_backend(std::nullopt, 0);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().message().starts_with("no GPU backend loads: CUDA: CUDA init: Old is sm_61")) << old.error().message();
}

TEST_F(FakeCuda, VoltaWithNvrtc13IsRefusedBeforeTheCache) {
  const NvrtcLibrary* n = load_nvrtc();
  int a = 0, b = 0;
  if (!n || n->nvrtcVersion(&a, &b) != 0 || a < 13) GTEST_SKIP() << "needs NVRTC 13";
  devices("7 0 98304 80 none Tesla V100");
  with_kernels(false, false);
  // A module is stored on purpose: if the cache were consulted before the version check, this open
  // would find it.
  cache_module(7, 0, "Tesla V100");
  auto g = open_gpu(0);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), fmt::format("NVRTC {}.{} cannot compile for sm_70: 13.x removed Volta (sm_70) support; "
                                             "install toolkit/NVRTC 12.x",
                                             a, b));
}

// Run in a process whose NVRTC search finds nothing (TORVEX_NVRTC names a
// missing file).
TEST_F(FakeCuda, NoNvrtcCachedModuleStillLoads) {
  if (load_nvrtc()) GTEST_SKIP() << "NVRTC loads in this process";
  ScopedEnv policy("TORVEX_SMEM_CARVEOUT", "policy");
  ::testing::internal::CaptureStderr();
  auto g = open_ok("7 0 98304 80 none Tesla V100", 7, 0, "Tesla V100", false, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(g);
  EXPECT_NE(err.find("cuda device 0: Tesla V100, sm_70 (Volta, m8n8k4)"), std::string::npos) << err;
  // 2 x 39936 x 100 / 98304 rounded up.
  EXPECT_NE(fake->log_text().find("set attn_prefill_128 carveout 82"), std::string::npos);
  EXPECT_EQ(fake->log_text().find("set gemm_q4_k carveout"), std::string::npos);
}

// An empty, planted (bare module, as an earlier build stored it) or corrupt
// cache entry is no hit: without a compiler the open fails as with no entry,
// and the bytes never reach the driver.
TEST_F(FakeCuda, NoNvrtcBadCacheEntriesAreNoHit) {
  if (load_nvrtc()) GTEST_SKIP() << "NVRTC loads in this process";
  const CudaTier tier = choose_tier(8, 6, "Fake", false, false);
  // Repeats the steps of the open with the same settings. Any difference in the source,
  // architecture or key gives another path, and the planted bytes would never be looked at.
  const std::string source = kernel_source(kernel_defines(kv_mode_k(), kv_mode_v(), tier), tier);
  const std::string key = kernel_cache_key(nvrtc_version());
  const auto path = kernel_cache_path(cache_folder(), source, "sm_86", key);
  std::filesystem::create_directories(path.parent_path());
  const std::vector<std::uint8_t> image = {0x7f, 'E', 'L', 'F', 0};
  std::vector<std::uint8_t> corrupt = kernel_cache_entry(kernel_cache_tag("sm_86", key), image);
  // Flips one bit near the end. The length and the leading tag stay as they were, so only a check
  // of the content can notice.
  corrupt[corrupt.size() - 2] ^= 1;
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> planted = {
      {"empty", {}}, {"bare module", image}, {"corrupt", corrupt}};
  for (const auto& [name, bytes] : planted) {
    SCOPED_TRACE(name);
    // Each round replaces the entry at the same path, so the three kinds are tested one at a time.
    ASSERT_TRUE(write_file_atomic(path.string(), bytes));
    devices("8 6 101376 84 none Fake");
    with_kernels(true, false);
    auto g = open_gpu(0);
    ASSERT_FALSE(g);
    EXPECT_TRUE(fmt::format("{:#}", g.error()).starts_with("CUDA init: the CUDA NVRTC library is not installed"))
        << fmt::format("{:#}", g.error());
  }
}

TEST_F(FakeCuda, NoNvrtcAndNoModuleIsACudaInitFailure) {
  if (load_nvrtc()) GTEST_SKIP() << "NVRTC loads in this process";
  devices("8 6 101376 84 none Fake");
  with_kernels(true, false);
  auto g = open_gpu(0);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "CUDA init");
  EXPECT_TRUE(fmt::format("{:#}", g.error()).starts_with("CUDA init: the CUDA NVRTC library is not installed"));
  // Through the factory the same failure is gathered into the "no GPU backend loads" message,
  // since it is a "CUDA init" one.
  auto any = open_backend(std::nullopt, 0);
  ASSERT_FALSE(any);
  EXPECT_TRUE(any.error().message().starts_with("no GPU backend loads: CUDA: CUDA init: the CUDA NVRTC library"));
}

// Run with TORVEX_CUDA_SYNC set for the whole process.
TEST_F(FakeCuda, SyncCheckAfterEveryLaunch) {
  if (!cuda_sync_enabled()) GTEST_SKIP() << "TORVEX_CUDA_SYNC is not set for this process";
  auto g = ampere();
  ASSERT_TRUE(g);
  const int main_id = fake->stream_id(g->main_stream), side_id = fake->stream_id(g->side_stream);
  fake->clear_log();
  ASSERT_TRUE(g->launch_kernel("add", {1, 1, 1}, {256, 1, 1}, 0, {}));
  // Both streams are synchronised after a launch, main first, whichever of them the kernel used.
  EXPECT_NE(fake->log_text().find(fmt::format("stream sync {}\nstream sync {}\n", main_id, side_id)), std::string::npos);
  fake->fail("cuStreamSynchronize", 700, 0);
  fake->clear_log();
  auto r = g->launch_kernel("add", {1, 1, 1}, {256, 1, 1}, 0, {});
  ASSERT_FALSE(r);
  // The text differs from a refused launch, which reads "launch add": here the launch was accepted
  // and the kernel failed while running.
  EXPECT_EQ(fmt::format("{:#}", r.error()), "kernel add failed: cuStreamSynchronize: CUDA_ERROR_ILLEGAL_ADDRESS");
  fake->reset();
  int runs = 0;
  auto work = [&]() -> Result<void> {
    ++runs;
    return g->launch_kernel("add", {1, 1, 1}, {256, 1, 1}, 0, {});
  };
  ASSERT_TRUE(g->graph(1, work));
  ASSERT_TRUE(g->graph(1, work));
  // With the check on, graph() runs the closure each time, because a replayed graph would not
  // return to the host after each kernel.
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace torvex::cuda
