/*
 * These tests check how command line text becomes engine settings: key/value cache type names turn
 * into run switches, and memory margins in MB turn into one value per device. Parsing is tested
 * first by itself and then through the functions that apply the result to process-wide state. That
 * state outlives a test, so it is restored by ScopedSwitch objects or by resetting the hybrid
 * context. A refused input must leave the earlier settings as they were.
 */
#include "engine/kv_types.hpp"
#include "mat/context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/engine_defaults.hpp"
#include "support/gguf_fixture.hpp"
#include "term/cli.hpp"

namespace torvex {
namespace {

using fixture::ScopedEnv;

std::string env(const char* name) { return testing_support::switch_text(name); }

// A plain name serves both sides, while "turbo4-3" splits into turbo4 for K and turbo3 for V. An
// explicit K or V then replaces its own side alone, so "turbo4-3" with K=q4 gives q4 and turbo3.
TEST(KvTypes, PairsAndOverrides) {
  struct Case {
    const char* kv;
    std::optional<std::string> k, v;
    const char* want_k;
    const char* want_v;
  };
  const Case cases[] = {
      {"f16", {}, {}, "f16", "f16"},
      {"turbo4-3", {}, {}, "turbo4", "turbo3"},
      {"turbo4-2", {}, {}, "turbo4", "turbo2"},
      {"turbo3-2", {}, {}, "turbo3", "turbo2"},
      {"q8", {}, std::string("f16"), "q8", "f16"},
      {"turbo4-3", std::string("q4"), {}, "q4", "turbo3"},
  };
  for (const auto& c : cases) {
    auto t = kv_type_pair(c.kv, c.k, c.v);
    ASSERT_TRUE(t) << c.kv;
    EXPECT_EQ(t->k, c.want_k) << c.kv;
    EXPECT_EQ(t->v, c.want_v) << c.kv;
  }
}

// "turbo4-1" is not one of the known splits, so it is taken as a whole name for both sides, and
// the message shows it twice.
TEST(KvTypes, RefusedNamesAreCaseSensitive) {
  struct Case {
    const char* kv;
    std::optional<std::string> k, v;
    const char* message;
  };
  const Case cases[] = {
      {"F16", {}, {}, "unsupported KV combination K=F16, V=F16"},
      {"f16", std::string("q5"), {}, "unsupported KV combination K=q5, V=f16"},
      {"turbo4-1", {}, {}, "unsupported KV combination K=turbo4-1, V=turbo4-1"},
  };
  for (const auto& c : cases) {
    auto t = kv_type_pair(c.kv, c.k, c.v);
    ASSERT_FALSE(t) << c.kv;
    EXPECT_EQ(t.error().full(), c.message);
  }
  for (const char* name : {"f16", "q8", "q4", "q2", "turbo4", "turbo3", "turbo2"}) EXPECT_TRUE(is_kv_type_name(name));
  EXPECT_FALSE(is_kv_type_name("Q8"));
  EXPECT_FALSE(is_kv_type_name(""));
}

TEST(KvTypes, ApplyWritesTheEnvironment) {
  // Starting from stale values shows that applying a pair also clears the switches it does not
  // use. The destructors put back what was set before the test.
  testing_support::ScopedSwitch a("TORVEX_KV", "stale"), b("TORVEX_KV_K", nullptr), c("TORVEX_KV_V", nullptr),
      d("TORVEX_KV_Q8", "1");
  ASSERT_TRUE(apply_kv_types("turbo4-3", {}, {}));
  EXPECT_EQ(env("TORVEX_KV_K"), "turbo4");
  EXPECT_EQ(env("TORVEX_KV_V"), "turbo3");
  EXPECT_EQ(env("TORVEX_KV"), "<unset>");  // a value left by an earlier run goes
  EXPECT_EQ(env("TORVEX_KV_Q8"), "<unset>");

  // Differing sides go into the K and V switches, with TORVEX_KV left unset. A q8 key side also
  // turns on TORVEX_KV_Q8.
  ASSERT_TRUE(apply_kv_types("q8", {}, std::string("f16")));
  EXPECT_EQ(env("TORVEX_KV_K"), "q8");
  EXPECT_EQ(env("TORVEX_KV_V"), "f16");
  EXPECT_EQ(env("TORVEX_KV"), "<unset>");
  EXPECT_EQ(env("TORVEX_KV_Q8"), "1");

  // Equal sides go into TORVEX_KV alone, and the q8 flag from the call before must disappear.
  ASSERT_TRUE(apply_kv_types("q4", {}, {}));
  EXPECT_EQ(env("TORVEX_KV"), "q4");
  EXPECT_EQ(env("TORVEX_KV_Q8"), "<unset>");

  // A refused pair writes nothing.
  EXPECT_FALSE(apply_kv_types("F16", {}, {}));
  EXPECT_EQ(env("TORVEX_KV"), "q4");
}

// The result follows the order of the device list. Indexed items are sorted into it, so
// "1:300","0:200" for devices 0 and 1 gives 200, 300. Plain items are matched by position, so 512
// belongs to device 3 in the list {3, 1}. A single plain value is repeated for every device.
TEST(VramMargins, Accepted) {
  struct Case {
    std::vector<std::string> items;
    std::vector<std::uint64_t> devices;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {{"300"}, {0, 1}, {300, 300}},
      {{"+300"}, {0}, {300}},
      {{"1:300", "0:200"}, {0, 1}, {200, 300}},
      {{" 0 : 64 "}, {0}, {64}},
      {{"512", "256"}, {3, 1}, {512, 256}},
      {{"2:7"}, {2}, {7}},
  };
  for (const auto& c : cases) {
    auto m = parse_vram_margins(c.items, c.devices);
    ASSERT_TRUE(m) << c.items[0] << ": " << m.error().full();
    EXPECT_EQ(*m, c.want) << c.items[0];
  }
}

TEST(VramMargins, Refused) {
  struct Case {
    std::vector<std::string> items;
    std::vector<std::uint64_t> devices;
    const char* message;  // the outermost message
  };
  // Some inputs break two rules, and the expected message fixes which is reported: "0:1","0:2"
  // also lacks GPU 1, yet the duplicate is named. The 20-digit number is too large for 64 bits and
  // must be refused, not wrapped.
  const Case cases[] = {
      {{}, {0}, "--vram-margin needs at least one value"},
      {{"300", "200"}, {0}, "--vram-margin 300,200: 2 value(s) for 1 device(s) (give one value, or one per device in --device order)"},
      {{"1:300"}, {0, 1}, "--vram-margin: no value for GPU 0 (give every device one)"},
      {{"0:1", "0:2"}, {0, 1}, "--vram-margin: GPU 0 is given twice"},
      {{"5:1"}, {0, 1}, "--vram-margin: GPU 5 is not in --device"},
      {{"0:1", "300"}, {0, 1}, "--vram-margin 0:1,300: mixing `IDX:MB` and plain MB values"},
      {{"0:"}, {0}, "--vram-margin 0:: `` is not a value in MB"},
      {{"x:5"}, {0}, "--vram-margin x:5: `x` is not a GPU index"},
      {{"-5"}, {0}, "--vram-margin -5: `-5` is not a value in MB"},
      {{"99999999999999999999"}, {0}, "--vram-margin 99999999999999999999: `99999999999999999999` is not a value in MB"},
  };
  for (const auto& c : cases) {
    auto m = parse_vram_margins(c.items, c.devices);
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().message(), c.message);
  }
  // The number parser's reason travels as the cause.
  auto m = parse_vram_margins({"0:"}, {0});
  ASSERT_FALSE(m);
  // Two links: the message about the option and, beneath it, the reason the empty text is not a
  // number.
  EXPECT_EQ(m.error().chain().size(), 2u);
}

TEST(VramMargins, FamilyMarginsReachTheHybridLayerInBytes) {
  // The margins are global, so the test resets them here and again at its end to stay independent
  // of its neighbours.
  reset_hybrid_gpu_context();
  Engine e;
  e.vram_margin = {"300"};
  e.device = {0, 1};
  ASSERT_TRUE(apply_family_vram_margins(e));
  // One value covers both devices, and the shift by 20 turns MB into bytes: 300 becomes 314572800.
  EXPECT_EQ(vram_margin_list(), (std::vector<std::uint64_t>{300ull << 20, 300ull << 20}));
  e.vram_margin = {"0:1", "1:2048"};
  ASSERT_TRUE(apply_family_vram_margins(e));
  EXPECT_EQ(vram_margin_list(), (std::vector<std::uint64_t>{1ull << 20, 2048ull << 20}));
  // A refused list leaves the margins in force as they were.
  e.vram_margin = {"1:2"};
  // "1:2" gives GPU 0 no value, so the whole list is refused and not even GPU 1 changes.
  EXPECT_FALSE(apply_family_vram_margins(e));
  EXPECT_EQ(vram_margin_list(), (std::vector<std::uint64_t>{1ull << 20, 2048ull << 20}));
  reset_hybrid_gpu_context();
}

}  // namespace
}  // namespace torvex
