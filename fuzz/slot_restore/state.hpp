// The model the slot-restore fuzz target and its seeds share: the host
// double of the GPU model's state services with two slots and two shards,
// the first holding f32 recurrent state.
#pragma once

#include "saved_state/prompt_cache.hpp"
#include "support/host_gpu_state.hpp"

namespace torvex::seeds {

inline ModelConfig slot_model_config() {
  ModelConfig c;
  c.arch = "qwen35";
  c.n_layer = 4;
  c.n_embd = 64;
  c.n_vocab = 300;
  c.n_head = 4;
  c.n_head_kv = 2;
  c.head_dim = 16;
  return c;
}

inline fixture::HostGpuState slot_model() {
  fixture::HostGpuState gpu(slot_model_config(), {{3, {16, 8}, 2, false}, {1, {4}, 0, false}}, 2, 32, 2, 8);
  gpu.model_id.tokenizer_digest = 0x1234;
  gpu.prompt_cache().cache_budget = 1 << 20;
  return gpu;
}

}  // namespace torvex::seeds
