// The counts every family engine reads from a file's metadata (layers,
// heads, widths, experts, positions, the rounds of its loops) against their
// bounds: one past a bound is refused as the hyper-parameters are read,
// naming the key, and a count with no bound fails here. Then through the
// built executable: hyper-connection rounds of 2^32 and more (which made a
// three-token generate run for ever) are refused before anything runs.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/built_paths.hpp"
#include "families/deepseek/deepseek_model.hpp"
#include "families/deepseek/hparams.hpp"
#include "families/gemma4/gemma4_model.hpp"
#include "families/gemma4/gemma4.hpp"
#include "families/gigachat4/gigachat4_model.hpp"
#include "families/gigachat4/gigachat4.hpp"
#include "families/glm/glm.hpp"
#include "families/glm/glm_model.hpp"
#include "families/hy4/hy4.hpp"
#include "families/hy4/hy4_model.hpp"
#include "families/inkling2/inkling2_model.hpp"
#include "families/inkling2/inkling2.hpp"
#include "families/kolibri/kolibri_model.hpp"
#include "families/kolibri/kolibri.hpp"
#include "families/raon/raon.hpp"
#include "families/raon/raon_model.hpp"
#include "family_ops/counts.hpp"
#include "gguf/model_file.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

struct FamilyReader {
  fixture::FamilyModelOptions options;
  std::function<Result<void>(const GgufFile&)> read;
  // Integer keys of the fixture that hold no count (switches, kinds, ids,
  // per-layer flags): these keep no bound.
  std::set<std::string> not_counts;
};

template <class F>
std::function<Result<void>(const GgufFile&)> reader(F read) {
  return [read](const GgufFile& file) -> Result<void> {
    TRY(read(file));
    return {};
  };
}

std::vector<FamilyReader> family_readers() {
  test::Inkling2Shape older;
  older.own_dialect = false;
  return {
      // deepseek41's context is only the limit a prompt is held to (none
      // when the key is absent); nothing is sized or run over by it.
      {test::deepseek_options(), reader(deepseek_read_hparams),
       {"expert_gating_func", "engram.pad_token_id", "ple.layer_multipliers", "ple.head_offsets", "context_length",
        "engram.token_map"}},
      {fixture::gemma4_options(fixture::Gemma4Shape{}), reader(gemma4_read_hparams),
       {"attention.sliding_window_pattern"}},
      {test::gigachat4_options(), reader(gigachat4_read_hparams), {"expert_gating_func", "expert_weights_norm"}},
      {test::glm_options(), reader(glm_read_hparams),
       {"expert_gating_func", "expert_weights_norm", "attention.head_count_kv"}},
      {test::hy4_options(), reader(hy4_read_hparams),
       {"expert_gating_func", "expert_weights_norm", "attention.sliding_window_pattern", "engram.pad_token_id",
        "engram.token_map", "ple.layer_multipliers", "ple.head_offsets"}},
      {test::inkling2_options(), reader(inkling2_read_hparams),
       {"attention.sliding_window_pattern", "attention.log_scale_floor", "loop.varying"}},
      {test::inkling2_options(older), reader(inkling2_read_hparams),
       {"attention.sliding_window_pattern", "attention.log_scale_floor", "loop.varying"}},
      {test::kolibri_options(), reader(kolibri_read_hparams),
       {"expert_gating_func", "expert_weights_norm", "attention.sliding_window_pattern", "attention.indexer.types"}},
      {test::raon_options(), reader(raon_read_hparams), {"expert_weights_norm", "reasoning_effort.default"}},
  };
}

// The value as a count or a list of counts; none for anything else.
bool holds_counts(const GgufValue& v) {
  if (const GgufArray* a = v.arr()) return !a->empty() && holds_counts(a->front());
  return v.kind() != GgufKind::F32 && v.kind() != GgufKind::F64 && v.kind() != GgufKind::Bool &&
         gguf_value_as_u64(v).has_value();
}

// `count` in the kind the reader takes (a list keeps its length).
GgufValue with_count(const GgufValue& v, std::uint64_t count) {
  if (const GgufArray* a = v.arr()) {
    GgufArray out(a->size(), GgufValue::u64(count));
    return GgufValue::arr(std::move(out));
  }
  return GgufValue::u64(count);
}

TEST(FamilyCounts, EveryCountAboveItsBoundIsRefusedNamingTheKey) {
  for (const FamilyReader& family : family_readers()) {
    const std::string& arch = family.options.arch;
    SCOPED_TRACE(arch);
    fixture::TempDir dir;
    auto opened = open_model_gguf(fixture::write_family_model(dir, family.options, "m.gguf"));
    ASSERT_TRUE(opened) << opened.error().full();
    GgufFile& file = *opened;
    {
      const Result<void> fine = family.read(file);
      ASSERT_TRUE(fine) << fine.error().full();
    }
    std::size_t bounded = 0;
    for (const auto& [key, value] : family.options.hparams) {
      if (!holds_counts(value) || family.not_counts.contains(key)) continue;
      SCOPED_TRACE(key);
      const std::optional<std::uint64_t> bound = family_count_bound(key);
      EXPECT_TRUE(bound.has_value()) << "a count without a bound";
      if (!bound) continue;
      ++bounded;
      const std::string full = fmt::format("{}.{}", arch, key);
      const GgufValue kept = file.metadata.at(full);
      // At the bound the key passes this check (others may refuse it), one
      // past it and at 2^63 the read stops at the key.
      for (const std::uint64_t past : {*bound + 1, std::uint64_t{1} << 63}) {
        file.metadata[full] = with_count(kept, past);
        const Result<void> r = family.read(file);
        EXPECT_FALSE(r.has_value()) << past;
        if (r) continue;
        EXPECT_NE(r.error().full().find(
                      fmt::format("{} is {}; the largest this build reads is {}", full, past, *bound)),
                  std::string::npos)
            << r.error().full();
      }
      file.metadata[full] = with_count(kept, *bound);
      if (const Result<void> r = family.read(file); !r) {
        EXPECT_EQ(r.error().full().find("the largest this build reads"), std::string::npos) << r.error().full();
      }
      file.metadata[full] = kept;
    }
    EXPECT_GT(bounded, 5u);
  }
}

// Rounds of the hyper-connection normalisation past their bound: generate
// refuses the model before any step (it once ran 2^32 rounds a mix).
TEST(FamilyCounts, GenerateRefusesEndlessNormalisationRounds) {
  for (fixture::FamilyModelOptions o : {test::deepseek_options(), test::glm_options()}) {
    SCOPED_TRACE(o.arch);
    for (auto& [key, value] : o.hparams)
      if (key == "hyper_connection.sinkhorn_iterations") value = GgufValue::u64(std::uint64_t{1} << 32);
    fixture::TempDir dir;
    const std::string path = fixture::write_family_model(dir, o, "m.gguf");
    const test::Outcome r =
        test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), {"generate", "--model", path, "--prompt", "Hi", "-n", "3"},
                      test::exe_env(dir.path(), {"TORVEX_WARMUP=0"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(fmt::format(
                  "{}.hyper_connection.sinkhorn_iterations is 4294967296; the largest this build reads is 1024", o.arch)),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace torvex
