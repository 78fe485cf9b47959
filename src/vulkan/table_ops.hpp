// Plans of the elementwise, recurrent, hyper-connection and per-layer
// embedding operations whose arguments need checks or whose shapes pick a
// variant (the others record their one dispatch directly), and of the
// Inkling 2 ring clip and attention and the sparse-attention indexer.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"
#include "vulkan/plans.hpp"

namespace torvex::vulkan {

Result<Plan> plan_situ_q(const PlanFacts& f, DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta,
                         float lb, DevAddr out);
// Blocks of bs values (a power of two from 2 to 4096) over rows of n values
// (a multiple of bs); workgroups of min(bs, 128) invocations.
Result<Plan> plan_hadamard(const PlanFacts& f, DevAddr x, DevAddr u, DevAddr s, DevAddr perm, DevAddr out,
                           std::uint64_t n, std::uint64_t bs, std::uint64_t rows);

// ---- Inkling 2 ring clip and attention, indexer (ink_ops.cpp)

struct InkClipArgs {
  DevAddr x = 0, scale = 0;
  std::int32_t w = 0;
  std::uint64_t rows = 0, nt = 0;
  float thr = 0, eps = 0, mul = 1;
  DevAddr dst = 0;
  std::int32_t dst_at0 = 0, ring = 0, pos0 = 0;
  DevAddr pos_ptr = 0;  // the device position (ink_clip_pos); dst_at0 and pos0 unused then
  float log_alpha = 0, log_floor = 0;
  std::uint32_t which = 0;  // 0: the store takes the K cache's mode, 1: the V cache's
};
// `op` names the operation in the refusals ("ink_clip_n" or "ink_clip_pos");
// kv_k and kv_v are the caches' modes.
Result<Plan> plan_ink_clip(std::string_view op, const InkClipArgs& a, std::uint32_t kv_k, std::uint32_t kv_v);

struct InkAttnArgs {
  DevAddr q = 0, r = 0, sink = 0, gate = 0, k = 0, v = 0, bias = 0, sc = 0, out = 0;
  std::int32_t rows = 0, at = 0;  // ink_attn: live ring rows and the current row
  std::int32_t max_rows = 0, ring = 0;
  DevAddr pos_ptr = 0;  // ink_attn2: the device position (rows and at from it)
  std::uint64_t nh = 0;
  std::int32_t nkv = 0, hd = 0, nr = 0, ext = 0;
};
// The chunk pass over (nh, chunks of 64 rows) and the merge over nh.
Result<Plan> plan_ink_attn(const InkAttnArgs& a);

struct InkPrefillArgs {
  DevAddr q = 0, r = 0, sink = 0, gate = 0, kc = 0, vc = 0, kc_new = 0, vc_new = 0, bias = 0, outp = 0;
  std::uint32_t pos = 0;
  std::uint64_t nt = 0, nh = 0;
  std::int32_t nkv = 0, hd = 0, nr = 0, ext = 0, ring = 0, win = 0;
};
Result<Plan> plan_ink_attn_prefill(const InkPrefillArgs& a);

// Pooling of t new raw indexer keys (one workgroup a block, t / 4 + 1).
Plan plan_qsa_pool(DevAddr ik, DevAddr ring, DevAddr pool, DevAddr w, DevAddr step, std::uint64_t t,
                   std::int32_t n_rot, float base, float eps);
// Block scores, then each row's selection.
Plan plan_qsa_select(DevAddr q, DevAddr pool, DevAddr score, DevAddr sel, DevAddr mask, DevAddr step, std::int32_t r0,
                     std::uint64_t rows, std::int32_t nbs, std::int32_t top, std::int32_t sst, std::int32_t mw);

}  // namespace torvex::vulkan
