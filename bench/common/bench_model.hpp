// The dense hybrid model the decode benchmarks run on (the model speed bench
// and the bench command's figure): 16 layers of width 1024 with Q8_0
// matrices, large enough that its weights come from DRAM.
#pragma once

#include "quant/quant_type.hpp"
#include "support/tiny_model.hpp"

namespace torvex::bench {

inline fixture::TinyModelOptions dense_bench_model_options(bool vocabulary) {
  fixture::TinyModelOptions o;
  o.arch = "qwen35";
  o.n_layer = 16;
  o.n_embd = 1024;
  o.n_head = 8;
  o.n_head_kv = 2;
  o.head_dim = 128;
  o.n_ff = 3072;
  o.ssm_d_inner = 2048;
  o.ssm_d_state = 128;
  o.ssm_n_group = 8;
  o.ssm_dt_rank = 16;
  o.matrix_type = QuantType::Q8_0;
  o.vocabulary = vocabulary;
  return o;
}

}  // namespace torvex::bench
