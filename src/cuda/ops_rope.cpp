// The launchers of the rotary embeddings and the fused norm and rotation.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

namespace {

LaunchDims dims(std::uint64_t x) { return LaunchDims{static_cast<std::uint32_t>(x), 1, 1}; }

std::int32_t low32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// A token count divides by the heads per token.
std::uint64_t tokens_of(std::uint64_t rows, std::uint64_t per, const char* op) {
  // No heads per token is a programming error, not bad input, so it ends the process instead of
  // returning a failure.
  if (per == 0) {
    std::fprintf(stderr, "internal error: %s with no heads per token\n", op);
    std::abort();
  }
  // Rounds down: 10 rows at 4 a token count as 2 tokens.
  return rows / per;
}

Result<void> check_head(std::uint64_t n, std::uint64_t n_rot) {
  // A head of 1024 may still rotate at most 512 values, a head of 64 at most 64.
  if (n % 32 != 0 || n_rot > std::min<std::uint64_t>(n, 512)) return fail("rms_norm_rope: head of {}, n_rot {}", n, n_rot);
  return {};
}

// The capacity of the shared sine and cosine table in pairs; at two 4-byte floats a pair it takes
// 1 MiB.
constexpr std::uint64_t kCosSinPairs = 131072;

}  // namespace

// Returns the cached frequency table for this base and n_rot, building it at first use. An empty
// result is no error: it means the table cannot be built now. The lock is held throughout, so two
// threads cannot build the same table twice.
Result<std::optional<DevAddr>> cuda_rope_freq(Gpu& g, float base, std::uint32_t n_rot) {
  std::lock_guard<std::mutex> lock(g.rope_mu);
  // The base is keyed by its bits, so the lookup is exact and needs no ordering of floats.
  const std::pair<std::uint32_t, std::uint32_t> key{std::bit_cast<std::uint32_t>(base), n_rot};
  if (auto it = g.rope_freqs.find(key); it != g.rope_freqs.end()) return std::optional<DevAddr>{it->second.addr};
  const Driver& d = *g.ctx->driver;
  TRY(g.ctx->enter());
  int capturing = 0;
  if (CUresult r = d.cuStreamIsCapturing(g.main_stream, &capturing); r != CUDA_SUCCESS)
    return fail(driver_error("cuStreamIsCapturing", r));
  // While the main stream is being captured, a launch would be recorded into the graph instead of
  // run, and waiting on the stream is not allowed. The request is noted in rope_pending and the
  // caller goes on without a table.
  if (capturing != 0) {
    g.rope_pending.emplace_back(base, n_rot);
    return std::optional<DevAddr>{};
  }
  // Eight bytes for each rotated pair, so n_rot = 128 takes 512 bytes; at least one pair keeps the
  // allocation from being empty.
  GpuBuffer table = TRY(g.alloc(std::max<std::uint64_t>(n_rot / 2, 1) * 8));
  // On the main stream whatever the stream mode.
  const std::int64_t mode = g.stream_mode;
  g.stream_mode = -1;
  auto launched = g.launch("rope_freq", dims(1), dims(256), 0, table.addr, base, low32(n_rot));
  // The mode is restored before the result is examined, so a failed launch cannot leave it
  // changed.
  g.stream_mode = mode;
  TRY(std::move(launched));
  // The sine and cosine table is made once, along with the first frequency table, and serves all
  // bases and widths. Until then cuda_rope_cs finds no table and returns empty.
  if (!g.rope_cs_table.owner) g.rope_cs_table = TRY(g.alloc(2 * kCosSinPairs * 4));
  // The wait comes before the table enters the map, so a later hit never hands out one whose
  // launch is still running.
  TRY(g.wait_main_stream());
  // The address is read first because the next line moves the buffer away.
  const DevAddr addr = table.addr;
  g.rope_freqs.emplace(key, std::move(table));
  return std::optional<DevAddr>{addr};
}

// Fills the one shared table for this step and returns its address, or empty when the kernel has
// to compute the values itself. Each call overwrites the last contents, so the launch that reads
// them must follow on the same stream before the next fill.
Result<std::optional<DevAddr>> cuda_rope_cs(Gpu& g, DevAddr step, DevAddr kvt, std::uint32_t nt, std::uint32_t n_rot,
                                            DevAddr fr) {
  DevAddr table = 0;
  {
    // The lock covers only the look at the buffer. It must not be held by a caller, since the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lock(g.rope_mu);
    table = g.rope_cs_table.owner ? g.rope_cs_table.addr : 0;
  }
  const std::uint64_t c = std::uint64_t{nt} * (n_rot / 2);
  // With n_rot = 128 a token takes 64 pairs, so up to 2048 tokens fit. Mode -1 is the main stream;
  // in other modes the table is left alone, as its writes and reads would not be sure to run in
  // order.
  if (!table || c == 0 || c > kCosSinPairs || !fr || g.stream_mode != -1) return std::optional<DevAddr>{};
  TRY(g.launch("rope_cs", dims((c + 255) / 256), dims(256), 0, table, step, kvt, low32(nt), low32(n_rot), fr));
  return std::optional<DevAddr>{table};
}

Result<void> Gpu::rope_range(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per,
                             std::uint64_t n_rot, DevAddr step, float base, std::uint64_t lo, std::uint64_t hi) {
  // One block a token and one thread a rotated pair.
  return launch("rope_neox", dims(tokens_of(rows, per, "rope_range")), dims(n_rot / 2), 0, x, stride, low32(per),
                low32(n_rot), step, base, low32(lo), low32(hi));
}

Result<void> Gpu::ds_rope(DevAddr x, std::int32_t xs, DevAddr y, std::int32_t ys, std::uint64_t rows, std::int32_t nh,
                          std::int32_t hd, std::int32_t ow, std::int32_t n_rot, DevAddr cs, bool inverse, float scale,
                          DevAddr sink) {
  // Through uint32 a negative size becomes a huge one, so n_rot = -1 against hd = 128 fails the
  // first test.
  const auto u = [](std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)); };
  // The sink is used as an offset in the output row: nh values from there must end within ow. The
  // first half of that test catches a sum that wraps around 64 bits.
  if (u(n_rot) > u(hd) || u(n_rot) % 2 != 0 || u(xs) < u(hd) || u(ys) < u(ow) ||
      (sink != 0 && (u(nh) + sink < sink || u(nh) + sink > u(ow))))
    return fail("ds_rope: bad shape");
  const std::uint64_t values = rows * u(ow);
  // Rounds up without adding to values first, so it cannot overflow: 1000 values give 3 + 1 = 4
  // blocks.
  return launch("ds_rope", dims(values / 256 + (values % 256 != 0)), dims(256), 0, x, xs, y, ys, low32(rows), nh, hd,
                ow, n_rot, cs, std::int32_t{inverse ? 1 : 0}, scale, std::uint64_t{sink});
}

Result<void> Gpu::rms_norm_rope(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n,
                                std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot, DevAddr step,
                                float base) {
  // Zero for v and both caches means rotation alone, which also skips the check of the cache
  // modes.
  return rms_norm_rope_kv(x, x_stride, w, out, n, rows, eps, per, n_rot, step, base, 0, 0, 0);
}

// The frequency table of the layer's rotation and the step's (sine, cosine)
// table for nt tokens, each a device address or 0 (the kernel computes what
// it does not get).
namespace {

Result<std::pair<DevAddr, DevAddr>> rope_tables(Gpu& g, float base, std::uint64_t n_rot, DevAddr step, DevAddr kvt,
                                                std::uint64_t nt) {
  // The frequencies come first: the second table is computed from them, and its buffer is
  // allocated while the first frequency table is built.
  const std::optional<DevAddr> fr = TRY(cuda_rope_freq(g, base, static_cast<std::uint32_t>(n_rot)));
  // A token count past 32 bits would be cut by the casts below, so only the frequencies are
  // returned.
  if (nt > std::numeric_limits<std::uint32_t>::max()) return std::pair<DevAddr, DevAddr>{fr.value_or(0), 0};
  const std::optional<DevAddr> cs = TRY(
      cuda_rope_cs(g, step, kvt, static_cast<std::uint32_t>(nt), static_cast<std::uint32_t>(n_rot), fr.value_or(0)));
  return std::pair<DevAddr, DevAddr>{fr.value_or(0), cs.value_or(0)};
}

}  // namespace

Result<void> Gpu::rms_norm_rope_kv(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n,
                                   std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot, DevAddr step,
                                   float base, DevAddr v, DevAddr kc, DevAddr vc) {
  TRY(check_head(n, n_rot));
  // The width passes as both row and head size, so only the rules on the head width can fail here.
  if (kc != 0) TRY(check_kv_head(k_mode, v_mode, n, n));
  const std::uint64_t nt = tokens_of(rows, per, "rms_norm_rope");
  const DevAddr none = 0;
  const auto [fr, cs] = TRY(rope_tables(*this, base, n_rot, step, none, nt));
  // One block a row, with 128 threads for heads up to 128 wide and 256 above. The query arguments
  // are zero in this form.
  return launch("rms_norm_rope", dims(rows), dims(n <= 128 ? 128 : 256), 0, x, x_stride, w, out, low32(n), eps,
                low32(per), low32(n_rot), step, base, v, kc, vc, std::int32_t{0}, none, std::int32_t{0}, none, none,
                std::int32_t{0}, fr, none, cs);
}

Result<void> Gpu::rms_norm_rope_qkv(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo, std::uint64_t qrows,
                                    std::uint64_t qper, DevAddr x, DevAddr w, DevAddr out, std::uint64_t rows,
                                    std::uint64_t per, std::uint64_t n, float eps, std::uint64_t n_rot, DevAddr step,
                                    float base, DevAddr v, DevAddr kc, DevAddr vc) {
  TRY(check_head(n, n_rot));
  if (kc != 0) TRY(check_kv_head(k_mode, v_mode, n, n));
  // Tokens are counted from the key rows; the query rows have their own heads per token and only
  // add to the grid.
  const std::uint64_t nt = tokens_of(rows, per, "rms_norm_rope_qkv");
  const DevAddr none = 0;
  const auto [fr, cs] = TRY(rope_tables(*this, base, n_rot, step, none, nt));
  // Query and key rows share one launch, and qrows tells the kernel how many of the blocks are
  // queries. The x rows lie n values apart, while queries bring their own stride.
  return launch("rms_norm_rope", dims(qrows + rows), dims(n <= 128 ? 128 : 256), 0, x, low32(n), w, out, low32(n), eps,
                low32(per), low32(n_rot), step, base, v, kc, vc, low32(qrows), qx, q_stride, qw, qo, low32(qper), fr,
                none, cs);
}

Result<void> Gpu::rms_norm_rope_batch(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo, std::uint64_t qper,
                                      DevAddr x, DevAddr w, DevAddr out, std::uint64_t per, std::uint64_t n, float eps,
                                      std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kvt,
                                      std::uint64_t nt) {
  TRY(check_head(n, n_rot));
  if (kvt != 0) TRY(check_kv_head(k_mode, v_mode, n, n));
  const DevAddr none = 0;
  // Here the table is built with kvt as well as step, where the other two forms pass 0 for it.
  const auto [fr, cs] = TRY(rope_tables(*this, base, n_rot, step, kvt, nt));
  // The token count is given, so the grid follows from it: 3 tokens with 8 key heads and 32 query
  // heads make 120 blocks, 96 of them for queries. The single cache addresses stay 0 because kvt
  // takes their place.
  return launch("rms_norm_rope", dims(nt * (per + qper)), dims(n <= 128 ? 128 : 256), 0, x, low32(n), w, out, low32(n),
                eps, low32(per), low32(n_rot), step, base, v, none, none, low32(nt * qper), qx, q_stride, qw, qo,
                low32(qper), fr, kvt, cs);
}

}  // namespace torvex::cuda
