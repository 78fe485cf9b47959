// Writes the seed corpus of the configuration fuzz target: small model files
// of the main architecture made by the project's own writer, one of them
// rotated. Usage: fuzz_model_config-seeds <folder>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gguf_seeds.hpp"

using namespace torvex;

namespace {

using Seed = seeds::GgufSeed;

// Takes the list by value so that each string can be moved into its array element.
GgufValue texts(std::vector<std::string> items) {
  GgufArray a;
  for (auto& s : items) a.push_back(GgufValue::str(std::move(s)));
  return GgufValue::arr(std::move(a));
}

// Gives the metadata and tensors the three seeds have in common; callers add their own on top.
// Apart from general.architecture, keys are prefixed with arch, so the prefix and the declared
// architecture always agree. The width 32 recurs in embedding_length, the embedding tensor and the
// norms, and has to be changed in all of them together.
Seed model(const std::string& arch, std::uint32_t layers) {
  Seed s;
  auto k = [&](const char* key) { return fmt::format("{}.{}", arch, key); };
  s.add("general.architecture", GgufValue::str(arch));
  s.add(k("block_count"), GgufValue::u32(layers));
  s.add(k("embedding_length"), GgufValue::u32(32));
  s.add(k("attention.head_count"), GgufValue::u32(2));
  s.add(k("attention.head_count_kv"), GgufValue::u32(1));
  s.add(k("attention.layer_norm_rms_epsilon"), GgufValue::f32(1e-6f));
  s.add(k("ssm.inner_size"), GgufValue::u32(32));
  s.add(k("ssm.state_size"), GgufValue::u32(8));
  s.add(k("ssm.group_count"), GgufValue::u32(2));
  s.add(k("ssm.time_step_rank"), GgufValue::u32(4));
  s.add(k("ssm.conv_kernel"), GgufValue::u32(4));
  s.f32("token_embd.weight", {32, 8});
  for (std::uint32_t i = 0; i < layers; ++i) s.f32(fmt::format("blk.{}.attn_norm.weight", i), {32});
  return s;
}

std::vector<Seed> make_seeds() {
  std::vector<Seed> out;
  out.push_back(model("qwen35", 4));
  {
    // Six blocks with one prediction layer leave five main layers, which is why the sliding window
    // pattern below has five entries. Changing either count means changing the pattern too.
    Seed s = model("sensenova_loop", 6);
    s.add("sensenova_loop.mhc.streams", GgufValue::u32(2));
    s.add("sensenova_loop.mhc.start", GgufValue::u32(1));
    s.add("sensenova_loop.mhc.end", GgufValue::u32(3));
    s.add("sensenova_loop.loop.count", GgufValue::u32(2));
    s.add("sensenova_loop.nextn_predict_layers", GgufValue::u32(1));
    s.add("sensenova_loop.attention.sliding_window", GgufValue::u32(16));
    s.add("sensenova_loop.attention.sliding_window_pattern",
          GgufValue::arr({GgufValue::boolean(true), GgufValue::boolean(false), GgufValue::boolean(true),
                          GgufValue::boolean(false), GgufValue::boolean(true)}));
    // The sections add up to 8, half of the 16 values per head that 32 / 2 heads gives.
    s.add("sensenova_loop.rope.dimension_sections",
          GgufValue::arr({GgufValue::u32(4), GgufValue::u32(2), GgufValue::u32(2), GgufValue::u32(0)}));
    out.push_back(std::move(s));
  }
  {
    // The rotated model. Its zodiv keys are written out in full because k() in model() would put
    // the architecture in front.
    Seed s = model("qwen3moe", 2);
    s.add("qwen3moe.expert_count", GgufValue::u32(2));
    s.add("zodiv.hadamard.version", GgufValue::u32(1));
    s.add("zodiv.hadamard.block_size", GgufValue::u32(8));
    s.add("zodiv.hadamard.transform", GgufValue::str("normalized-sylvester-walsh-hadamard"));
    s.add("zodiv.hadamard.axis", GgufValue::str("input-last-dimension"));
    s.add("zodiv.hadamard.sign_mode", GgufValue::str("explicit"));
    s.add("zodiv.hadamard.gdn_v_grouped", GgufValue::boolean(true));
    s.add("zodiv.hadamard.weight_names", texts({"blk.0.ffn_down_exps.weight", "blk.0.ffn_up_exps.weight"}));
    // One width per named weight, in the same order, each matching that tensor's first dimension:
    // 16 for ffn_down_exps and 32 for ffn_up_exps. Both are multiples of the block size 8.
    s.add("zodiv.hadamard.sign_widths", GgufValue::arr({GgufValue::u32(16), GgufValue::u32(32)}));
    GgufArray values;
    // The signs of both widths lie end to end, 16 + 32 = 48, so this bound must follow
    // sign_widths. Every third is -1, counted across the join: the first list starts with -1 at
    // index 0, while the second, starting at index 16, has its first at index 18.
    for (int i = 0; i < 48; ++i) values.push_back(GgufValue::f32(i % 3 ? 1.0f : -1.0f));
    s.add("zodiv.hadamard.sign_values", GgufValue::arr(values));
    s.f32("blk.0.ffn_up_exps.weight", {32, 16, 2});
    s.f32("blk.0.ffn_down_exps.weight", {16, 32, 2});
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// The exit status is whatever write_gguf_seeds returns, or 2 without a folder.
int main(int argc, char** argv) {
  const char* folder = seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  return seeds::write_gguf_seeds(folder, make_seeds());
}
