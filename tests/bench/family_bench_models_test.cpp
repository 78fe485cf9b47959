// The family bench models: each of the eight, written at its reduced width,
// is run by the built executable's bench command as a user would run it
// (the family is the one the file names, a prompt and a decode are
// measured), and the token cost counts what a token goes through.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/built_paths.hpp"
#include "family_model/family_bench_models.hpp"
#include "json/json.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

class FamilyBenchModels : public testing::TestWithParam<std::string> {};

TEST_P(FamilyBenchModels, ReducedModelRunsThroughTheBenchCommand) {
  const std::string family = GetParam();
  fixture::TempDir dir;
  for (const QuantType type : {QuantType::Q8_0, QuantType::Q4_0}) {
    SCOPED_TRACE(quant_type_name(type));
    const auto m = bench::family_bench_model(family, type, true);
    ASSERT_TRUE(m);
    const std::string path = fixture::family_model_builder(m->options).write_to(dir, family + ".gguf");
    const std::string json = dir.file("bench.json");
    const test::Outcome r = test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(),
                                          {"bench", "--model", path, "--pp", "16", "--tg", "4", "--reps", "1",
                                           "--threads", "2", "--json-out", json},
                                          test::exe_env(dir.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    const JsonValue record = json_read(test::file_text(json)).value();
    const JsonValue& result = record.find("results")->as_array()->at(0);
    EXPECT_EQ(*result.find("pp")->as_u64(), 16u);
    EXPECT_GT(*result.find("prefill_tok_s")->find("mean")->as_f64(), 0.0);
    EXPECT_GT(*result.find("decode_tok_s")->find("mean")->as_f64(), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(All, FamilyBenchModels, testing::ValuesIn(bench::family_bench_names()),
                         [](const auto& info) { return info.param; });

TEST(FamilyBenchModels, EveryFamilyHasItsOwnArchitecture) {
  std::set<std::string> arches;
  for (const std::string& family : bench::family_bench_names())
    arches.insert(bench::family_bench_model(family, QuantType::Q8_0, false)->options.arch);
  EXPECT_EQ(arches.size(), 8u);
  EXPECT_FALSE(bench::family_bench_model("llama", QuantType::Q8_0, false));
}

// A hand-made model: a looked-up embedding, a dense matrix, an expert stack
// of which a quarter is used, a norm, a router kept in F32 and a block that
// runs twice.
TEST(FamilyBenchModels, TokenCostCountsWhatATokenReads) {
  bench::FamilyBenchModel m;
  fixture::FamilyModelOptions& o = m.options;
  o.arch = "x";
  o.hparams = {{"expert_count", GgufValue::u32(8)}, {"expert_used_count", GgufValue::u32(2)}};
  o.tensors = {{"token_embd.weight", {64, 0}},
               {"blk.0.attn_q.weight", {64, 32}},
               {"blk.0.attn_norm.weight", {64}},
               {"blk.0.ffn_gate_inp.weight", {64, 8}, true},
               {"blk.0.ffn_up_exps.weight", {64, 16, 8}},
               {"blk.1.attn_q.weight", {64, 32}}};
  m.runs = [](std::uint32_t block) { return block == 1 ? 2.0 : 1.0; };
  for (const auto& [type, row] : {std::pair{QuantType::Q8_0, 68.0}, std::pair{QuantType::Q4_0, 36.0}}) {
    o.matrix_type = type;
    const bench::TokenCost c = bench::family_token_cost(m);
    const double macs = 64 * 32 + 64 * 8 + 64 * 16 * 8 * 0.25 + 2 * 64 * 32;
    EXPECT_DOUBLE_EQ(c.macs, macs);
    const double bytes = row * 32 + 64 * 8 * 4.0 + row * 16 * 8 * 0.25 + 2 * row * 32;
    EXPECT_DOUBLE_EQ(c.bytes, bytes) << quant_type_name(type);
  }
}

}  // namespace
}  // namespace torvex
