# Units compiled alone in a unity build (torvex.cmake): each defines a name
# that another unit of its target defines too (a helper of its anonymous
# namespace, a static function, a constant), or calls a function of its own
# that a standard header another unit includes would shadow through
# argument-dependent lookup, or holds a type of its anonymous namespace in a
# class of a named one (g++ warns of that in any file but the one compiled).
# Paths are relative to the source root.
set(TORVEX_OWN_UNITS
  src/cpu_moe/int_simd.cpp
  src/cpu_moe/iq_scalar.cpp
  src/cpu_moe/kquant_int_simd.cpp
  src/cpu_moe/small_scalar.cpp
  src/cpu_moe/small_simd.cpp
  src/cuda/gpu_gemm.cpp
  src/cuda/ops_act.cpp
  src/cuda/ops_attn.cpp
  src/cuda/ops_kv.cpp
  src/cuda/ops_rope.cpp
  src/drafters/dspark.cpp
  src/families/inkling2/device_fast_step.cpp
  src/families/inkling2/device_pool.cpp
  src/families/inkling2/device_pool_prefill.cpp
  src/families/inkling2/device_prefill.cpp
  src/families/inkling2/device_step.cpp
  src/families/raon/entries.cpp
  src/families/raon/speculative.cpp
  src/family_ops/experts_ffn.cpp
  src/gguf/value.cpp
  src/gpu_model/dflash.cpp
  src/gpu_model/encode.cpp
  src/gpu_model/prefill_hc.cpp
  src/gpu_model/prefill_moe.cpp
  src/gpu_model/stages.cpp
  src/grammar/match.cpp
  src/hip/ops_table.cpp
  src/main/interface_command.cpp
  src/quant/decode_avx2.cpp
  src/chat_api/chat_request.cpp
  src/serve/chat_route.cpp
  src/serve/engine_loop.cpp
  src/serve/front_routes.cpp
  src/serve/model_routes.cpp
  src/serve/request_log.cpp
  src/serve/router.cpp
  src/serve/usage.cpp
  src/tokenizer/tokenizer.cpp
  src/vulkan/ink_ops.cpp
  src/vulkan/ops.cpp
  src/vulkan/table_ops.cpp
  src/weights/exact_rows.cpp
  tests/chat/tool_calls_test.cpp
  tests/config/tiny_model_test.cpp
  tests/cpu_moe/matvec_test.cpp
  tests/drafters/dspark_oracle_test.cpp
  tests/drafters/dspark_test.cpp
  tests/engine/chat_terminal_test.cpp
  tests/engine/settings_test.cpp
  tests/engine/settle_test.cpp
  tests/families/gigachat4/forward_test.cpp
  tests/families/inkling2/device_pool_test.cpp
  tests/family_chat/readers_test.cpp
  tests/gpu_model/split_test.cpp
  tests/main/bench_e2e_test.cpp
  tests/main/image_generate_test.cpp
  tests/main/model_opens_test.cpp
  tests/mat/deltanet_test.cpp
  tests/mat/experts_test.cpp
  tests/mat/mla_test.cpp
  tests/ops/draft_test.cpp
  tests/outside/update_test.cpp
  tests/serve/front_test.cpp
  tests/vulkan/table_ops_test.cpp
  tests/weights/lora_test.cpp
)
