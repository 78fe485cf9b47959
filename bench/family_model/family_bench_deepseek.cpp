// The header uses std::find without its own include.
#include <algorithm>

#include "families/deepseek/deepseek_model.hpp"
#include "family_model/family_bench_models.hpp"
#include "family_model/pattern.hpp"

namespace torvex::bench::family_bench_detail {

fixture::FamilyModelOptions deepseek(bool r) {
  test::DeepseekShape s;
  const std::size_t n = r ? 4 : 8;
  s.codes = cycle<std::uint32_t>({0, 1, 2, 2}, n);
  // The entries are layer indices and must stay below n. The full lists repeat the reduced ones
  // four layers on: {1, 2} becomes {1, 2, 5, 6}, and ple_layers goes from {1, 3} to {1, 3, 5, 7}
  // in the same way.
  s.kv_sources = r ? std::vector<std::uint32_t>{1, 2} : std::vector<std::uint32_t>{1, 2, 5, 6};
  s.index_sources = s.kv_sources;
  s.clamp_exp = cycle<float>({0.0f, 7.0f}, n);
  s.clamp_shexp = cycle<float>({0.0f, 7.0f}, n);
  s.ple_layers = r ? std::vector<std::uint32_t>{1, 3} : std::vector<std::uint32_t>{1, 3, 5, 7};
  s.E = r ? 256 : 1024, s.H = 8, s.d = r ? 128 : 512, s.rot = 64, s.q_lora = r ? 128 : 512, s.groups = 2;
  s.out_lora = r ? 64 : 256, s.window = 128;
  s.experts = r ? 4 : 48, s.used = r ? 2 : 4, s.F = r ? 128 : 512, s.shared = 1;
  s.ngram = 3, s.heads = 4, s.ple_width = 64;
  fixture::FamilyModelOptions o = test::deepseek_options(s);
  // family_bench_model sets the same range again; setting it here covers a direct call of this
  // function.
  o.weight_range = 0.05f;
  return o;
}

}  // namespace torvex::bench::family_bench_detail
