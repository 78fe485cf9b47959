// The launchers of the expert routing, the expert-slot prefetch and the
// expert combines.
#include <algorithm>

#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

namespace {

// One warp holds 16 logits a lane and at most 32 choices; a token cannot
// choose more experts than it has, nor none.
Result<void> check_topk(const char* op, std::uint64_t n, std::uint64_t k) {
  if (n > 512 || k > 32 || k > n || k == 0) return fail("{}: {} experts, top {}", op, n, k);
  return {};
}

}  // namespace

Result<void> Gpu::router_topk(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr ids, DevAddr wts,
                              std::uint64_t tokens, bool sigmoid) {
  TRY(check_topk("router_topk", n, k));
  return launch("router_topk", dims3(tokens), dims3(32), 0, p, lo32(n), lo32(k), extra_scale, ids, wts,
                std::int32_t{sigmoid ? 1 : 0});
}

Result<void> Gpu::moe_route(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr table, DevAddr ids,
                            DevAddr wts, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb, std::uint64_t nh,
                            std::uint64_t h_off, DevAddr step, std::uint64_t t, DevAddr pid, bool sigmoid) {
  TRY(check_topk("moe_route", n, k));
  return launch("moe_route", dims3(1), dims3(256), 0, p, lo32(n), lo32(k), extra_scale, table, ids, wts, slots, wh, h,
                mb, lo32(nh), lo32(h_off), step, lo32(t), pid, std::int32_t{sigmoid ? 1 : 0});
}

// The slot offset is formed in 64 bits (a pool past 4 GiB prefetches its
// own lines).
Result<void> Gpu::moe_prefetch(DevAddr ids, std::uint64_t k, DevAddr table, DevAddr base, std::uint64_t stride,
                               std::uint64_t bytes) {
  const std::uint64_t lines = static_cast<std::uint32_t>(bytes / 128);
  return launch("moe_prefetch", dims3(std::max<std::uint64_t>(1, (lines + 255) / 256), k), dims3(256), 0, ids,
                lo32(k), table, base, stride, bytes);
}

Result<void> Gpu::moe_combine(DevAddr x, DevAddr ye, DevAddr w, std::uint64_t k, DevAddr sh, DevAddr sg, DevAddr mb,
                              std::uint64_t y_off, DevAddr step, DevAddr slots, std::uint64_t n, std::uint64_t t) {
  return launch("moe_combine", dims3((n + 255) / 256, t), dims3(256), 0, x, ye, w, lo32(k), sh, sg, mb, lo32(y_off),
                step, slots, lo32(n));
}

Result<void> Gpu::moe_combine_seq(DevAddr x, DevAddr ye, DevAddr wts, DevAddr inv, std::int32_t k, DevAddr sh,
                                  DevAddr sg, std::uint64_t n, std::uint64_t t) {
  return launch("moe_combine_seq", dims3((t * n + 255) / 256), dims3(256), 0, x, ye, wts, inv, k, sh, sg, lo32(n),
                lo32(t));
}

}  // namespace torvex::cuda
