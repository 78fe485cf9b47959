/*
 * Turns a family name into the options of a synthetic model and estimates what one token costs on
 * it. A builder per family fills a shape struct, at full or reduced size, and hands it to that
 * family's options function. family_bench_model picks the builder by name, then puts the requested
 * matrix type and a common weight range over the result. family_token_cost later works from those
 * options alone, walking the tensor list without building a model. The names list, the selection
 * chain and the loop counts are kept by hand and have to agree.
 */
#include "family_model/family_bench_models.hpp"

#include <string>

#include "families/gemma4/gemma4_model.hpp"
#include "families/gigachat4/gigachat4_model.hpp"
#include "families/glm/glm_model.hpp"
#include "families/hy4/hy4_model.hpp"
#include "families/inkling2/inkling2_model.hpp"
#include "families/kolibri/kolibri_model.hpp"
#include "families/raon/raon_model.hpp"
#include "family_model/pattern.hpp"

namespace torvex::bench {
namespace family_bench_detail {
namespace {

fixture::FamilyModelOptions gemma4(bool r) {
  fixture::Gemma4Shape s;
  s.blocks = r ? 6 : 32;
  s.width = r ? 256 : 1024;
  s.heads = 8;
  s.kv_heads.assign(s.blocks, 4);
  // The loop below appends, so any default entries must go first, or the list would be longer than
  // s.blocks. Entries 5, 11, 17 and so on are false; six blocks, the reduced size, is the smallest
  // count that contains one of them.
  s.sliding.clear();
  for (std::uint32_t i = 0; i < s.blocks; ++i) s.sliding.push_back(i % 6 != 5);
  s.window = 512;
  s.d_swa = 128;
  s.d_global = 128;
  s.ff = r ? 512 : 4096;
  fixture::FamilyModelOptions o = fixture::gemma4_options(s);
  o.vocabulary = fixture::FamilyVocabulary::Small;
  return o;
}

fixture::FamilyModelOptions gigachat4(bool r) {
  test::Gigachat4Shape s;
  const std::size_t n = r ? 4 : 8;
  s.recurrent = cycle<float>({0.0f, 1.0f}, n);
  s.indexer = cycle<bool>({false, false, true, false}, n);
  s.nextn = 0;
  s.mtp_tensors = false;
  s.dense = 1;
  s.E = r ? 256 : 1024, s.H = 16, s.Rq = r ? 128 : 512, s.Rkv = r ? 128 : 512, s.Dq = 96, s.P = 32, s.Dv = 64;
  s.Hi = 4, s.Di = 128, s.top_k = 256;
  s.K = 4, s.dk = 128, s.G = 4, s.Hv = 8, s.I = 1024;
  s.experts = r ? 4 : 48, s.used = r ? 2 : 4, s.F = r ? 128 : 512, s.F_dense = r ? 512 : 2048;
  s.F_shared = r ? 128 : 512;
  s.ctx = 8192;
  // The lists need one entry per layer, so they are sized with n. Layer 0 gets 0 and the others 7.
  s.clamp_exp.assign(n, 7.0f);
  s.clamp_shexp.assign(n, 7.0f);
  s.clamp_exp[0] = s.clamp_shexp[0] = 0.0f;
  return test::gigachat4_options(s);
}

fixture::FamilyModelOptions glm(bool r) {
  test::GlmShape s;
  s.kinds = cycle<std::uint32_t>({0, 8}, r ? 2 : 8);
  s.nextn = 0;
  s.dense = 1;
  s.E = r ? 256 : 1024, s.F = r ? 512 : 2048, s.Q = r ? 128 : 512, s.L = r ? 128 : 512, s.Dk = 64, s.Dv = 64;
  s.Hi = 4, s.Di = 128, s.top_k = 256, s.kpool = 4;
  s.experts = r ? 4 : 32, s.used = r ? 2 : 4, s.Fe = r ? 128 : 512, s.ctx = 40000;
  return test::glm_options(s);
}

fixture::FamilyModelOptions hy4(bool r) {
  // Starts from a ready bench shape instead of the defaults, so a field not set below keeps the
  // value from there.
  test::Hy4Shape s = test::hy4_bench_shape();
  const std::size_t n = r ? 4 : 8;
  s.sliding = cycle<std::uint32_t>({1, 0}, n);
  s.heads.assign(n, 8);
  s.clamp.assign(n, 7.0f);
  s.clamp[0] = 0.0f;
  s.indexer_layers = r ? std::vector<std::uint32_t>{1, 3} : std::vector<std::uint32_t>{1, 3, 5, 7};
  s.engram_layers = r ? std::vector<std::uint32_t>{0, 2} : std::vector<std::uint32_t>{0, 4};
  s.nextn = 0;
  s.E = r ? 256 : 1024;
  s.Q = r ? 128 : 512, s.L = r ? 128 : 512;
  s.experts = r ? 4 : 80, s.r = r ? 128 : 512, s.F = r ? 128 : 512, s.Fs = r ? 128 : 1024, s.Fd = r ? 512 : 2048;
  s.used = r ? 2 : 4;
  s.head_rows = r ? 256 : 4096;
  return test::hy4_options(s);
}

fixture::FamilyModelOptions inkling2(bool r) {
  test::Inkling2Shape s;
  s.swa = {1, 0, 1, 0, 1};
  // The loop count for blocks 1 and 2 is repeated in the runs function in family_bench_model.
  // Change start, end or loops in both places, or the token cost will be wrong.
  s.core_start = 1, s.core_end = 3, s.loops = 3;
  s.E = r ? 256 : 1024, s.H = 8, s.G = r ? 2 : 4, s.hd = 128, s.N = r ? 4 : 64, s.used = r ? 2 : 4, s.F = r ? 128 : 512;
  s.W = 512, s.M = 16, s.ctx = 4096;
  s.softcap = 30.0f;
  s.scales = false;
  return test::inkling2_options(s);
}

fixture::FamilyModelOptions kolibri(bool r) {
  test::KolibriShape s;
  // The three lists describe the same layers and must have equal lengths. A kv_source entry is
  // either the layer's own index or an earlier layer: here layer 3 names layer 1, and in the full
  // form layers 3, 5 and 7 do.
  if (r) {
    s.sliding = {1, 0, 1, 0};
    s.indexer = {0, 1, 0, 0};
    s.kv_source = {0, 1, 2, 1};
  } else {
    s.sliding = {1, 0, 1, 0, 1, 0, 1, 0};
    s.indexer = {0, 1, 0, 0, 0, 0, 0, 0};
    s.kv_source = {0, 1, 2, 1, 4, 1, 6, 1};
  }
  s.E = r ? 256 : 1024, s.d = 128, s.H = 8, s.Hkv = r ? 2 : 4, s.experts = r ? 4 : 64, s.used = r ? 2 : 4;
  s.F = r ? 128 : 512, s.F_dense = r ? 512 : 2048;
  s.window = 1024, s.top_k = 512, s.block = 64, s.blocks = 16, s.ctx = 40000;
  return test::kolibri_options(s);
}

fixture::FamilyModelOptions raon(bool r) {
  test::RaonShape s = test::raon_bench_shape();
  // Only the reduced form replaces the layer lists; the full form keeps those of the bench shape.
  // The index 3 in effort_layers is the last of the four layers.
  if (r) {
    s.kinds = {0, 1, 0, 1};
    s.effort_layers = {3};
  }
  s.E = r ? 256 : 1024;
  s.Q = r ? 128 : 512, s.L = r ? 128 : 512;
  s.experts = r ? 4 : 48, s.used = r ? 2 : 4, s.F = r ? 128 : 512, s.F_dense = r ? 512 : 2048;
  s.S = r ? 128 : 512;
  return test::raon_options(s);
}

}  // namespace
}  // namespace family_bench_detail

const std::vector<std::string>& family_bench_names() {
  static const std::vector<std::string> names = {"deepseek", "gemma4", "gigachat4", "glm",
                                                 "hy4",      "inkling2", "kolibri",  "raon"};
  return names;
}

std::optional<FamilyBenchModel> family_bench_model(std::string_view family, QuantType type, bool reduced) {
  namespace d = family_bench_detail;
  FamilyBenchModel m;
  m.family = std::string(family);
  if (family == "deepseek") m.options = d::deepseek(reduced);
  else if (family == "gemma4") m.options = d::gemma4(reduced);
  else if (family == "gigachat4") m.options = d::gigachat4(reduced);
  else if (family == "glm") m.options = d::glm(reduced);
  else if (family == "hy4") m.options = d::hy4(reduced);
  else if (family == "inkling2") {
    m.options = d::inkling2(reduced);
    // The core blocks 1 and 2 run three times a token.
    m.runs = [](std::uint32_t block) { return block >= 1 && block < 3 ? 3.0 : 1.0; };
  } else if (family == "kolibri") m.options = d::kolibri(reduced);
  else if (family == "raon") m.options = d::raon(reduced);
  else return std::nullopt;
  // Set after the builder has run, so that these values win over whatever the family's options
  // chose.
  m.options.matrix_type = type;
  m.options.weight_range = 0.05f;
  return m;
}

TokenCost family_token_cost(const FamilyBenchModel& m) {
  const fixture::FamilyModelOptions& o = m.options;
  const auto n_vocab = static_cast<std::uint64_t>(fixture::family_vocab_tokens(o).size());
  // Both stay 0 if the model has no such keys, and the share of an expert stack then remains 1.
  double experts = 0, used = 0;
  for (const auto& [key, value] : o.hparams) {
    if (key == "expert_count") experts = static_cast<double>(gguf_value_as_u64(value).value_or(0));
    if (key == "expert_used_count") used = static_cast<double>(gguf_value_as_u64(value).value_or(0));
  }
  TokenCost c;
  for (const fixture::FamilyTensor& t : o.tensors) {
    if (t.dims.size() < 2 || t.name.find("token_embd") != std::string::npos) continue;
    std::uint64_t count = 1;
    // A dimension of 0 stands for the vocabulary size, here and in the row length below.
    for (std::uint64_t d : t.dims) count *= d == 0 ? n_vocab : d;
    const std::uint64_t row = t.dims[0] == 0 ? n_vocab : t.dims[0];
    // The encoding the builder gives the matrix.
    const QuantType type = t.keep_f32 || row % block_size(o.matrix_type) != 0 ? QuantType::F32 : o.matrix_type;
    double share = 1.0;
    // With 4 of 48 experts used, a 512 x 1024 x 48 stack holds 25,165,824 weights but adds only a
    // twelfth of them, 2,097,152 multiply-adds.
    if (t.name.find("_exps") != std::string::npos && experts > 0) share = used / experts;
    // stoul stops at the first character that is not a digit, so "blk.12.x" gives block 12. The
    // run count multiplies the expert share: a stack with 4 of 64 experts used in a block run
    // three times counts 3 * 4 / 64 = 0.1875.
    if (m.runs && t.name.starts_with("blk.")) share *= m.runs(static_cast<std::uint32_t>(std::stoul(t.name.substr(4))));
    // count / row is the number of rows and divides evenly, since row is one of the factors of
    // count. Bytes are taken row by row because the encoding works on whole rows.
    c.bytes += share * static_cast<double>(row_bytes(type, row) * (count / row));
    c.macs += share * static_cast<double>(count);
  }
  return c;
}

}  // namespace torvex::bench
