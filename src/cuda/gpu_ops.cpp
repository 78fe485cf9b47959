// The products and compute operations whose kernels this build does not have
// yet: each fails at once, naming the operation, and queues nothing.
#include <fmt/core.h>

#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

namespace {

Error not_built(std::string_view op) {
  if (op == "gemv_rows") return Error("gemv_rows unsupported on this backend");
  return Error(fmt::format("cuda: {} is not available: this build has no CUDA kernels for it yet", op));
}

}  // namespace

#define TORVEX_CUDA_NOT_BUILT(slot, kind, qual, ret, name, params, args) \
  ret Gpu::name params {                                               \
    unused_arguments args;                                             \
    return fail(not_built(#name));                                     \
  }
#define TORVEX_CUDA_PENDING(op) TORVEX_OP_##op(TORVEX_CUDA_NOT_BUILT)
#include "cuda/ops_pending.inc"
#undef TORVEX_CUDA_PENDING
#undef TORVEX_CUDA_NOT_BUILT

}  // namespace torvex::cuda
