#include "engine/build_runner.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend_factory/factory.hpp"
#include "base/pool.hpp"
#include "engine/engine_defaults.hpp"
#include "engine/open_engine.hpp"
#include "gguf/model_file.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_backend.hpp"
#include "support/script_runner.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

struct RunnerFixture {
  fixture::TempDir dir;
  fixture::ScopedEnv cache;
  std::string model;
  RunnerFixture() : cache("XDG_CACHE_HOME", dir.path().c_str()) { model = fixture::write_tiny_model(dir, {}); }
  ~RunnerFixture() { set_pool_threads(0); }
};

// The factory's open_backends, counting the calls and the devices asked for.
struct CountingFactory {
  int calls = 0;
  std::vector<std::uint32_t> devices;
  RunnerKinds kinds() {
    RunnerKinds k = default_runner_kinds();
    k.open_backends = [this](std::optional<std::string_view> name, std::span<const std::uint32_t> d) {
      ++calls;
      devices.assign(d.begin(), d.end());
      return open_backends(name, d);
    };
    return k;
  }
};

std::string fallback_line(const std::string& err) {
  const std::size_t at = err.find("no GPU backend (");
  if (at == std::string::npos) return {};
  return err.substr(at, err.find('\n', at) - at);
}

// --gpu on a machine without a usable device (the test environment offers
// only a CPU Vulkan device, which the factory refuses): the back ends are
// asked of the factory, the run without a subcommand prints the fall-back
// line with the factory's reason and runs on the CPU.
TEST(BuildRunner, GpuReachesTheFactoryAndFallsBackToTheCpu) {
  RunnerFixture f;
  CountingFactory factory;
  Engine e = testing_support::default_engine();
  e.gpu = true;
  e.cpu_fallback = true;
  e.device = {0};
  EngineRequest request{.command = "generate"};
  request.kinds = factory.kinds();
  testing::internal::CaptureStderr();
  auto en = open_engine(e, f.model, request);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(en) << en.error().full();
  EXPECT_EQ(factory.calls, 1);
  EXPECT_EQ(factory.devices, std::vector<std::uint32_t>{0});
  const std::string line = fallback_line(err);
  ASSERT_FALSE(line.empty()) << err;
  EXPECT_TRUE(line.ends_with("), running on the CPU")) << line;
  // The line names the factory's reason.
  EXPECT_NE(line.find("no GPU backend loads"), std::string::npos) << line;
  EXPECT_EQ(runner_kind_of(en->runner), RunnerKind::Cpu);
  EXPECT_FALSE(en->settled.backend.gpu);
  EXPECT_EQ(en->settled.backend.name, "cpu");
  auto logits = prefill_tokens(en->runner, std::vector<std::uint32_t>{5, 17, 33});
  ASSERT_TRUE(logits) << logits.error().full();
  EXPECT_EQ(logits->size(), fixture::tiny_vocab_size());
}

// Without the fall-back flag the run stops before the weights load, with the
// factory's reason as the cause; an empty --device list never reaches it.
TEST(BuildRunner, GpuWithoutFallBackIsRefusedBeforeTheLoad) {
  RunnerFixture f;
  struct Case {
    std::vector<std::uint64_t> devices;
    int calls;
    std::string message;
  };
  const Case cases[] = {
      {{0}, 1, "no GPU back end could be opened (run without --gpu to use the CPU)"},
      {{}, 0, "--device: a GPU run needs at least one device index"},
      {{std::uint64_t{1} << 32}, 0, "--device 4294967296: no such device index"},
  };
  for (const Case& c : cases) {
    CountingFactory factory;
    Engine e = testing_support::default_engine();
    e.gpu = true;
    e.device = c.devices;
    bool loaded = false;
    EngineRequest request{.command = "generate"};
    request.kinds = factory.kinds();
    request.before_runner = [&](std::uint64_t) -> Result<void> {
      loaded = true;
      return {};
    };
    auto en = open_engine(e, f.model, request);
    ASSERT_FALSE(en) << c.message;
    EXPECT_EQ(en.error().message(), c.message);
    EXPECT_EQ(factory.calls, c.calls) << c.message;
    EXPECT_FALSE(loaded) << c.message;
  }
}

// A GPU model that runs on the opened back ends; it only says where it runs.
class NamedGpu : public GpuEngine {
 public:
  explicit NamedGpu(std::string name) : name_(std::move(name)) {}
  std::string backend_name() const override { return name_; }
  Result<std::vector<float>> prefill_and_report(std::span<const std::uint32_t>) override { return fail("unused"); }
  Result<std::pair<std::vector<float>, std::uint64_t>> prefill_cached(std::span<const std::uint32_t>, std::uint64_t,
                                                                      std::uint64_t) override {
    return fail("unused");
  }
  Result<std::vector<float>> step_logits(std::uint32_t) override { return fail("unused"); }
  Result<void> reset_sequence() override { return {}; }
  RunnerStatus status() override { return {}; }
  std::vector<std::pair<double, double>> device_timings() override { return {}; }
  GpuRunStats run_stats() override { return {}; }
  Result<void> save_expert_profiles() override { return {}; }
  Result<std::pair<std::vector<float>, std::uint64_t>> prefill_with_images(
      const VisionPrompt&, std::span<const std::vector<std::vector<float>>>, std::uint64_t) override {
    return fail("this test engine takes no images");
  }
  Result<std::unique_ptr<SequenceEngine>> sequences() override { return fail("this test engine has no slots"); }

 private:
  std::string name_;
};

RunnerKinds host_backend_kinds(bool with_gpu_model) {
  RunnerKinds k;
  k.open_backends = [](std::optional<std::string_view>, std::span<const std::uint32_t> devices) -> Result<BackendSet> {
    BackendSet out;
    for (std::size_t i = 0; i < devices.size(); ++i) out.push_back(std::make_unique<fixture::HostBackend>());
    return out;
  };
  if (with_gpu_model)
    k.gpu_model = [](std::shared_ptr<const Model>, BackendSet backends,
                     const Engine&) -> Result<std::unique_ptr<GpuEngine>> {
      return std::make_unique<NamedGpu>(std::string(backends.front()->name()));
    };
  return k;
}

// Which runner the seam builds: back ends that open but no GPU model to run
// on them fall back as a failed open does; with a GPU model the run is on
// the GPU; a script takes the place of the model.
TEST(BuildRunner, PicksTheRunnerKind) {
  RunnerFixture f;
  {
    Engine e = testing_support::default_engine();
    e.gpu = true;
    e.cpu_fallback = true;
    EngineRequest request{.command = "generate"};
    request.kinds = host_backend_kinds(false);
    testing::internal::CaptureStderr();
    auto en = open_engine(e, f.model, request);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(en) << en.error().full();
    // No advice about a --gpu the user never typed.
    EXPECT_EQ(fallback_line(err), "no GPU backend (this build runs models on the CPU only), running on the CPU");
    EXPECT_EQ(runner_kind_of(en->runner), RunnerKind::Cpu);
  }
  {
    Engine e = testing_support::default_engine();
    e.gpu = true;
    EngineRequest request{.command = "generate"};
    request.kinds = host_backend_kinds(true);
    auto en = open_engine(e, f.model, request);
    ASSERT_TRUE(en) << en.error().full();
    ASSERT_EQ(runner_kind_of(en->runner), RunnerKind::Gpu);
    EXPECT_TRUE(en->settled.backend.gpu);
    EXPECT_EQ(runner_kind(en->runner), en->settled.backend.name);
    EXPECT_TRUE(en->settled.backend.backends.empty());  // handed to the GPU model
  }
  {
    Engine e = testing_support::default_engine();
    EngineRequest request{.command = "generate"};
    request.kinds = default_runner_kinds();
    request.kinds.script = [](std::shared_ptr<const Model> model) -> std::unique_ptr<RunnerScript> {
      EXPECT_NE(model, nullptr);
      class Fixed : public RunnerScript {
       public:
        Result<std::vector<float>> prefill(std::span<const std::uint32_t>) override {
          return std::vector<float>{1, 2};
        }
        Result<std::vector<float>> step(std::uint32_t) override { return std::vector<float>{3}; }
        Result<void> reset() override { return {}; }
        Result<void> report() override { return {}; }
      };
      return std::make_unique<Fixed>();
    };
    auto en = open_engine(e, f.model, request);
    ASSERT_TRUE(en) << en.error().full();
    ASSERT_EQ(runner_kind_of(en->runner), RunnerKind::Script);
    EXPECT_EQ(prefill_tokens(en->runner, std::vector<std::uint32_t>{1}).value(), (std::vector<float>{1, 2}));
  }
}

// The n-gram drafter of a --spec-type cascade on the GPU model of host back
// ends: attached for one slot, also when the model's tokenizer cannot be
// built (the drafter then goes without end tokens); never with two or more
// slots, which serve separate sequences.
TEST(BuildRunner, NgramDrafterOnOneSlotWithOrWithoutATokenizer) {
  struct Case {
    std::uint64_t slots;
    bool vocabulary;
    bool drafter;
  };
  for (const Case c : {Case{1, true, true}, Case{1, false, true}, Case{2, true, false}, Case{2, false, false}}) {
    SCOPED_TRACE(testing::Message() << "slots " << c.slots << ", vocabulary " << c.vocabulary);
    fixture::TempDir dir;
    fixture::ScopedEnv cache("XDG_CACHE_HOME", dir.path().c_str());
    fixture::TinyModelOptions o;
    o.head_dim = 64;  // a width the device attention takes
    o.vocabulary = c.vocabulary;
    if (!c.vocabulary) o.n_vocab = 64;
    const std::string model = fixture::write_tiny_model(dir, o);
    Engine e = testing_support::default_engine();
    e.gpu = true;
    e.ctx = 64;
    e.spec_type = "ngram-simple";
    e.parallel_slots = c.slots;
    // The command's own tokenizer is not asked for: the drafter's build is
    // the one that meets the missing tokenizer keys.
    EngineRequest request{.command = "generate", .tokenizer = false};
    request.kinds = host_backend_kinds(false);
    request.kinds.gpu_model = default_runner_kinds().gpu_model;
    testing::internal::CaptureStderr();
    auto en = open_engine(e, model, request);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(en) << en.error().full();
    ASSERT_EQ(runner_kind_of(en->runner), RunnerKind::Gpu);
    EXPECT_EQ(en->settled.slots, c.slots);
    // A GPU model without MTP tells draft counters exactly when it drafts
    // with the n-gram drafter.
    EXPECT_EQ(runner_status(en->runner).draft_counters.has_value(), c.drafter);
  }
}

// The run's facts come from the settled engine: the CPU has one slot
// whatever --parallel asked, and the host-memory cap is --max-ram.
TEST(BuildRunner, OpenedEngineHoldsTheRunsFacts) {
  RunnerFixture f;
  Engine e = testing_support::default_engine();
  e.parallel_slots = 4;
  e.max_ram = 1 << 20;
  testing::internal::CaptureStderr();
  auto en = open_engine(e, f.model, {.command = "serve", .use = ArchUse::Serve});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(en) << en.error().full();
  EXPECT_EQ(en->settled.backend.name, "cpu");
  EXPECT_EQ(en->settled.slots, 1u);
  EXPECT_EQ(en->settled.ram_cap, std::uint64_t{1} << 40);

  // A --max-ram whose bytes overflow is refused, not wrapped.
  Engine over = testing_support::default_engine();
  over.max_ram = std::uint64_t{1} << 50;
  auto refused = open_engine(over, f.model, {.command = "serve", .use = ArchUse::Serve});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full().find("--max-ram"), std::string::npos) << refused.error().full();
}

// A host back end that records the encodings its shared-memory check is
// asked about, and fails the check when told to.
class PreflightBackend : public fixture::HostBackend {
 public:
  explicit PreflightBackend(std::vector<std::uint8_t>* asked, bool refuse) : asked_(asked), refuse_(refuse) {}
  Result<void> check_shared_memory(std::span<const std::uint8_t> types, bool verbose) override {
    EXPECT_FALSE(verbose);
    asked_->assign(types.begin(), types.end());
    if (refuse_) return fail("mul_mat_vec_q4_k needs 65536 bytes of shared memory, the device has 32768");
    return {};
  }

 private:
  std::vector<std::uint8_t>* asked_;
  bool refuse_;
};

// The GPU build: the shared-memory preflight over the model's encodings
// before any build, then builds that run out of memory retried with half
// the chunk while the chunk is not the user's and above 512; the back ends
// are opened again for each retry.
TEST(BuildRunner, GpuBuildPreflightAndChunkRetry) {
  RunnerFixture f;
  struct Case {
    std::string name;
    bool chunk_given;
    std::uint64_t chunk;
    std::vector<std::string> errors;  // the failures of the first builds, in turn
    std::vector<std::uint64_t> chunks_seen;
    std::string result;               // "" built, else the error's first message
  };
  const std::string lost = "the model, KV cache and prefill scratch leave 3 MB of VRAM free, under the 512 MB margin";
  const Case cases[] = {
      {"two halvings", false, 4096, {"cuMemAlloc: CUDA_ERROR_OUT_OF_MEMORY", "vkAllocateMemory: VK_ERROR_OUT_OF_DEVICE_MEMORY"},
       {4096, 2048, 1024}, ""},
      {"the margin message", false, 1024, {lost}, {1024, 512}, ""},
      {"not below 512", false, 512, {"out of memory"}, {512}, "out of memory"},
      {"a given chunk", true, 4096, {"out of memory"}, {4096}, "out of memory"},
      {"another failure", false, 4096, {"tensor blk.0.attn_q.weight: unknown type"}, {4096},
       "tensor blk.0.attn_q.weight: unknown type"},
  };
  for (const Case& c : cases) {
    Engine e = testing_support::default_engine();
    e.gpu = true;
    e.chunk = c.chunk;
    std::vector<std::uint8_t> asked;
    int opened = 0;
    std::vector<std::uint64_t> seen;
    RunnerKinds k;
    k.open_backends = [&](std::optional<std::string_view>, std::span<const std::uint32_t>) -> Result<BackendSet> {
      ++opened;
      BackendSet out;
      out.push_back(std::make_unique<PreflightBackend>(&asked, false));
      return out;
    };
    k.gpu_model = [&](std::shared_ptr<const Model>, BackendSet, const Engine& en) -> Result<std::unique_ptr<GpuEngine>> {
      seen.push_back(en.chunk.value_or(0));
      if (seen.size() <= c.errors.size()) return fail(Error(c.errors[seen.size() - 1]).context("loading failed"));
      return std::make_unique<NamedGpu>("host");
    };
    RunBackend backend = choose_backend(e, k).value();
    testing::internal::CaptureStderr();
    auto file = open_model_gguf(f.model).value();
    auto m = load_model(file, false);
    ASSERT_TRUE(m) << c.name;
    auto r = build_runner(e, backend, std::make_shared<const Model>(std::move(*m)), k, 0, c.chunk_given);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(seen, c.chunks_seen) << c.name;
    EXPECT_EQ(opened, static_cast<int>(c.chunks_seen.size())) << c.name;
    if (c.result.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().full();
      EXPECT_EQ(e.chunk, c.chunks_seen.back()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().full().find(c.result), std::string::npos) << c.name << ": " << r.error().full();
    }
    for (std::size_t i = 1; i < c.chunks_seen.size(); ++i)
      EXPECT_NE(err.find(fmt::format("prefill chunk {} leaves too little VRAM, loading again with {} (--chunk sets it)",
                                     c.chunks_seen[i - 1], c.chunks_seen[i])),
                std::string::npos)
          << c.name << ": " << err;
    // The tiny model's matrices are F32, its norms too: one encoding.
    EXPECT_EQ(asked, std::vector<std::uint8_t>{static_cast<std::uint8_t>(QuantType::F32)}) << c.name;
  }
}

// A back end whose shared memory is too small for an encoding stops the run
// before the build.
TEST(BuildRunner, GpuPreflightRefusalStopsTheBuild) {
  RunnerFixture f;
  Engine e = testing_support::default_engine();
  e.gpu = true;
  std::vector<std::uint8_t> asked;
  bool built = false;
  RunnerKinds k;
  k.open_backends = [&](std::optional<std::string_view>, std::span<const std::uint32_t>) -> Result<BackendSet> {
    BackendSet out;
    out.push_back(std::make_unique<PreflightBackend>(&asked, true));
    return out;
  };
  k.gpu_model = [&](std::shared_ptr<const Model>, BackendSet, const Engine&) -> Result<std::unique_ptr<GpuEngine>> {
    built = true;
    return std::make_unique<NamedGpu>("host");
  };
  RunBackend backend = choose_backend(e, k).value();
  auto file = open_model_gguf(f.model).value();
  auto m = load_model(file, false);
  ASSERT_TRUE(m);
  auto r = build_runner(e, backend, std::make_shared<const Model>(std::move(*m)), k, 0, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mul_mat_vec_q4_k needs 65536 bytes of shared memory, the device has 32768");
  EXPECT_FALSE(built);
}

}  // namespace
}  // namespace torvex
