// The bench models of the eight family engines: each family's builder model
// (tests/families/*/..._model.hpp) at a real width (hidden width 1024,
// matrices of at least 512 rows, 0.5-1 GB in Q8_0), so that the main
// executable's bench command measures a family as it would a downloaded
// model, and what one token of such a model reads and computes.
//
//   auto m = bench::family_bench_model("glm", QuantType::Q8_0, false);
//   fixture::family_model_builder(m->options).write(path);
//   const bench::TokenCost c = bench::family_token_cost(*m);
//
// `reduced` gives the same kind of layers at width 256 with fewer and
// narrower experts (a few MB): the cheap form a test writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quant/quant_type.hpp"
#include "support/family_model.hpp"

namespace torvex::bench {

struct FamilyBenchModel {
  std::string family;
  fixture::FamilyModelOptions options;
  // How often a block's matrices run for one token (a looped core runs
  // more than once); none: once.
  std::function<double(std::uint32_t block)> runs;
};

// The families, by their folder names under src/families.
const std::vector<std::string>& family_bench_names();

// The family's bench model with its matrices in `type` (Q8_0 or Q4_0) and
// weights within +-0.05; none for a name not in family_bench_names().
std::optional<FamilyBenchModel> family_bench_model(std::string_view family, QuantType type, bool reduced);

// What one token goes through: the encoded bytes of the matrices it reads
// (a decode step's traffic) and their multiply-adds, one per weight. Every
// matrix counts once per run of its block, an expert stack ("..._exps") at
// the used share of its experts; embedding tables are looked up, not read
// whole, and one-dimensional tensors are left out.
struct TokenCost {
  double bytes = 0;
  double macs = 0;
};
TokenCost family_token_cost(const FamilyBenchModel& m);

namespace family_bench_detail {
// Its builder header shares helper names with another family's, so it is
// built apart.
fixture::FamilyModelOptions deepseek(bool reduced);
}  // namespace family_bench_detail

}  // namespace torvex::bench
