// The launchers of the elementwise and gated activations, the
// hyper-connection and per-layer-embedding operations and the Inkling 2
// depth mix and loop controllers.
#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

namespace {

// Each extent is cut to 32 bits without a check, so callers must keep block counts within that
// range.
LaunchDims dims(std::uint64_t x, std::uint64_t y = 1, std::uint64_t z = 1) {
  return LaunchDims{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(z)};
}

// Division rounded up, without the overflow that adding size - 1 first could cause: 257 values in
// tiles of 256 give 2, and 0 gives 0.
std::uint64_t tiles(std::uint64_t n, std::uint64_t size) { return n / size + (n % size != 0); }

// Kernel parameters are 32-bit here. The low bits are kept, so a count above 2147483647 reaches
// the kernel as a negative number.
std::int32_t low32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace

// Blocks of 256 threads cover the values, rounded up. For n = 1000 there are 4 blocks with 1024
// threads, so n is passed along to tell the 24 surplus threads apart.
Result<void> Gpu::add(DevAddr x, DevAddr y, std::uint64_t n) {
  return launch("add", dims(tiles(n, 256)), dims(256), 0, x, y, low32(n));
}

Result<void> Gpu::swiglu(DevAddr g, DevAddr u, std::uint64_t n) {
  return launch("swiglu", dims(tiles(n, 256)), dims(256), 0, g, u, low32(n));
}

Result<void> Gpu::swiglu_clamp(DevAddr g, DevAddr u, std::uint64_t n, float lim) {
  return launch("swiglu_clamp", dims(tiles(n, 256)), dims(256), 0, g, u, low32(n), lim);
}

Result<void> Gpu::softcap(DevAddr x, std::uint64_t n, float cap) {
  return launch("softcap", dims(tiles(n, 256)), dims(256), 0, x, low32(n), cap);
}

// The rows are laid end to end in one run of blocks, so a block may span two rows: n = 300 with 2
// rows gives 600 values in 3 blocks.
Result<void> Gpu::situ(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb) {
  return launch("situ", dims(tiles(n * rows, 256)), dims(256), 0, y, low32(n), low32(rows), sc, beta, lb);
}

Result<void> Gpu::situ_q(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb,
                         DevAddr out) {
  if (n % 32 != 0) return fail("situ_q: n ({}) must be a multiple of 32", n);
  // Unlike situ, each row has its own blocks here, so no block crosses a row: n = 320 with 2 rows
  // gives a grid of 2 by 2.
  return launch("situ_q", dims(tiles(n, 256), rows), dims(32), 0, y, low32(n), sc, beta, lb, out);
}

Result<void> Gpu::swiglu_q(DevAddr g, DevAddr u, std::uint64_t n, std::uint64_t rows, DevAddr out) {
  // The int8 groups are whole groups of 32, as for situ_q.
  if (n % 32 != 0) return fail("swiglu_q: n ({}) must be a multiple of 32", n);
  return launch("swiglu_q", dims(tiles(n, 256), rows), dims(32), 0, g, u, low32(n), out);
}

Result<void> Gpu::hc_silu(DevAddr x, float sc, std::uint64_t n) {
  return launch("hc_silu", dims(tiles(n, 256)), dims(256), 0, x, sc, low32(n));
}

namespace {

// The mHC form keeps at most 4 streams in fixed arrays.
Result<void> check_streams(const char* op, std::uint32_t hc) {
  // Bit 0x100 of hc marks the mHC form and the low byte holds the stream count. 0x104 passes and
  // 0x105 fails, while 5 without the bit is not limited here.
  if ((hc & 0x100) && (hc & 0xff) > 4) return fail("{}: {} mHC streams, at most 4", op, hc & 0xff);
  return {};
}

}  // namespace

Result<void> Gpu::hc_mix(DevAddr xn, DevAddr g, DevAddr out, std::uint64_t n, std::uint32_t hc, std::uint64_t tokens) {
  TRY(check_streams("hc_mix", hc));
  return launch("hc_mix", dims(tiles(n, 256), tokens), dims(256), 0, xn, g, out, low32(n), static_cast<std::int32_t>(hc));
}

Result<void> Gpu::hc_write(DevAddr r, DevAddr out, DevAddr inj, std::uint64_t n, std::uint32_t hc,
                           std::uint64_t tokens, bool clear) {
  TRY(check_streams("hc_write", hc));
  // The flag is widened to 32 bits because a C++ bool would be passed as a single byte.
  return launch("hc_write", dims(tiles(n, 256), tokens), dims(256), 0, r, out, inj, low32(n),
                static_cast<std::int32_t>(hc), std::int32_t{clear ? 1 : 0});
}

Result<void> Gpu::ple_gate(DevAddr key, DevAddr query, DevAddr value, DevAddr gated, std::uint64_t n,
                           std::uint64_t streams, std::uint64_t tokens) {
  // One block serves one stream of one token. The grid does not grow with n, so a block has all n
  // values to work through.
  return launch("ple_gate", dims(streams, tokens), dims(256), 0, key, query, value, gated, low32(n));
}

Result<void> Gpu::ple_conv(DevAddr r, DevAddr gated, DevAddr norm, DevAddr kw, DevAddr ring, DevAddr step,
                           std::uint64_t d, std::uint64_t nt) {
  // The token count is a parameter and not a grid extent: each block owns up to 256 channels and
  // handles them for all nt tokens.
  return launch("ple_conv", dims(tiles(d, 256)), dims(256), 0, r, gated, norm, kw, ring, step, low32(d), low32(nt));
}

Result<void> Gpu::ink_mix_batch(DevAddr blocks, std::int32_t nb, DevAddr cur, DevAddr q, std::uint64_t qrows,
                                DevAddr out, std::int32_t n, std::uint64_t nt) {
  // The kernel keeps the scale and score of at most five states.
  if (nb < 0 || nb > 4) return fail("ink_mix_batch: {} saved states, 0 to 4", nb);
  return launch("ink_mix", dims(qrows, nt), dims(256), 0, blocks, nb, cur, q, out, n, low32(nt));
}

// Runs in two steps linked by the gate buffer, so the order matters and a failed first launch
// stops the second. The tiled pair takes 64 tokens per block and needs n in whole groups of 64, a
// rank of at most 64 and at least 64 tokens. With n = 128, count = 3 and nt = 100 its output grid
// is 3 by 2 by 2, where the general form uses 1 by 3 by 100.
Result<void> Gpu::ink_ctrl_batch(DevAddr down, DevAddr gain, DevAddr forget, DevAddr cur, std::int32_t nins,
                                 DevAddr msg, DevAddr gate, DevAddr out, std::int32_t n, std::int32_t rank,
                                 std::uint64_t count, std::uint64_t nt) {
  if (nins < 1) return fail("ink_ctrl_batch: {} controller inputs, at least 1", nins);
  const std::int32_t t = low32(nt);
  if (n % 64 == 0 && rank <= 64 && nt >= 64 && switches.ctrl_tile) {
    TRY(launch("ink_ctrl_gate_b", dims(count, tiles(nt, 64)), dims(256), 0, down, cur, nins, msg, gate, n, rank, t));
    return launch("ink_ctrl_out_b", dims(count, static_cast<std::uint32_t>(n) / 64, tiles(nt, 64)), dims(256), 0, gain,
                  forget, gate, cur, nins, msg, out, n, rank, t);
  }
  TRY(launch("ink_ctrl_gate", dims(static_cast<std::uint32_t>(rank), count, nt), dims(256), 0, down, cur, nins, msg,
             gate, n, rank, t));
  return launch("ink_ctrl_out", dims(tiles(static_cast<std::uint32_t>(n), 256), count, nt), dims(256), 0, gain, forget,
                gate, cur, nins, msg, out, n, rank, t);
}

}  // namespace torvex::cuda
