// The launcher of the key/value cache store.
#include "backend/kv_format.hpp"
#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

namespace {

// The count is cut to 32 bits, the width of a CUDA grid dimension.
LaunchDims dims(std::uint64_t x) { return LaunchDims{static_cast<std::uint32_t>(x), 1, 1}; }

std::int32_t low32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

// What the cache rows of the two modes need of the head width; both f16
// take any width.
Result<void> check_kv_head(KvMode k_mode, KvMode v_mode, std::uint64_t n, std::uint64_t hd) {
  // Either mode being quantised brings in the rules below for both sides. A row n that is not a
  // whole number of heads is refused as well.
  if (k_mode == KvMode::F16 && v_mode == KvMode::F16) return {};
  if (hd == 0 || hd % 32 != 0 || n % hd != 0) return fail("quantized KV cache: head_dim {} is not a multiple of 32", hd);
  if (!kv_mode_is_turbo(k_mode) && !kv_mode_is_turbo(v_mode)) return {};
  // Together with the limit below this leaves widths 128, 256, 384 and 512.
  if (hd % 128 != 0) return fail("TurboQuant KV needs head_dim divisible by 128, got {}", hd);
  if (hd > 512) return fail("TurboQuant KV supports head_dim up to 512, got {}", hd);
  return {};
}

Result<void> Gpu::kv_store(DevAddr k, DevAddr v, DevAddr kc, DevAddr vc, std::uint64_t n, std::uint64_t ntok,
                           DevAddr step, std::uint64_t hd) {
  TRY(check_kv_head(k_mode, v_mode, n, hd));
  const std::uint64_t total = n * ntok;
  // The check made n a multiple of 128, so this division has no remainder: n = 1024 and 3 tokens
  // give 24 blocks. The other kernel takes any f16 width and rounds up: 300 values need 2 blocks
  // of 256.
  if (kv_mode_is_turbo(k_mode) || kv_mode_is_turbo(v_mode))
    return launch("kv_store_turbo", dims(total / 128), dims(128), 0, k, v, kc, vc, low32(n), low32(total), step,
                  low32(hd));
  return launch("kv_store", dims((total + 255) / 256), dims(256), 0, k, v, kc, vc, low32(n), low32(total), step,
                low32(hd));
}

}  // namespace torvex::cuda
