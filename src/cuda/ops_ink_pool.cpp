// The launchers of the Inkling 2 short convolutions, router and expert-pool
// operations.
#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

namespace {

// The kernels hold a channel's inputs in eight registers.
Result<void> check_taps(const char* op, std::int32_t nc) {
  if (nc > 8) return fail("{}: n_conv={} > 8", op, nc);
  if (nc < 1) return fail("{}: n_conv={} < 1", op, nc);
  return {};
}

// Rounds up to blocks of 256 channels: 257 gives 2 and 0 gives 0. The value is widened before 255
// is added, so the sum cannot wrap.
std::uint64_t blocks_of(std::int32_t n) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(n)) + 255) / 256;
}

}  // namespace

Result<void> Gpu::ink_conv(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out, std::int32_t n,
                           std::int32_t nc, std::int32_t per) {
  TRY(check_taps("ink_conv", nc));
  return launch("ink_conv", dims3(blocks_of(n)), dims3(256), 0, cur, w, taps, hist, out, n, nc, per);
}

// The chunk's outputs, then the history update that overwrites what they
// read: both on one stream.
Result<void> Gpu::ink_conv_batch(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out, std::int32_t n,
                                 std::int32_t nc, std::int32_t per, std::uint64_t nt) {
  // The second launch still reads cur after the first has written out. Sharing one buffer would
  // feed outputs into the history.
  if (out == cur) return fail("ink_conv_batch: out must not alias cur");
  TRY(check_taps("ink_conv_batch", nc));
  // The stream mode is saved and put back before the second launch, so that both go to the same
  // stream and run in order. On different streams the history could change while the outputs are
  // still being computed.
  const auto mode = stream_mode;
  TRY(launch("ink_conv_batch", dims3(blocks_of(n), nt), dims3(256), 0, cur, w, taps, hist, out, n, nc, per, lo32(nt),
             std::int32_t{0}));
  stream_mode = mode;
  // The last argument selects the history update. It has no token extent in its grid: one row of
  // blocks handles the whole chunk, where the output pass had one row per token.
  return launch("ink_conv_batch", dims3(blocks_of(n)), dims3(256), 0, cur, w, taps, hist, out, n, nc, per, lo32(nt),
                std::int32_t{1});
}

Result<void> Gpu::ink_route(DevAddr logits, DevAddr bias, DevAddr ids, DevAddr wts, DevAddr gu_sc, DevAddr dn_sc,
                            DevAddr gsc_out, std::int32_t n, std::int32_t k, float exp_scale, std::uint64_t rows) {
  // One block of 32 threads routes one row. The limits are inclusive, so 512 experts with k = 32
  // pass, and zero is accepted for both.
  if (n > 512 || k > 32 || n < 0 || k < 0) return fail("ink_route: n_expert={} k={}", n, k);
  return launch("ink_route", dims3(rows), dims3(32), 0, logits, bias, ids, wts, gu_sc, dn_sc, gsc_out, n, k,
                exp_scale);
}

Result<void> Gpu::ink_slots(DevAddr ids, DevAddr wts, DevAddr table, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb,
                            std::int32_t nh, std::int32_t h_off, DevAddr step, std::int32_t k) {
  if (k > 32 || k < 0) return fail("ink_slots: k={}", k);
  // A single block does all the work, so the slot table is handled by one group of 256 threads.
  return launch("ink_slots", dims3(1), dims3(256), 0, ids, wts, table, slots, wh, h, mb, nh, h_off, step, k);
}

Result<void> Gpu::ink_ffn_sum_mb(DevAddr acc, DevAddr d, DevAddr wh, std::int32_t k, std::int32_t n, DevAddr mb,
                                 std::int32_t y_off, DevAddr step, DevAddr slots) {
  return launch("ink_ffn_sum_mb", dims3(blocks_of(n)), dims3(256), 0, acc, d, wh, k, n, mb, y_off, step, slots);
}

Result<void> Gpu::ink_ffn_sum_batch(DevAddr acc, DevAddr d, DevAddr wts, std::int32_t ne, std::int32_t n,
                                    std::uint64_t nt, DevAddr cpu) {
  // Each token gets its own row of blocks, whereas ink_ffn_sum_mb covers a single row of n values.
  return launch("ink_ffn_sum", dims3(blocks_of(n), nt), dims3(256), 0, acc, d, wts, ne, n, cpu);
}

}  // namespace torvex::cuda
