// The launchers of the delta-net gates and recurrence and of the causal
// convolutions.
#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

namespace {

std::uint64_t up(std::int64_t v, std::uint64_t by) {
  const auto u = static_cast<std::uint64_t>(static_cast<std::uint32_t>(v));
  return (u + by - 1) / by;
}

// The state rows a warp of the recurrence holds (512 / dk), after the check
// of the head sizes.
Result<std::uint64_t> deltanet_rows(std::int32_t dk, std::int32_t dv) {
  if ((dk != 32 && dk != 64 && dk != 128 && dk != 256) || dv % (512 / dk) != 0)
    return fail("deltanet: head dims {}/{} unsupported", dk, dv);
  return static_cast<std::uint64_t>(512 / dk);
}

}  // namespace

Result<void> Gpu::ssm_gates(DevAddr beta, DevAddr g, DevAddr dt_bias, DevAddr a, std::uint64_t n, std::int32_t nv) {
  return launch("ssm_gates", dims3((n + 255) / 256), dims3(256), 0, beta, g, dt_bias, a,
                static_cast<std::int32_t>(static_cast<std::uint32_t>(n)), nv);
}

Result<void> Gpu::deltanet_seq(DevAddr y, DevAddr s, DevAddr beta, DevAddr g, DevAddr dtb, DevAddr ga, DevAddr o,
                               std::int32_t nk, std::int32_t nv, bool ilv, std::int32_t dk, std::int32_t dv,
                               float scale, std::int32_t t, std::int32_t ych, DevAddr snap, std::int32_t nsnap) {
  const std::uint64_t r = TRY(deltanet_rows(dk, dv));
  const DevAddr none = 0;
  return launch("deltanet_seq", dims3(static_cast<std::uint32_t>(nv), up(dv, 8 * r)), dims3(256), 0, y, s, beta, g, o,
                nk, nv, std::int32_t{ilv ? 1 : 0}, dk, dv, scale, t, ych, snap, nsnap, dtb, ga, none);
}

// Without a device table the rows run one call each over the host list.
Result<void> Gpu::deltanet_seq_multi(DevAddr y, DevAddr tab, std::span<const DevAddr> states, DevAddr beta, DevAddr g,
                                     DevAddr o, std::int32_t nk, std::int32_t nv, bool ilv, std::int32_t dk,
                                     std::int32_t dv, float scale, std::int32_t ych) {
  if (tab == 0) return Backend::deltanet_seq_multi(y, tab, states, beta, g, o, nk, nv, ilv, dk, dv, scale, ych);
  const std::uint64_t r = TRY(deltanet_rows(dk, dv));
  const DevAddr none = 0;
  return launch("deltanet_seq", dims3(static_cast<std::uint32_t>(nv), up(dv, 8 * r), states.size()), dims3(256), 0, y,
                none, beta, g, o, nk, nv, std::int32_t{ilv ? 1 : 0}, dk, dv, scale, std::int32_t{1}, ych, none,
                std::int32_t{0}, none, none, tab);
}

Result<void> Gpu::conv_silu(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch, std::int32_t kw,
                            std::int32_t nn, float eps) {
  const DevAddr none = 0;
  return launch("conv_silu", dims3(up(ch, 128)), dims3(128), 0, qkv, state, w, y, ch, kw, nn, eps, none);
}

// Without a device table the rows run one call each over the host list.
Result<void> Gpu::conv_silu_multi(DevAddr qkv, DevAddr tab, std::span<const DevAddr> states, DevAddr w, DevAddr y,
                                  std::int32_t ch, std::int32_t kw, float eps) {
  if (tab == 0) return Backend::conv_silu_multi(qkv, tab, states, w, y, ch, kw, eps);
  const DevAddr none = 0;
  return launch("conv_silu", dims3(up(ch, 128), states.size()), dims3(128), 0, qkv, none, w, y, ch, kw, std::int32_t{0},
                eps, tab);
}

Result<void> Gpu::conv_state(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch, std::int32_t kw,
                             std::int32_t t, DevAddr snap, std::int32_t nsnap) {
  const std::uint64_t values = static_cast<std::uint64_t>(static_cast<std::uint32_t>(t)) *
                               static_cast<std::uint32_t>(ch);
  // The update overwrites what the convolution reads: both on one stream,
  // also where launches alternate between the two.
  const auto mode = stream_mode;
  TRY(launch("conv_seq", dims3((values + 255) / 256), dims3(256), 0, qkv, state, w, y, ch, kw, t));
  stream_mode = mode;
  return launch("conv_state", dims3(up(ch, 256)), dims3(256), 0, qkv, state, ch, kw, t, snap, nsnap);
}

Result<void> Gpu::dflash2_conv(DevAddr x, DevAddr dyn, DevAddr base, DevAddr out, std::int32_t h, std::int32_t gs,
                               std::int32_t k, std::int32_t t, std::int32_t part) {
  return launch("dflash2_conv", dims3(up(h, 256), static_cast<std::uint32_t>(t)), dims3(256), 0, x, dyn, base, out, h,
                gs, k, t, part);
}

}  // namespace torvex::cuda
