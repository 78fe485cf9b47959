// The kernel operations of the HIP back end that have no launcher: the
// operations HIP does not offer, refused as the interface's stubs word them,
// and the expert prefetch, which does nothing here.
#include <fmt/core.h>

#include "hip/backend.hpp"

namespace torvex::hip {

// Not offered on HIP: the interface's stubs with the back end's name.
#define TORVEX_HIP_UNAVAILABLE(slot, kind, qual, ret, name, params, args) \
  ret HipBackend::name params {                                           \
    unused_arguments args;                                                \
    return fail(not_implemented("hip", kUnavailable_##name));             \
  }
constexpr const char* kUnavailable_swiglu_clamp = "swiglu_clamp not implemented";
constexpr const char* kUnavailable_ds_rope = "ds_rope not implemented";
constexpr const char* kUnavailable_attn_sel = "attention over key lists not implemented";
constexpr const char* kUnavailable_idx_score = "indexer scores not implemented";
constexpr const char* kUnavailable_mla_attn = "MLA attention not implemented";
constexpr const char* kUnavailable_vit_norm = "vit_norm not implemented";
constexpr const char* kUnavailable_vit_bias = "vit_bias not implemented";
constexpr const char* kUnavailable_vit_rope = "vit_rope not implemented";
constexpr const char* kUnavailable_vit_attn = "vision attention not implemented";
TORVEX_OP_swiglu_clamp(TORVEX_HIP_UNAVAILABLE)
TORVEX_OP_ds_rope(TORVEX_HIP_UNAVAILABLE)
TORVEX_OP_attn_sel(TORVEX_HIP_UNAVAILABLE)
TORVEX_OP_idx_score(TORVEX_HIP_UNAVAILABLE)
TORVEX_OP_mla_attn(TORVEX_HIP_UNAVAILABLE)
TORVEX_OP_vit_norm(TORVEX_HIP_UNAVAILABLE)
TORVEX_OP_vit_bias(TORVEX_HIP_UNAVAILABLE)
TORVEX_OP_vit_rope(TORVEX_HIP_UNAVAILABLE)
TORVEX_OP_vit_attn(TORVEX_HIP_UNAVAILABLE)
#undef TORVEX_HIP_UNAVAILABLE

// gemv_rows is refused as on every back end without it; the expert prefetch
// does nothing here.
#define TORVEX_HIP_NO_ROWS(slot, kind, qual, ret, name, params, args) \
  ret HipBackend::name params {                                       \
    unused_arguments args;                                            \
    return fail("gemv_rows unsupported on this backend");             \
  }
TORVEX_OP_gemv_rows(TORVEX_HIP_NO_ROWS)
#undef TORVEX_HIP_NO_ROWS
#define TORVEX_HIP_NOTHING(slot, kind, qual, ret, name, params, args) \
  ret HipBackend::name params {                                       \
    unused_arguments args;                                            \
    return {};                                                        \
  }
TORVEX_OP_moe_prefetch(TORVEX_HIP_NOTHING)
#undef TORVEX_HIP_NOTHING

}  // namespace torvex::hip
