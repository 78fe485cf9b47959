// The layer split over several devices: the bounds, the range checks, the
// printed lines and the bandwidth probe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu_model/split.hpp"
#include "support/host_backend.hpp"

namespace torvex {
namespace {

// Layer shares become cumulative bounds, and the tests pin those bounds and everything that reads
// them. Device d holds layers bounds[d] up to but not including bounds[d + 1], so equal neighbours
// mean an empty device. Splitting itself reports no error for that: the range check, called once
// per device, turns an empty range or a cut through the PLE layers into a message. Shares come
// from an explicit list or else from free memory. The probing tests run on host back ends with
// injected failures, and error texts are compared word for word.
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// The arguments are the device count, the VRAM margin count and the optional share count. Both
// counts must equal the device count, an absent share list passes, and zero devices is refused
// even though the counts agree.
TEST(LayerSplit, DeviceLists) {
  EXPECT_TRUE(check_device_lists(2, 2, std::nullopt));
  EXPECT_TRUE(check_device_lists(2, 2, 2));
  EXPECT_FALSE(check_device_lists(0, 0, std::nullopt));
  EXPECT_EQ(check_device_lists(2, 1, 2).error().message(), "1 VRAM margin(s) for 2 device(s)");
  EXPECT_EQ(check_device_lists(2, 2, 3).error().message(), "3 layer share(s) for 2 device(s)");
}

TEST(LayerSplit, Bounds) {
  // Each expected list has one more entry than there are shares, starting at 0. An inner bound is
  // the running share sum over the total, times the layer count, rounded: shares 3 and 1 over 32
  // layers give 32 * 3 / 4 = 24. Halves go up, not to the even neighbour, so 2.5 becomes 3 and 4.5
  // becomes 5. If all shares are zero, the last device takes every layer.
  struct Case {
    const char* name;
    std::uint64_t n_layer;
    std::vector<double> shares;
    std::vector<std::uint64_t> bounds;
  } cases[] = {
      {"one device", 7, {3}, {0, 7}},
      {"2.5 rounds up", 5, {1, 1}, {0, 3, 5}},
      {"4.5 rounds up", 9, {1, 1}, {0, 5, 9}},
      {"3.5 rounds up", 7, {1, 1}, {0, 4, 7}},
      {"small share rounds to nothing", 8, {1, 1, 100}, {0, 0, 0, 8}},
      {"uneven shares", 32, {3, 1}, {0, 24, 32}},
      // 0.1 + 0.2 + 0.3 is not 0.6 in binary, yet the last bound is exact.
      {"last bound is the layer count", 10, {0.1, 0.2, 0.3}, {0, 2, 5, 10}},
      {"sum past the largest double", 4, {1e308, 1e308}, {0, 2, 4}},
      {"no layers", 0, {1, 1}, {0, 0, 0}},
      {"nothing free anywhere", 6, {0, 0}, {0, 0, 6}},
      {"one device with nothing free", 6, {0}, {0, 6}},
  };
  for (const auto& c : cases) {
    const LayerSplit split = split_layers(c.n_layer, c.shares);
    EXPECT_EQ(split.bounds, c.bounds) << c.name;
    // Adding 1e308 twice directly exceeds the largest double, about 1.8e308, and gives infinity,
    // so the total has to stay finite by other means.
    EXPECT_TRUE(std::isfinite(split.total)) << c.name;
    EXPECT_EQ(split.bounds.back(), c.n_layer) << c.name;
  }
  // Without --split the free bytes are the shares.
  const std::uint64_t free_bytes[] = {3 * GiB, 1 * GiB};
  const std::vector<double> shares = device_shares(std::nullopt, free_bytes);
  // Free memory of 3 GiB and 1 GiB puts the cut at 8 * 3 / 4 = 6.
  EXPECT_EQ(split_layers(8, shares).bounds, (std::vector<std::uint64_t>{0, 6, 8}));
  // An explicit list is returned as given, whatever the free bytes are.
  EXPECT_EQ(device_shares(std::vector<double>{1, 2}, free_bytes), (std::vector<double>{1, 2}));
}

TEST(LayerSplit, EmptyRange) {
  // The shares sum to 102, so the inner bounds are 8 / 102 and 16 / 102, which both round to 0.
  // Devices 0 and 1 are empty and device 2 holds all 8 layers.
  const LayerSplit split = split_layers(8, std::vector<double>{1, 1, 100});
  auto r = check_device_range(split, 0, 8, 1 * GiB, {});
  ASSERT_FALSE(r);
  // The percentage is the device's rounded part of the total: 1 / 102 is 0.98%, printed as 1%.
  // Memory is printed in units of 2^20 bytes, so 1 GiB reads 1024 MB.
  EXPECT_EQ(r.error().message(), "device 0 gets no layers (1% of 8, free VRAM 1024 MB; see --split)");
  EXPECT_FALSE(check_device_range(split, 1, 8, 3 * GiB / 2, {}));
  EXPECT_EQ(check_device_range(split, 1, 8, 3 * GiB / 2, {}).error().message(),
            "device 1 gets no layers (1% of 8, free VRAM 1536 MB; see --split)");
  // Zero free memory alone is no reason to refuse: the device has layers, and the figure matters
  // here only for the message.
  EXPECT_TRUE(check_device_range(split, 2, 8, 0, {}));
  // Devices reporting no free memory: 0%, not a division by zero.
  const LayerSplit empty = split_layers(6, std::vector<double>{0, 0});
  EXPECT_EQ(check_device_range(empty, 0, 6, 0, {}).error().message(),
            "device 0 gets no layers (0% of 6, free VRAM 0 MB; see --split)");
  // The overflowing shares still show their real proportion.
  const LayerSplit huge = split_layers(1, std::vector<double>{1e308, 1e308});
  EXPECT_EQ(huge.bounds, (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(check_device_range(huge, 1, 1, 0, {}).error().message(),
            "device 1 gets no layers (50% of 1, free VRAM 0 MB; see --split)");
}

TEST(LayerSplit, PerLayerEmbeddingsStayOnOneDevice) {
  const std::vector<std::uint64_t> ple = {0, 1, 2, 3, 4, 5, 6, 7};
  // 8 layers cut 0..4 and 4..8: the PLE layers straddle.
  const LayerSplit straddle = split_layers(8, std::vector<double>{1, 1});
  // Both sides of the cut must refuse, so the error does not depend on which device is checked
  // first.
  for (std::size_t d : {0u, 1u}) {
    auto r = check_device_range(straddle, d, 8, GiB, ple);
    ASSERT_FALSE(r) << d;
    EXPECT_EQ(r.error().message(), "the PLE layers would be split across devices");
  }
  // 16 layers cut 0..8 and 8..16: all of them on device 0, none on device 1.
  const LayerSplit whole = split_layers(16, std::vector<double>{1, 1});
  EXPECT_TRUE(check_device_range(whole, 0, 16, GiB, ple));
  EXPECT_TRUE(check_device_range(whole, 1, 16, GiB, ple));
  // A range ending one layer short of the PLE block's end.
  const std::vector<std::uint64_t> upper = {8, 9, 10, 11, 12, 13, 14, 15};
  // The shares sum to 16, the layer count, so the bounds are the running sums 9, 15 and 16. Layers
  // 8 to 15 then touch all three devices: device 0 has layer 8, device 1 has 9 to 14 and device 2
  // has only 15.
  const LayerSplit short_end = split_layers(16, std::vector<double>{9, 6, 1});
  EXPECT_EQ(short_end.bounds, (std::vector<std::uint64_t>{0, 9, 15, 16}));
  EXPECT_FALSE(check_device_range(short_end, 1, 16, GiB, upper));
  EXPECT_FALSE(check_device_range(short_end, 2, 16, GiB, upper));
}

TEST(LayerSplit, EqualSlotCounts) {
  EXPECT_TRUE(check_equal_slots(4, std::vector<std::uint64_t>{4}));
  // Equality between devices is what counts, not reaching the requested number: three devices with
  // 3 slots each pass a request for 4.
  EXPECT_TRUE(check_equal_slots(4, std::vector<std::uint64_t>{3, 3, 3}));
  auto r = check_equal_slots(4, std::vector<std::uint64_t>{4, 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "--parallel 4: the devices fit [4, 2] slots; lower --parallel or --ctx");
  EXPECT_EQ(check_equal_slots(8, std::vector<std::uint64_t>{8, 8, 5}).error().message(),
            "--parallel 8: the devices fit [8, 8, 5] slots; lower --parallel or --ctx");
}

TEST(LayerSplit, Lines) {
  EXPECT_EQ(device_line(1, "vulkan", 3, 5, 1234.4), "device 1 (vulkan): layers 3..5, host-to-VRAM copy 1234 MB/s");
  // The first flag selects the EAGLE3 text even when the second is set too. With both false there
  // is no line at all.
  EXPECT_EQ(split_drafts_line(true, true),
            "EAGLE3 draft head: not available with a multi-GPU layer split, decoding without drafts");
  EXPECT_EQ(split_drafts_line(false, true),
            "DFlash draft model: not available with a multi-GPU layer split, decoding without drafts");
  EXPECT_FALSE(split_drafts_line(false, false));
}

TEST(LayerSplit, UploadBandwidthProbe) {
  fixture::HostBackend backend;
  auto speed = probe_upload_bandwidth(backend);
  ASSERT_TRUE(speed) << speed.error().message();
  // Infinity would pass the greater-than-zero check below, so finiteness is checked on its own.
  EXPECT_TRUE(std::isfinite(*speed));
  EXPECT_GT(*speed, 0);
  EXPECT_EQ(*backend.live, 0);  // the device buffer went back

  fixture::HostBackend no_room;
  no_room.fail_alloc = "out of device memory";
  EXPECT_EQ(probe_upload_bandwidth(no_room).error().message(), "out of device memory");
  fixture::HostBackend failing_sync;
  failing_sync.fail_ops.emplace("sync", Error("sync failed"));
  EXPECT_EQ(probe_upload_bandwidth(failing_sync).error().message(), "sync failed");
  // The error path must also give the device buffer back, so an early return after a failed sync
  // may not leave it live.
  EXPECT_EQ(*failing_sync.live, 0);
}

TEST(LayerSplit, MeasureDevices) {
  // Each call builds two new back ends with their own scripted memory figures, so failures
  // injected into one pair do not reach the other.
  auto two = [] {
    std::vector<std::unique_ptr<Backend>> b;
    for (std::uint64_t free : {3 * GiB, 1 * GiB}) {
      auto h = std::make_unique<fixture::HostBackend>();
      h->mem_script.push_back(MemInfo{free, 4 * GiB});
      b.push_back(std::move(h));
    }
    return b;
  };
  auto ok = two();
  auto figures = measure_devices(ok);
  ASSERT_TRUE(figures) << figures.error().message();
  ASSERT_EQ(figures->size(), 2u);
  EXPECT_EQ((*figures)[0].free, 3 * GiB);
  EXPECT_EQ((*figures)[1].free, 1 * GiB);
  EXPECT_GT((*figures)[1].mib_per_second, 0);
  // Every probe runs before any free-memory query: device 1's failed probe
  // wins over device 0's failing query.
  auto failing = two();
  // The unchecked downcast is valid because the lambda above puts nothing but HostBackend objects
  // in the list.
  static_cast<fixture::HostBackend&>(*failing[0]).fail_ops.emplace("mem_info", Error("no memory figures"));
  static_cast<fixture::HostBackend&>(*failing[1]).fail_alloc = "out of device memory";
  EXPECT_EQ(measure_devices(failing).error().message(), "out of device memory");
  // With the allocation failure cleared both probes succeed, and the error set on device 0's
  // memory query comes through.
  static_cast<fixture::HostBackend&>(*failing[1]).fail_alloc.reset();
  EXPECT_EQ(measure_devices(failing).error().message(), "no memory figures");
}

}  // namespace
}  // namespace torvex
