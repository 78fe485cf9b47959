// The Runner over the CPU model, the kinds' refusals, the slot exchange with
// an engine thread, and the warm-up.
#include "model/runner.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "gguf/model_file.hpp"
#include "model/cpu_prompts.hpp"
#include "model/layers.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using fixture::TinyModelOptions;

struct Tiny {
  fixture::ScopedEnv preload{"TORVEX_PRELOAD", "0"};
  fixture::TempDir dir;
  GgufFile file;
  std::shared_ptr<const Model> model;
  std::optional<ModelTokenizer> tokenizer;

  explicit Tiny(TinyModelOptions o = {}) {
    file = open_model_gguf(fixture::write_tiny_model(dir, o)).value();
    model = std::make_shared<const Model>(load_model(file, false).value());
    tokenizer.emplace(load_tokenizer(file).value());
  }
};

const std::vector<std::uint32_t> kPrompt = {5, 80, 17, 200, 42, 9, 33};

TEST(Runner, CpuPrefillAndStepsMatchTheModel) {
  Tiny t;
  Runner r = cpu_runner(t.model);
  EXPECT_EQ(runner_kind(r), "cpu");
  std::vector<float> logits = prefill_tokens(r, kPrompt).value();

  SequenceState s = alloc_layer_caches(*t.model);
  std::vector<float> direct = forward_batch(*t.model, s, kPrompt, nullptr).value();
  EXPECT_EQ(logits, direct);
  ASSERT_EQ(logits.size(), t.model->config.n_vocab);

  for (std::uint32_t token : {3u, 77u, 150u}) {
    logits = step(r, token).value();
    auto o = forward_step(*t.model, s, embed_token(*t.model, token).value(), s.next_pos, token).value();
    EXPECT_EQ(logits, o.logits) << token;
  }
  const auto& cpu = std::get<CpuRun>(r.engine);
  EXPECT_EQ(cpu.state.n_past, kPrompt.size() + 3);

  // prefill_tokens continues the sequence; reset_state starts a fresh one.
  ASSERT_TRUE(reset_state(r));
  EXPECT_EQ(std::get<CpuRun>(r.engine).state.n_past, 0u);
  EXPECT_EQ(prefill_tokens(r, kPrompt).value(), direct);

  const RunnerStatus st = runner_status(r);
  EXPECT_FALSE(st.vram || st.expert_counters || st.draft_counters);
  EXPECT_TRUE(device_timings(r).empty());
  EXPECT_TRUE(print_run_stats(r));
}

// A runner that keeps no prompts still goes on from the sequence its state
// holds: the same prompt again reads only its last id (rows rewound; the
// recurrent state cannot be), a prompt that extends the prompt and its reply
// reads only what follows the reply; the logits are a fresh read's.
TEST(Runner, CpuChatPrefillGoesOnFromTheLiveSequence) {
  for (const bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid" : "dense");
    TinyModelOptions o;
    o.arch = hybrid ? "qwen35" : "qwen3";
    o.hybrid = hybrid;
    o.n_layer = hybrid ? 4 : 2;
    Tiny t(o);
    Runner r = cpu_runner(t.model);
    const ChatPrefill a = prefill_chat(r, *t.tokenizer, "hello there, friend", "hello", "").value();
    EXPECT_EQ(a.ids, t.tokenizer->encode("hello there, friend").value());
    EXPECT_EQ(a.reused, 0u);
    ASSERT_TRUE(step(r, 7));
    const ChatPrefill b = prefill_chat(r, *t.tokenizer, "hello there, friend", "hello", "").value();
    EXPECT_EQ(a.logits, b.logits);
    EXPECT_EQ(b.reused, hybrid ? 0u : a.ids.size() - 1);
    EXPECT_EQ(std::get<CpuRun>(r.engine).state.n_past, a.ids.size());

    const std::vector<std::uint32_t> reply = {7, 9};
    for (std::uint32_t token : reply) ASSERT_TRUE(step(r, token));
    std::vector<std::uint32_t> next = a.ids;
    next.insert(next.end(), reply.begin(), reply.end());
    const std::vector<std::uint32_t> more = t.tokenizer->encode(" more").value();
    next.insert(next.end(), more.begin(), more.end());
    const ChatPrefill c = prefill_chat(r, next, {}, {}).value();
    EXPECT_EQ(c.reused, a.ids.size() + reply.size());
    Runner f = cpu_runner(t.model);
    EXPECT_EQ(c.logits, prefill_chat(f, next, {}, {}).value().logits);
    EXPECT_TRUE(std::get<CpuRun>(r.engine).cache.entries.empty());

    // A plain prompt or a reset leaves no sequence to go on from.
    ASSERT_TRUE(reset_state(r));
    ASSERT_TRUE(prefill_tokens(r, a.ids));
    EXPECT_EQ(prefill_chat(r, *t.tokenizer, "hello there, friend", "", "").value().reused, 0u);
  }
}

// A reply that comes back rewritten (here: its last id changed) gives the
// prompt and the reply up to the first difference: rows are rewound there,
// recurrent state starts from the point the step before it left; the same
// reply gives prompt and reply.
TEST(Runner, CpuChatPrefillOfARewrittenReply) {
  for (const bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid" : "dense");
    TinyModelOptions o;
    o.arch = hybrid ? "qwen35" : "qwen3";
    o.hybrid = hybrid;
    o.n_layer = hybrid ? 4 : 2;
    Tiny t(o);
    Runner r = cpu_runner(t.model);
    CpuRun& cpu = std::get<CpuRun>(r.engine);
    cpu.cache.budget = std::uint64_t{1} << 30;
    const std::vector<std::uint32_t> prompt = t.tokenizer->encode("hello there").value();
    const std::vector<std::uint32_t> tail = t.tokenizer->encode(" and then?").value();
    const auto turn = [&](std::vector<std::uint32_t> reply) {
      std::vector<std::uint32_t> ids = prompt;
      ids.insert(ids.end(), reply.begin(), reply.end());
      ids.insert(ids.end(), tail.begin(), tail.end());
      return ids;
    };
    ASSERT_TRUE(prefill_chat(r, prompt, {}, {}));
    for (std::uint32_t token : {3u, 77u, 12u}) ASSERT_TRUE(step(r, token));
    cpu.owner_tag = 5;  // another owner's request replaces the state
    ASSERT_TRUE(prefill_chat(r, tail, {}, {}));
    cpu.owner_tag = 0;

    const std::vector<std::uint32_t> rewritten = turn({3, 77, 13});
    const ChatPrefill p = prefill_chat(r, rewritten, {}, {}).value();
    EXPECT_EQ(p.reused, prompt.size() + 2);
    Runner f = cpu_runner(t.model);
    EXPECT_EQ(p.logits, prefill_chat(f, rewritten, {}, {}).value().logits);
    EXPECT_EQ(prefill_chat(r, turn({3, 77, 12}), {}, {}).value().reused, prompt.size() + 3);
  }
}

// A long reply on a hybrid model leaves points every 64 steps, then (with
// eight held) every 128, and the states before its last four steps: a later
// prompt that leaves the reply anywhere starts from the last point it
// passes, with a fresh read's logits; a runner that keeps nothing leaves none.
// Both step roads: the step region's and the layer-by-layer one (taken with
// the Hadamard rotation).
TEST(Runner, CpuRepliesLeavePointsToStartFrom) {
  for (const bool hadamard : {false, true}) {
    SCOPED_TRACE(hadamard ? "layer by layer" : "step region");
    TinyModelOptions o;
    o.arch = "qwen35";
    o.hybrid = true;
    o.n_layer = 4;
    o.hadamard = hadamard;
    Tiny t(o);
    EXPECT_EQ(step_region_fits(*t.model, alloc_layer_caches(*t.model)), !hadamard);
    const std::vector<std::uint32_t> prompt = t.tokenizer->encode("hello there").value();
    const std::size_t P = prompt.size();
    std::vector<std::uint32_t> reply;
    for (std::uint32_t i = 0; i < 600; ++i) reply.push_back(3 + (i * 37) % 200);
    const auto replied = [&](Runner& r) {
      ASSERT_TRUE(prefill_chat(r, prompt, {}, {}));
      for (std::uint32_t token : reply) ASSERT_TRUE(step(r, token));
    };
    Runner r = cpu_runner(t.model);
    CpuRun& cpu = std::get<CpuRun>(r.engine);
    cpu.cache.budget = std::uint64_t{1} << 30;
    replied(r);
    std::vector<std::uint64_t> points, recent;
    for (const RecurrentPoint& p : cpu.slot.points) points.push_back(p.n - P);
    for (const RecurrentPoint& p : cpu.slot.recent) recent.push_back(p.n - P);
    EXPECT_EQ(points, (std::vector<std::uint64_t>{128, 256, 384, 512}));
    EXPECT_EQ(recent, (std::vector<std::uint64_t>{599, 598, 597, 596}));

    struct Case {
      std::size_t parted;  // reply ids kept before the next prompt differs
      std::uint64_t reused;
    };
    for (const Case& c : {Case{598, 598}, Case{597, 597}, Case{595, 512}, Case{300, 256}, Case{100, 0}}) {
      SCOPED_TRACE(c.parted);
      if (cpu.slot.tokens.size() != P + reply.size()) {
        ASSERT_TRUE(reset_state(r));
        cpu.cache.entries.clear();
        replied(r);
      }
      std::vector<std::uint32_t> next = prompt;
      next.insert(next.end(), reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(c.parted));
      next.push_back(250);
      next.push_back(251);
      const ChatPrefill p = prefill_chat(r, next, {}, {}).value();
      EXPECT_EQ(p.reused, c.reused == 0 ? P : P + c.reused);
      Runner f = cpu_runner(t.model);
      EXPECT_EQ(p.logits, prefill_chat(f, next, {}, {}).value().logits);
    }

    // A budget the sequence does not fit with every point keeps it with
    // those nearest its end that fit.
    Runner tight = cpu_runner(t.model);
    CpuRun& small = std::get<CpuRun>(tight.engine);
    small.cache.budget = std::uint64_t{1} << 30;
    replied(tight);
    cpu_keep_sequence(small);
    const auto whole = std::find_if(small.cache.entries.begin(), small.cache.entries.end(),
                                    [&](const CpuCachedPrompt& e) { return e.tokens.size() == P + reply.size(); });
    ASSERT_NE(whole, small.cache.entries.end());
    ASSERT_EQ(whole->points.size(), 8u);
    const auto point_bytes = [](const RecurrentPoint& p) {
      std::uint64_t n = p.ple_conv_state.size();
      for (const DeltaCache& d : p.layers) n += d.conv.size() + d.state.size();
      return n * sizeof(float);
    };
    // Room for all of it but the reply's four lasting points.
    std::uint64_t budget = whole->bytes;
    for (const RecurrentPoint& p : whole->points)
      if (p.n - P <= 512) budget -= point_bytes(p);
    ASSERT_TRUE(reset_state(tight));
    small.cache.entries.clear();
    small.cache.budget = budget;
    replied(tight);
    cpu_keep_sequence(small);
    ASSERT_FALSE(small.cache.entries.empty());
    const CpuCachedPrompt& kept = small.cache.entries.front();
    EXPECT_EQ(kept.tokens.size(), P + reply.size());
    EXPECT_LE(kept.bytes, budget);
    std::vector<std::uint64_t> left;
    for (const RecurrentPoint& p : kept.points) left.push_back(p.n - P);
    EXPECT_EQ(left, (std::vector<std::uint64_t>{599, 598, 597, 596}));

    Runner none = cpu_runner(t.model);
    replied(none);
    EXPECT_TRUE(std::get<CpuRun>(none.engine).slot.points.empty());
    EXPECT_TRUE(std::get<CpuRun>(none.engine).slot.recent.empty());
  }
}

TEST(Runner, CpuReusableTokens) {
  struct Case {
    std::vector<std::uint32_t> kept, ids;
    bool rewindable;
    std::uint64_t reused;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3, 4, 5}, true, 3},   // an extension
      {{1, 2, 3}, {1, 2, 3, 4, 5}, false, 3},
      {{1, 2, 3}, {1, 2, 9, 4}, true, 2},      // rows rewound to where they part
      {{1, 2, 3}, {1, 2, 9, 4}, false, 0},     // recurrent state holds only the end
      {{1, 2, 3}, {1, 2, 3}, true, 2},         // the same prompt: one id is read again
      {{1, 2, 3}, {1, 2, 3}, false, 0},
      {{1, 2, 3, 4}, {1, 2}, true, 1},
      {{1, 2, 3}, {7, 2, 3, 4}, true, 0},
      {{1, 2, 3}, {}, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cpu_reusable_tokens(c.kept, c.ids, c.rewindable), c.reused)
        << c.kept.size() << " kept, " << c.ids.size() << " ids, rewindable " << c.rewindable;
  }
}

// A chat prompt that extends a kept one of the same owner reads only the new
// ids, with the logits of a whole read, on a dense and on a hybrid model;
// another owner's, or a runner that keeps nothing, reads everything.
TEST(Runner, CpuChatPrefillReusesTheOwnersKeptPrompt) {
  struct Case {
    const char* arch;
    bool hybrid;
    std::uint32_t layers;
  };
  for (const Case& m : {Case{"qwen3", false, 2}, Case{"qwen35", true, 4}}) {
    SCOPED_TRACE(m.arch);
    TinyModelOptions o;
    o.arch = m.arch;
    o.hybrid = m.hybrid;
    o.n_layer = m.layers;
    Tiny t(o);
    const std::string first = "hello there";
    const std::string second = "hello there, my friend";
    const std::string parted = "hello where";
    const auto ids = [&](const std::string& text) { return t.tokenizer->encode(text).value(); };
    const auto fresh = [&](const std::string& text) {
      Runner f = cpu_runner(t.model);
      return prefill_chat(f, *t.tokenizer, text, "", "").value().logits;
    };
    const std::vector<std::uint32_t> head = ids(first);
    const std::vector<std::uint32_t> whole = ids(second);
    ASSERT_TRUE(std::equal(head.begin(), head.end(), whole.begin()));

    Runner r = cpu_runner(t.model);
    CpuRun& cpu = std::get<CpuRun>(r.engine);
    cpu.cache.budget = std::uint64_t{1} << 30;
    cpu.owner_tag = 1;
    EXPECT_EQ(prefill_chat(r, *t.tokenizer, first, "", "").value().reused, 0u);
    for (std::uint32_t token : {3u, 77u}) ASSERT_TRUE(step(r, token));  // the reply moves the state on
    const ChatPrefill extended = prefill_chat(r, *t.tokenizer, second, "", "").value();
    EXPECT_EQ(extended.reused, head.size());
    EXPECT_EQ(extended.logits, fresh(second));
    EXPECT_EQ(cpu.state.n_past, whole.size());
    // The longer prompt replaced the one it extends; the first prompt with
    // its reply stays for a request that sends that reply back.
    ASSERT_EQ(cpu.cache.entries.size(), 2u);
    EXPECT_EQ(cpu.cache.entries[0].tokens, whole);
    std::vector<std::uint32_t> replied = head;
    replied.insert(replied.end(), {3u, 77u});
    EXPECT_EQ(cpu.cache.entries[1].tokens, replied);

    // A prompt that parts from the kept one: rows are rewound, recurrent state is not.
    const std::vector<std::uint32_t> p = ids(parted);
    const std::size_t common = std::mismatch(p.begin(), p.end(), whole.begin()).first - p.begin();
    ASSERT_GT(common, 0u);
    const ChatPrefill other = prefill_chat(r, *t.tokenizer, parted, "", "").value();
    EXPECT_EQ(other.reused, m.hybrid ? 0u : common);
    EXPECT_EQ(other.logits, fresh(parted));

    cpu.owner_tag = 2;
    EXPECT_EQ(prefill_chat(r, *t.tokenizer, second, "", "").value().reused, 0u);
    cpu.owner_tag = 1;
    EXPECT_EQ(prefill_chat(r, *t.tokenizer, second + "!", "", "").value().reused, whole.size());

    // A conversation that keeps only the system part starts after it; the
    // system part's own state was kept when it was first read.
    cpu.cache.entries.clear();
    const std::string system = "You are terse.\n";
    const std::vector<std::uint32_t> sys = ids(system);
    const std::vector<std::uint32_t> asked = ids(system + "What is it?");
    ASSERT_TRUE(std::equal(sys.begin(), sys.end(), asked.begin()));
    EXPECT_EQ(prefill_chat(r, *t.tokenizer, system + "What is it?", "", system).value().reused, 0u);
    const ChatPrefill compacted = prefill_chat(r, *t.tokenizer, system + "Tell me.", "", system).value();
    EXPECT_EQ(compacted.reused, sys.size());
    EXPECT_EQ(compacted.logits, fresh(system + "Tell me."));

    // A budget smaller than one prompt's state keeps nothing: once another
    // owner's prompt replaced the state, the first owner reads everything.
    cpu.cache.entries.clear();
    cpu.cache.budget = 64;
    ASSERT_TRUE(prefill_chat(r, *t.tokenizer, first, "", ""));
    EXPECT_TRUE(cpu.cache.entries.empty());
    cpu.owner_tag = 2;
    ASSERT_TRUE(prefill_chat(r, *t.tokenizer, parted, "", ""));
    cpu.owner_tag = 1;
    EXPECT_EQ(prefill_chat(r, *t.tokenizer, second, "", "").value().reused, 0u);
  }
}

// The CPU run's stop check reaches the chunked prefill of a chat turn; a
// later turn without it runs whole from a fresh state.
TEST(Runner, CpuChatPrefillAsksTheStopCheck) {
  fixture::ScopedEnv chunk("TORVEX_CPU_PREFILL_CHUNK", "2");
  Tiny t;
  Runner r = cpu_runner(t.model);
  int asks = 0;
  std::get<CpuRun>(r.engine).stop = [&] { return ++asks > 1; };
  auto cut = prefill_chat(r, *t.tokenizer, "hello there, friend", "", "");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), kPrefillCancelled);
  EXPECT_EQ(asks, 2);
  EXPECT_EQ(std::get<CpuRun>(r.engine).state.n_past, 2u);
  std::get<CpuRun>(r.engine).stop = nullptr;
  const ChatPrefill whole = prefill_chat(r, *t.tokenizer, "hello there, friend", "", "").value();
  EXPECT_EQ(std::get<CpuRun>(r.engine).state.n_past, whole.ids.size());
}

// A GPU chain stand-in that records what the Runner passes it.
struct RecordingGpu : GpuEngine {
  std::uint64_t sys = 99, keep = 99;
  int resets = 0;
  std::string backend_name() const override { return "vulkan"; }
  Result<std::vector<float>> prefill_and_report(std::span<const std::uint32_t>) override {
    return std::vector<float>{1};
  }
  Result<std::pair<std::vector<float>, std::uint64_t>> prefill_cached(std::span<const std::uint32_t>,
                                                                      std::uint64_t s, std::uint64_t k) override {
    sys = s;
    keep = k;
    return std::pair{std::vector<float>{2}, k};
  }
  Result<std::vector<float>> step_logits(std::uint32_t) override { return std::vector<float>{3}; }
  Result<void> reset_sequence() override {
    ++resets;
    return {};
  }
  RunnerStatus status() override { return RunnerStatus{std::pair{1u, 2u}, std::nullopt, std::nullopt}; }
  std::vector<std::pair<double, double>> device_timings() override { return {{0.5, 0.25}}; }
  GpuRunStats stats;
  Result<void> saved;
  GpuRunStats run_stats() override { return stats; }
  Result<void> save_expert_profiles() override { return saved; }
  Result<std::pair<std::vector<float>, std::uint64_t>> prefill_with_images(
      const VisionPrompt&, std::span<const std::vector<std::vector<float>>>, std::uint64_t) override {
    return fail("this test engine takes no images");
  }
  Result<std::unique_ptr<SequenceEngine>> sequences() override { return fail("this test engine has no slots"); }
};

TEST(Runner, ChatPrefixLengths) {
  Tiny t;
  const auto& tok = *t.tokenizer;
  const std::string system = "You are terse.";
  const std::string earlier = system + " Hi!";
  const std::string full = earlier + " How are you?";
  const std::uint64_t n_sys = tok.encode(system).value().size();
  const std::uint64_t n_earlier = tok.encode(earlier).value().size();
  struct Case {
    const char* what;
    std::string earlier, system;
    std::uint64_t keep, sys;
  };
  const Case cases[] = {
      {"both prefixes", earlier, system, n_earlier, n_sys},
      {"no system text", earlier, "", n_earlier, 0},
      {"earlier not a prefix", "Something else entirely.", system, 0, 0},  // system longer than keep
      {"system not a prefix", earlier, "Other.", n_earlier, 0},
      {"nothing earlier", "", system, 0, 0},
  };
  for (const Case& c : cases) {
    auto gpu = std::make_unique<RecordingGpu>();
    RecordingGpu* seen = gpu.get();
    Runner r = gpu_runner(std::move(gpu));
    const ChatPrefill p = prefill_chat(r, tok, full, c.earlier, c.system).value();
    EXPECT_EQ(seen->keep, c.keep) << c.what;
    EXPECT_EQ(seen->sys, c.sys) << c.what;
    EXPECT_EQ(p.reused, c.keep) << c.what;
    EXPECT_EQ(p.logits, std::vector<float>{2});
  }
  Runner r = gpu_runner(std::make_unique<RecordingGpu>());
  EXPECT_EQ(runner_kind(r), "vulkan");
  EXPECT_EQ(runner_status(r).vram, (std::pair<std::uint64_t, std::uint64_t>{1, 2}));
  EXPECT_EQ(device_timings(r).size(), 1u);
  EXPECT_EQ(step(r, 1).value(), std::vector<float>{3});
  ASSERT_TRUE(reset_state(r));
}

TEST(Runner, RunStatsLines) {
  GpuRunStats quiet;
  EXPECT_EQ(run_stats_lines(quiet),
            (std::vector<std::string>{"expert hit rate 0.0% (0 misses), cache swaps 0",
                                      "worker busy 0.0 \u00b5s/token, worker stalls 0",
                                      "mailbox traffic: 0 GPU writes, 0 host routing reads (no expert cache)"}));
  GpuRunStats busy;
  busy.drafted = 8;
  busy.accepted = 6;
  busy.expert_hits = 3;
  busy.expert_misses = 1;
  busy.cache_swaps = 2;
  busy.has_expert_cache = true;
  busy.fast_path_on = true;
  busy.expert_slots = 10;
  busy.experts_total = 16;
  busy.worker_busy_seconds = 0.5;
  busy.worker_tokens = 1000;
  busy.worker_stalls = 4;
  busy.mailbox_gpu_writes = 7;
  busy.mailbox_host_reads = 9;
  const auto lines = run_stats_lines(busy);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "MTP drafts accepted 6/8 (75.0%)");
  EXPECT_EQ(lines[1], "expert hit rate 75.0% (1 misses), cache swaps 2");
  EXPECT_EQ(lines[2], "worker busy 500.0 \u00b5s/token, worker stalls 4");
  EXPECT_EQ(lines[3], "mailbox traffic: 7 GPU writes, 9 host routing reads (fast path on, 10/16 experts resident)");
  busy.fast_path_on = false;
  EXPECT_EQ(run_stats_lines(busy)[3],
            "mailbox traffic: 7 GPU writes, 9 host routing reads (fast path off, 10/16 experts resident)");

  struct Mode {
    bool dflash, external, ngram;
    const char* name;
  };
  const Mode modes[] = {
      {true, false, true, "FlashCascade (DFlash + suffix/ngram)"},
      {true, true, false, "DFlash"},
      {false, true, true, "FlashCascade (external draft + suffix/ngram)"},
      {false, true, false, "external draft"},
      {false, false, false, "MTP"},
      {false, false, true, "speculative ngram"},
  };
  for (const Mode& m : modes) {
    busy.dflash_on_last = m.dflash;
    busy.external_draft_on_last = m.external;
    busy.ngram_on_first = m.ngram;
    EXPECT_EQ(run_stats_lines(busy)[0], fmt::format("{} drafts accepted 6/8 (75.0%)", m.name));
  }

  // The lines come out before a failed profile write is returned.
  auto gpu = std::make_unique<RecordingGpu>();
  gpu->saved = std::unexpected(Error("cannot write profile"));
  Runner r = gpu_runner(std::move(gpu));
  testing::internal::CaptureStderr();
  auto res = print_run_stats(r);
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "cannot write profile");
  EXPECT_NE(out.find("expert hit rate 0.0% (0 misses), cache swaps 0"), std::string::npos) << out;
  EXPECT_EQ(out.find("drafts accepted"), std::string::npos) << out;
}

TEST(Runner, KindsRefuseWhatTheyCannotDo) {
  Tiny t;
  auto [tx, rx] = make_job_channel();
  Runner own = own_runner();
  Runner slot = slot_runner(SlotLink{false, 0, tx, std::nullopt, 0, std::nullopt});
  const std::vector<std::uint32_t> ids = {1, 2};
  struct Case {
    const char* what;
    Result<void> result;
    const char* message;
  };
  auto drop = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const Case cases[] = {
      {"own prefill", drop(prefill_tokens(own, ids)), "prefill on a slot or a model outside the main engine"},
      {"slot prefill", drop(prefill_tokens(slot, ids)), "prefill on a slot or a model outside the main engine"},
      {"own chat", drop(prefill_chat(own, *t.tokenizer, "a", "", "")),
       "prefill on a slot or a model outside the main engine"},
      {"own step", drop(step(own, 1)), "step on a model outside the main engine"},
      {"slot step before chat", drop(step(slot, 1)), "step before chat"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().message(), c.message) << c.what;
  }
  EXPECT_TRUE(reset_state(own));
  EXPECT_TRUE(reset_state(slot));
  EXPECT_EQ(runner_kind(own), "own");
  EXPECT_EQ(runner_kind(slot), "slot");
  EXPECT_FALSE(runner_status(own).vram);
  Runner own_gpu = own_runner(OwnRun{[] { return std::optional(std::pair<std::uint64_t, std::uint64_t>{5, 8}); }});
  EXPECT_EQ(runner_status(own_gpu).vram, (std::pair<std::uint64_t, std::uint64_t>{5, 8}));
}

// An engine thread that answers prefills with slot 3 and steps with the
// token plus one, and records the jobs it saw.
struct EngineThread {
  JobReceiver rx;
  std::vector<std::string> seen;
  std::atomic<bool> stop{false};
  std::thread thread;

  explicit EngineThread(JobReceiver r) : rx(std::move(r)) {
    thread = std::thread([this] {
      while (!stop.load()) {
        auto job = rx.recv_for(std::chrono::milliseconds(10));
        if (!job) continue;
        if (auto* rel = std::get_if<ReleaseJob>(&*job)) {
          seen.push_back(fmt::format("release {}", rel->slot));
        } else if (auto* p = std::get_if<ChatPrefillJob>(&*job)) {
          seen.push_back(fmt::format("prefill {} {} {} tag {}", p->ids.size(), p->sys, p->keep, p->owner_tag));
          p->reply.send(PrefillAnswer{{0.5f, 1.5f}, p->keep, 3, MonoTime{12, 34}});
        } else if (auto* s = std::get_if<StepJob>(&*job)) {
          seen.push_back(fmt::format("step {} {} {}", s->slot, s->token, s->want_logits));
          StepAnswer a{s->token + 1, std::nullopt};
          if (s->want_logits) a.logits = std::vector<float>{9.0f};
          s->reply.send(std::move(a));
        }
      }
    });
  }
  ~EngineThread() {
    stop = true;
    thread.join();
  }
};

TEST(Runner, SlotExchange) {
  Tiny t;
  auto [tx, rx] = make_job_channel();
  std::vector<std::string> seen;
  {
    EngineThread engine(std::move(rx));
    Runner r = slot_runner(SlotLink{false, 0, tx, std::nullopt, 77, std::nullopt});
    const ChatPrefill p = prefill_chat(r, *t.tokenizer, "abc def", "abc", "").value();
    EXPECT_EQ(p.logits, (std::vector<float>{0.5f, 1.5f}));
    const SlotLink& link = std::get<SlotLink>(r.engine);
    EXPECT_TRUE(link.holds_slot);
    EXPECT_EQ(link.slot_index, 3u);
    ASSERT_TRUE(link.prefill_started);
    EXPECT_EQ(link.prefill_started->seconds, 12);
    EXPECT_EQ(step(r, 41).value(), std::vector<float>{9.0f});
    auto& lk = std::get<SlotLink>(r.engine);
    EXPECT_EQ(slot_step(lk, 41, false).value().token, 42u);
    // A second prefill releases the slot first.
    ASSERT_TRUE(prefill_chat(r, *t.tokenizer, "abc def", "", ""));
    engine.stop = true;
    engine.thread.join();
    engine.thread = std::thread([] {});
    seen = engine.seen;
  }
  const std::uint64_t n = t.tokenizer->encode("abc def").value().size();
  const std::uint64_t keep = t.tokenizer->encode("abc").value().size();
  EXPECT_EQ(seen, (std::vector<std::string>{fmt::format("prefill {} 0 {} tag 77", n, keep), "step 3 41 true",
                                             "step 3 41 false", "release 3",
                                             fmt::format("prefill {} 0 0 tag 77", n)}));

  // The engine thread is gone: "model gone".
  Runner r = slot_runner(SlotLink{true, 1, tx, std::nullopt, 0, std::nullopt});
  auto gone = prefill_chat(r, *t.tokenizer, "abc", "", "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "model gone");
  auto [tx2, rx2] = make_job_channel();
  { JobReceiver dropped = std::move(rx2); }
  SlotLink holding{true, 1, tx2, std::nullopt, 0, std::nullopt};
  auto s = slot_step(holding, 5, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "model gone");
}

TEST(Runner, ClientGoneDuringPrefill) {
  Tiny t;
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_FALSE(client_gone(fds[0], true));
  ::close(fds[1]);  // the client goes away
  EXPECT_TRUE(client_gone(fds[0], true));

  auto [tx, rx] = make_job_channel();
  // An engine thread that keeps the prefill until the cancel flag rises,
  // then drops the reply.
  std::thread engine([rx = std::move(rx)]() mutable {
    for (;;) {
      auto job = rx.recv_for(std::chrono::milliseconds(50));
      if (!job) continue;
      auto& p = std::get<ChatPrefillJob>(*job);
      while (!p.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return;  // the job and its reply are dropped
    }
  });
  Runner r = slot_runner(SlotLink{false, 0, tx, std::nullopt, 0, fds[0]});
  auto res = prefill_chat(r, *t.tokenizer, "abc", "", "");
  engine.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "client closed the connection");
  ::close(fds[0]);

  // An error reply comes back as it is and takes no slot.
  auto [tx3, rx3] = make_job_channel();
  std::thread failing([rx = std::move(rx3)]() mutable {
    for (;;) {
      auto job = rx.recv_for(std::chrono::milliseconds(50));
      if (!job) continue;
      std::get<ChatPrefillJob>(*job).reply.send(std::unexpected(Error("no free slot")));
      return;
    }
  });
  Runner f = slot_runner(SlotLink{false, 0, tx3, std::nullopt, 0, std::nullopt});
  auto e = prefill_chat(f, *t.tokenizer, "abc", "", "");
  failing.join();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "no free slot");
  EXPECT_FALSE(std::get<SlotLink>(f.engine).holds_slot);
}

TEST(Runner, WarmUp) {
  EXPECT_EQ(warm_up_text().size(), 2688u);
  EXPECT_TRUE(warm_up_text().ends_with("brass. "));
  TinyModelOptions o;
  o.n_layer = 2;
  o.hybrid = false;
  Tiny t(o);
  const std::size_t n = std::min<std::size_t>(512, t.tokenizer->encode(warm_up_text()).value().size());
  {
    fixture::ScopedEnv env("TORVEX_WARMUP", nullptr);
    Runner r = cpu_runner(t.model);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(warm_up(*t.tokenizer, r));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(fmt::format("warm-up: {} tokens in ", n)), std::string::npos) << out;
    EXPECT_EQ(out.find("warm-up: prefill"), std::string::npos) << out;
    EXPECT_EQ(std::get<CpuRun>(r.engine).state.n_past, 0u);  // reset afterwards
  }
  // Only exactly "0" skips it; on a family engine the failed prefill is
  // reported, not returned.
  struct Case {
    const char* env;
    bool runs;
  };
  const Case cases[] = {{"0", false}, {"00", true}, {"", true}};
  for (const Case& c : cases) {
    fixture::ScopedEnv env("TORVEX_WARMUP", c.env);
    Runner own = own_runner();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(warm_up(*t.tokenizer, own));
    const std::string out = testing::internal::GetCapturedStderr();
    if (!c.runs) {
      EXPECT_EQ(out, "");
      continue;
    }
    EXPECT_NE(out.find("warm-up: prefill on a slot or a model outside the main engine"), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("warm-up: {} tokens in ", n)), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace torvex
