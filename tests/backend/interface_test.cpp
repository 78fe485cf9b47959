// The Backend interface: cache-type rules, range checks and the default
// bodies, checked through the host reference back end.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "backend/backend.hpp"
#include "base/half.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_backend.hpp"

namespace torvex {
namespace {

using fixture::HostBackend;
using fixture::ScopedEnv;

// Unsets the four cache variables for as long as the object lives, so a test starts from the
// defaults whatever the shell has exported.
struct KvEnv {
  ScopedEnv k{"TORVEX_KV_K", nullptr};
  ScopedEnv v{"TORVEX_KV_V", nullptr};
  ScopedEnv kv{"TORVEX_KV", nullptr};
  ScopedEnv q8{"TORVEX_KV_Q8", nullptr};
};

// "turboquant" is a second name for Turbo4. A name that is not recognised gives F16 and no error,
// so "Q8" and " q8" silently select the uncompressed cache.
TEST(KvMode, NamesAreExactAndCaseSensitive) {
  const std::pair<const char*, KvMode> cases[] = {
      {"q8", KvMode::Q8},         {"q4", KvMode::Q4},         {"q2", KvMode::Q2},     {"turbo4", KvMode::Turbo4},
      {"turboquant", KvMode::Turbo4}, {"turbo3", KvMode::Turbo3}, {"turbo2", KvMode::Turbo2}, {"Q8", KvMode::F16},
      {"", KvMode::F16},          {" q8", KvMode::F16},        {"f16", KvMode::F16}};
  for (auto [name, mode] : cases) EXPECT_EQ(parse_kv_mode(name), mode) << name;
}

// TORVEX_KV_K and TORVEX_KV_V each override their own side, and the other side still comes from
// the shared variable: k "q4" with kv "q8" gives Q4 and Q8. A shared value may name two modes,
// keys first, as in "turbo4-3" or "turbo4v2". TORVEX_KV_Q8 counts by presence, so an empty value
// already selects Q8 for a side that nothing else sets.
TEST(KvMode, EnvironmentRules) {
  struct Case {
    const char *k, *v, *kv, *q8;
    KvMode want_k, want_v;
  } cases[] = {
      {nullptr, nullptr, "turbo4-3", nullptr, KvMode::Turbo4, KvMode::Turbo3},
      {nullptr, nullptr, "turbo4v2", nullptr, KvMode::Turbo4, KvMode::Turbo2},
      {nullptr, nullptr, "turbo3-2", nullptr, KvMode::Turbo3, KvMode::Turbo2},
      {"q4", nullptr, "q8", nullptr, KvMode::Q4, KvMode::Q8},
      {nullptr, nullptr, nullptr, "", KvMode::Q8, KvMode::Q8},
      {nullptr, nullptr, nullptr, nullptr, KvMode::F16, KvMode::F16},
      {"\xff", nullptr, "q2", nullptr, KvMode::Q2, KvMode::Q2},  // not Unicode: counts as unset
      {nullptr, "q4", nullptr, "1", KvMode::Q8, KvMode::Q4},
  };
  for (const Case& c : cases) {
    // Declared before the case's own variables, so it is destroyed after them and the surrounding
    // values come back last.
    KvEnv clean;
    ScopedEnv k("TORVEX_KV_K", c.k), v("TORVEX_KV_V", c.v), kv("TORVEX_KV", c.kv), q8("TORVEX_KV_Q8", c.q8);
    EXPECT_EQ(kv_mode_k(), c.want_k) << (c.kv ? c.kv : "-");
    EXPECT_EQ(kv_mode_v(), c.want_v) << (c.kv ? c.kv : "-");
  }
}

// An F16 row takes one word for each element, so a word is 16 bits. The 100 codes of a Q8 row
// would fill 50 words, yet the row has 53: a row is longer than its codes alone. The three turbo
// modes share Q4's row size.
TEST(KvMode, RowWords) {
  EXPECT_EQ(kv_mode_words(KvMode::Q8, 100), 53u);
  EXPECT_EQ(kv_mode_words(KvMode::Q4, 100), 28u);
  for (KvMode m : {KvMode::Turbo4, KvMode::Turbo3, KvMode::Turbo2}) EXPECT_EQ(kv_mode_words(m, 100), 28u);
  EXPECT_EQ(kv_mode_words(KvMode::Q2, 100), 18u);
  EXPECT_EQ(kv_mode_words(KvMode::F16, 100), 100u);
  KvEnv clean;
  ScopedEnv k("TORVEX_KV_K", "q8"), v("TORVEX_KV_V", "q4");
  HostBackend b;
  EXPECT_EQ(b.kv_row_words(64), (std::pair<std::uint64_t, std::uint64_t>{52, 34}));
}

// Adding context puts text in front of the message but keeps the error's kind, so a caller can
// test for a lost device with has_kind however many layers have wrapped the error.
TEST(GpuLost, IsRecognisableInAChain) {
  Error e = gpu_lost_error().context("launch rms_norm");
  EXPECT_EQ(fmt::format("{:#}", e), "launch rms_norm: GPU device lost");
  EXPECT_TRUE(e.has_kind(ErrorKind::GpuLost));
}

// A zero-byte request still gives a buffer with an address of its own, and its single byte is
// readable and zero.
TEST(Memory, AllocOfZeroBytesIsOneZeroByte) {
  HostBackend b;
  GpuBuffer buf = b.alloc(0).value();
  EXPECT_EQ(buf.len, 1u);
  EXPECT_EQ(HostBackend::bytes(buf)[0], 0);
}

TEST(Memory, RangeChecksComeFirst) {
  HostBackend b;
  GpuBuffer buf = b.alloc(16).value();
  std::uint8_t host[16] = {};
  // 8 + 10 = 18 is past the 16 bytes of the buffer; the same upload at offset 6 ends exactly at 16
  // and is accepted.
  auto r = b.upload(host, 10, buf, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "htod: 10 bytes at 8 into 16");
  EXPECT_TRUE(b.upload(host, 10, buf, 6));
  // The offset is checked even when no bytes move: 17 is outside the buffer, while 16, its end, is
  // still valid for an empty download.
  auto d = b.download(buf, 17, host, 0);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "dtoh: 0 bytes at 17 from 16");
  EXPECT_TRUE(b.download(buf, 16, host, 0));
  GpuBuffer small = b.alloc(4).value();
  // The source has room for 8 bytes but the destination holds 4, so both ends of a copy are
  // checked.
  auto c = b.copy(buf, 0, small, 0, 8);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dtod: 8 bytes out of range");
  // Just the two accepted calls are listed: a refused call never gets as far as the operation
  // itself.
  EXPECT_EQ(b.ran, (std::vector<std::string>{"upload", "download"}));
}

// The last argument is the number of inputs. With none there is nothing to compute and the default
// succeeds, so callers need no special case for an empty batch; with one it refuses.
TEST(Defaults, GemvRowsNRefusesOnlyWithInputs) {
  HostBackend b;
  DeviceMatrix m;
  EXPECT_TRUE(b.gemv_rows_n(m, 0, 0, 0, 0, 0, 0, 0));
  auto r = b.gemv_rows_n(m, 0, 0, 0, 0, 0, 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gemv_rows unsupported on this backend");
  EXPECT_EQ(b.gemv_rows(m, 0, 0, 0, 0).error().message(), "gemv_rows unsupported on this backend");
}

TEST(Defaults, UploadMatrixWidensF16) {
  HostBackend b;
  std::vector<std::uint16_t> halves = {f32_to_f16(1.0f), f32_to_f16(-2.0f), f32_to_f16(0.5f),
                                       f32_to_f16(3.0f), f32_to_f16(4.0f),  f32_to_f16(-1.5f)};
  TensorView v;
  v.data = reinterpret_cast<const std::uint8_t*>(halves.data());
  // Six halves of 2 bytes. Widened to floats they need 24 bytes, which is the buffer length
  // expected below.
  v.len = 12;
  v.ne0 = 3;
  v.ne1 = 2;
  v.scale = 0.25f;
  v.quant = QuantType::F16;
  DeviceMatrix wide = b.upload_matrix(v).value();
  EXPECT_EQ(wide.type, QuantType::F32);
  EXPECT_EQ(wide.buffer.len, 24u);
  EXPECT_EQ(wide.rows, 2u);
  EXPECT_EQ(wide.cols, 3u);
  EXPECT_EQ(wide.scale, 0.25f);
  // The matrix data starts at the beginning of its own buffer, with no offset.
  EXPECT_EQ(wide.data, wide.buffer.addr);
  float f[6];
  std::memcpy(f, HostBackend::bytes(wide.buffer).data(), 24);
  EXPECT_EQ(f[1], -2.0f);
  EXPECT_EQ(f[5], -1.5f);
  // The raw upload keeps the type and the 12 bytes as they are, for callers that need the
  // half-precision storage itself.
  DeviceMatrix raw = b.upload_matrix_raw(v).value();
  EXPECT_EQ(raw.type, QuantType::F16);
  EXPECT_EQ(raw.buffer.len, 12u);
  // A short tensor: the halves it holds are converted, the rest stay zero.
  v.len = 6;
  DeviceMatrix part = b.upload_matrix(v).value();
  std::memcpy(f, HostBackend::bytes(part.buffer).data(), 24);
  EXPECT_EQ(f[2], 0.5f);
  EXPECT_EQ(f[3], 0.0f);
}

// Records the rope_range calls the defaults make.
struct RopeSpy : HostBackend {
  struct Call {
    DevAddr step;
    std::uint64_t lo, hi;
  };
  std::vector<Call> calls;
  // Succeeds without touching memory, which is why the tests below can pass 0 for the addresses.
  Result<void> rope_range(DevAddr, std::int32_t, std::uint64_t, std::uint64_t, std::uint64_t, DevAddr step, float,
                          std::uint64_t lo, std::uint64_t hi) override {
    calls.push_back({step, lo, hi});
    return {};
  }
};

// The sections are laid end to end over n_rot / 2 pairs, each with its own step, and cut off at
// that limit. For {16, 24, 24} and 64 the limit is 32: the second section would end at 40 and
// stops at 32, and the third has no pairs left and makes no call. Pairs beyond the last section
// use the fourth step, as 24 to 32 does for {8, 8, 8}. An empty section is skipped.
TEST(Defaults, RopeSections) {
  struct Case {
    std::array<std::uint64_t, 3> sections;
    std::uint64_t n_rot;
    std::vector<std::array<std::uint64_t, 3>> want;  // step index, lo, hi
  } cases[] = {
      {{16, 24, 24}, 64, {{0, 0, 16}, {1, 16, 32}}},
      {{8, 8, 8}, 64, {{0, 0, 8}, {1, 8, 16}, {2, 16, 24}, {3, 24, 32}}},
      {{2, 3, 0}, 16, {{0, 0, 2}, {1, 2, 5}, {3, 5, 8}}},
  };
  // Four distinct values, so a recorded call shows which step it was given.
  const std::array<DevAddr, 4> steps = {100, 200, 300, 400};
  for (const Case& c : cases) {
    RopeSpy b;
    ASSERT_TRUE(b.rope_sections(0, 0, 1, 1, c.n_rot, steps, 10000.0f, c.sections));
    ASSERT_EQ(b.calls.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(b.calls[i].step, steps[c.want[i][0]]);
      EXPECT_EQ(b.calls[i].lo, c.want[i][1]);
      EXPECT_EQ(b.calls[i].hi, c.want[i][2]);
    }
  }
  RopeSpy b;
  // An odd count rounds down: 63 / 2 = 31 pairs, covered by one call.
  ASSERT_TRUE(b.rope(0, 0, 1, 1, 63, 7, 1.0f));
  ASSERT_EQ(b.calls.size(), 1u);
  EXPECT_EQ(b.calls[0].hi, 31u);
}

// Each target operation is set to fail with a text of its own, so the text that comes back proves
// which operation a default body reached and that it passes the error on unchanged. Two forwarders
// may share a target, as ink_clip and ink_clip2 do.
TEST(Defaults, ForwardersReachTheirTargets) {
  HostBackend b;
  b.fail_ops.emplace("ink_mix_batch", Error("mix"));
  b.fail_ops.emplace("ink_ctrl_batch", Error("ctrl"));
  b.fail_ops.emplace("ink_clip_n", Error("clip"));
  b.fail_ops.emplace("ink_clip_pos", Error("clip pos"));
  b.fail_ops.emplace("ink_ffn_sum_batch", Error("sum"));
  b.fail_ops.emplace("deltanet_seq", Error("delta"));
  b.fail_ops.emplace("attn_prefill_ex", Error("prefill"));
  b.fail_ops.emplace("attn_decode_ex", Error("decode"));
  b.fail_ops.emplace("moe_gemv", Error("gemv"));
  EXPECT_EQ(b.ink_mix(0, 0, 0, 0, 1, 0, 1).error().message(), "mix");
  EXPECT_EQ(b.ink_ctrl(0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1).error().message(), "ctrl");
  EXPECT_EQ(b.ink_clip(0, 0, 32, 1, 1, 1, 1, 0).error().message(), "clip");
  EXPECT_EQ(b.ink_clip2(0, 0, 32, 1, 1, 1, 1, 0).error().message(), "clip");
  EXPECT_EQ(b.ink_clip_pos2(0, 0, 32, 1, 1, 1, 1, 1, 0, 1, 0, 0, 1).error().message(), "clip pos");
  EXPECT_EQ(b.ink_ffn_sum(0, 0, 0, 1, 1, 0).error().message(), "sum");
  EXPECT_EQ(b.deltanet(0, 0, 0, 0, 0, 0, 0, 1, 1, false, 32, 32, 1, 1, 1, 0, 0).error().message(), "delta");
  EXPECT_EQ(b.attn_prefill(0, 0, 0, 0, 0, 0, 1, 1, 1, 64, 1, 0, 0).error().message(), "prefill");
  EXPECT_EQ(b.attn_decode(0, 0, 0, 0, 0, 0, 0, 1, 1, 64, 1, 1).error().message(), "decode");
  EXPECT_EQ(b.moe_down_combine(QuantType::Q8_0, 32, 32, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1).error().message(),
            "gemv");
  // Empty lists make no calls.
  EXPECT_TRUE(b.deltanet_seq_multi(0, 0, {}, 0, 0, 0, 1, 1, false, 32, 32, 1, 1));
  EXPECT_TRUE(b.rms_norm_rows(0, 0, 0, 4, 1, 0, 1e-6f));
}

// The reference runs the side stream in order with the main one, shows its
// copies and events among the operations, and refuses a wait on an event
// the other stream did not record.
TEST(HostReference, SideStreamEventsAreCheckedAndShown) {
  // Each stream records an event that the other one waits for, which puts the side upload between
  // the two waits. A wait on the stream's own event, or on 0, is refused.
  HostBackend b;
  auto buf = b.alloc(8);
  ASSERT_TRUE(buf.has_value());
  const GpuEvent queued = b.record_main().value();
  ASSERT_TRUE(b.wait_side(queued));
  const std::uint32_t word = 0x01020304u;
  // Writes the second half of the 8-byte buffer, so the download below has to honour the same
  // offset.
  ASSERT_TRUE(b.upload_side(&word, 4, *buf, 4));
  const GpuEvent copied = b.record_side().value();
  EXPECT_NE(copied, queued);
  ASSERT_TRUE(b.wait_main(copied));
  EXPECT_FALSE(b.wait_main(queued)) << "a main-stream event";
  EXPECT_FALSE(b.wait_side(copied)) << "a side-stream event";
  EXPECT_FALSE(b.wait_side(0));
  std::uint32_t back = 0;
  ASSERT_TRUE(b.download(*buf, 4, &back, 4));
  EXPECT_EQ(back, word);
  // The three refused waits leave no entry here, so the list shows just the operations that took
  // effect, in call order.
  EXPECT_EQ(b.ran, (std::vector<std::string>{"record_main", "wait_side", "upload_side", "record_side", "wait_main",
                                             "download"}));
}

TEST(Defaults, ConstantAnswers) {
  HostBackend b;
  // The reference models the side stream's events; the defaults answer
  // without a side stream.
  EXPECT_EQ(b.Backend::record_side().value(), 0u);
  // The qualified call bypasses the override in the reference and runs the base class body.
  EXPECT_EQ(b.Backend::record_main().value(), 0u);
  // The default has nothing to wait for and accepts an event number that was never recorded, where
  // the reference would refuse it.
  EXPECT_TRUE(b.Backend::wait_main(5));
  EXPECT_TRUE(b.Backend::wait_side(5));
  EXPECT_TRUE(b.flush());
  // The call succeeds and its value is false: the back end declines the offer without an error.
  // Callers have to look at both the result and the value.
  EXPECT_FALSE(b.register_host(nullptr, 16).value());
  EXPECT_FALSE(b.host_attention(0, 0, 0, 0, 0, 0, 1, 1, 64, 1, 1).value());
  std::uint8_t codes[] = {12};
  EXPECT_TRUE(b.check_shared_memory(codes, true));
}

}  // namespace
}  // namespace torvex
