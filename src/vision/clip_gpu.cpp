// The CLIP tower's encoder blocks on the vision back end: the token matrix
// uploaded once, every block on device buffers, one download at the end.
#include <atomic>

#include <fmt/format.h>

#include "base/log.hpp"
#include "vision/clip_tower.hpp"
#include "vision/products.hpp"
#include "vision/tensor_ops.hpp"

namespace torvex {

namespace {

// More patches than this are refused by run_blocks, which counts as a runner failure like any
// other.
constexpr std::uint64_t kMaxTokens = 65535;
// The feed-forward step takes this many rows at a time, so its wide scratch buffer stays bounded:
// 5000 patches run as 2048, 2048 and 904 rows.
constexpr std::uint64_t kChunkRows = 2048;
// Must equal kBase in clip_tower, or the CPU and GPU paths would rotate by different angles.
constexpr float kRopeBase = 10000.0f;

// Set by the first failure of the runner; the tower then keeps its blocks
// on the CPU for the rest of the process.
std::atomic<bool> clip_tower_gpu_failed{false};

Result<GpuBuffer> upload_floats(Backend& b, std::span<const float> v) {
  GpuBuffer buf = TRY(b.alloc(v.size() * 4));
  TRY(b.upload(v.data(), v.size() * 4, buf, 0));
  return buf;
}

// A block vector decoded whole, of exactly n values.
Result<std::vector<float>> block_vector(const VisionProjector& p, const std::string& name, std::string_view suffix,
                                        std::uint64_t n) {
  std::vector<float> v = TRY(mmproj_tensor_f32(p, name));
  if (v.size() != n) return fail("vision: {} is not {} long", suffix, n);
  return v;
}

// Here ne0 is the input width and ne1 the number of output rows. run_blocks slices attn_qkv by
// pointer arithmetic, so the shape has to be checked first.
Result<TensorView> block_matrix(const VisionProjector& p, const std::string& name, std::string_view suffix,
                                std::uint64_t ne0, std::uint64_t ne1) {
  const TensorView t = TRY(mmproj_tensor(p, name));
  if (t.ne0 != ne0 || t.ne1 != ne1) return fail("vision: {} is {}x{}, not {}x{}", suffix, t.ne0, t.ne1, ne0, ne1);
  return t;
}

// Runs every block over x, which holds n rows of h floats in merge-block order. x is replaced only
// after the final download succeeds, so an error at any step leaves it intact for the CPU path.
Result<void> run_blocks(Backend& b, const VisionProjector& p, std::vector<float>& x, std::uint64_t m,
                        std::uint64_t mw, float sc, VisionActivation act) {
  const ClipHparams& hp = p.hparams;
  const std::uint64_t h = hp.embedding_length, nh = hp.head_count, hd = hp.head_dim, nb = hp.block_count;
  const std::uint64_t f = hp.feed_forward_length;
  const float eps = hp.layer_norm_epsilon;
  const std::uint64_t n = h == 0 ? 0 : x.size() / h;
  // The products read their inputs at a row stride of h, which a widened
  // matrix (ne0 not a multiple of 64) would read past.
  if (n == 0 || n > kMaxTokens || x.size() != n * h || nh * hd != h || h % 64 != 0)
    return fail("vision: {} patches or the head shape do not fit the GPU blocks", n);
  // The feed-forward width rounded up to a multiple of 64, used as the row stride of the scratch
  // buffer: f = 4100 gives 4160.
  const std::uint64_t pw = (f + 63) / 64 * 64, rows_s = std::min(n, kChunkRows);
  const std::uint64_t bytes = n * h * 4;
  const GpuBuffer xd = TRY(upload_floats(b, x));
  // These four are reused within a block: nbuf holds the normed input and later the attention
  // result, and q also takes the outputs of attn_out and ffn_down.
  const GpuBuffer nbuf = TRY(b.alloc(bytes)), q = TRY(b.alloc(bytes)), k = TRY(b.alloc(bytes)), v = TRY(b.alloc(bytes));
  const GpuBuffer s = TRY(b.alloc(rows_s * pw * 4));
  // Columns f to pw lie outside what the bias step covers; zeroing gives them a defined value if a
  // widened down matrix reads them.
  TRY(b.zero(s));
  const auto hs = static_cast<std::int32_t>(h), ps = static_cast<std::int32_t>(pw);
  for (std::uint64_t i = 0; i < nb; ++i) {
    auto name = [&](std::string_view suffix) { return fmt::format("v.blk.{}.{}", i, suffix); };
    const TensorView wqkv = TRY(block_matrix(p, name("attn_qkv.weight"), "attn_qkv.weight", h, 3 * h));
    const TensorView wo = TRY(block_matrix(p, name("attn_out.weight"), "attn_out.weight", h, h));
    const TensorView wup = TRY(block_matrix(p, name("ffn_up.weight"), "ffn_up.weight", h, f));
    const TensorView wdown = TRY(block_matrix(p, name("ffn_down.weight"), "ffn_down.weight", f, h));
    // The order here must match the index of each reference bound below.
    const std::pair<const char*, std::uint64_t> vectors[] = {
        {"ln1.weight", h}, {"ln1.bias", h},           {"ln2.weight", h}, {"ln2.bias", h},
        {"attn_qkv.bias", 3 * h}, {"attn_out.bias", h}, {"ffn_up.bias", f}, {"ffn_down.bias", h}};
    std::vector<GpuBuffer> vec;
    for (const auto& [suffix, len] : vectors)
      vec.push_back(TRY(upload_floats(b, TRY(block_vector(p, name(suffix), suffix, len)))));
    const GpuBuffer &ln1w = vec[0], &ln1b = vec[1], &ln2w = vec[2], &ln2b = vec[3], &bqkv = vec[4], &bo = vec[5],
                    &bup = vec[6], &bdown = vec[7];

    TRY(b.vit_norm(xd.addr, nbuf.addr, ln1w.addr, ln1b.addr, n, hs, eps));
    // Bytes per matrix row, taken from the stored length so that no element size is assumed. With
    // h = 1152, the second third covers rows 1152 to 2303.
    const std::uint64_t row = wqkv.len / wqkv.ne1;
    const GpuBuffer* outs[] = {&q, &k, &v};
    for (std::uint64_t third = 0; third < 3; ++third) {
      TensorView part = wqkv;
      part.data = wqkv.data + third * h * row;
      part.len = h * row;
      part.ne1 = h;
      const auto dm = TRY(upload_vision_matrix(b, part));
      TRY(b.gemm(dm.first, n, nbuf.addr, hs, outs[third]->addr, hs, 0));
      TRY(b.vit_bias(outs[third]->addr, hs, bqkv.addr + third * h * 4, n, h, 0));
    }
    const auto m32 = static_cast<std::int32_t>(m), mw32 = static_cast<std::int32_t>(mw);
    // Only queries and keys are rotated; the values carry no position.
    TRY(b.vit_rope(q.addr, n, static_cast<std::int32_t>(nh), static_cast<std::int32_t>(hd), m32, mw32, kRopeBase));
    TRY(b.vit_rope(k.addr, n, static_cast<std::int32_t>(nh), static_cast<std::int32_t>(hd), m32, mw32, kRopeBase));
    // The result may overwrite nbuf because all three projections have already read the normed
    // input.
    TRY(b.vit_attn(q.addr, k.addr, v.addr, nbuf.addr, n, nh, hd, sc));
    {
      const auto dm = TRY(upload_vision_matrix(b, wo));
      TRY(b.gemm(dm.first, n, nbuf.addr, hs, q.addr, hs, 0));
    }
    TRY(b.vit_bias(q.addr, hs, bo.addr, n, h, 0));
    TRY(b.add(xd.addr, q.addr, n * h));
    // The second norm reads xd after the attention output was added, so this step cannot move
    // above that addition.
    TRY(b.vit_norm(xd.addr, nbuf.addr, ln2w.addr, ln2b.addr, n, hs, eps));
    const auto up = TRY(upload_vision_matrix(b, wup));
    const auto down = TRY(upload_vision_matrix(b, wdown));
    for (std::uint64_t r0 = 0; r0 < n; r0 += kChunkRows) {
      const std::uint64_t c = std::min(kChunkRows, n - r0);
      TRY(b.gemm(up.first, c, nbuf.addr + r0 * h * 4, hs, s.addr, ps, 0));
      // The other bias calls pass 0 and have no activation after them, so the enum value is
      // shifted by one to keep its first entry distinct from 0.
      TRY(b.vit_bias(s.addr, ps, bup.addr, c, f, static_cast<std::int32_t>(act) + 1));
      TRY(b.gemm(down.first, c, s.addr, ps, q.addr + r0 * h * 4, hs, 0));
      TRY(b.vit_bias(q.addr + r0 * h * 4, hs, bdown.addr, c, h, 0));
    }
    TRY(b.add(xd.addr, q.addr, n * h));
    // The weight buffers are locals of this loop body, so queued work is waited for before they go
    // out of scope.
    TRY(b.sync());
  }
  std::vector<float> out(x.size());
  TRY(b.download(xd, 0, out.data(), bytes));
  x = std::move(out);
  return {};
}

}  // namespace

// True means x now holds the output of all blocks. False means x is unchanged and the caller must
// run the blocks itself; no error is returned from here.
Result<bool> clip_blocks_gpu(const VisionProjector& p, std::vector<float>& x, std::uint64_t m, std::uint64_t mw,
                             float scale, VisionActivation act) {
  if (clip_tower_gpu_failed.load()) return false;
  bool done = false;
  std::optional<Error> failure;
  const Result<bool> ran = with_vision_backend([&](Backend& b) -> Result<void> {
    Result<void> r = run_blocks(b, p, x, m, mw, scale, act);
    if (r) {
      done = true;
    } else {
      failure = std::move(r).error();
      clip_tower_gpu_failed.store(true);
    }
    // Success is reported even when the blocks failed, so the outcome travels through done and
    // failure instead.
    return {};
  });
  if (failure) log_line(vision_cpu_fallback_line(*failure));
  // Both parts are needed: the first covers a back end that did not run, the second a runner that
  // failed inside it.
  return ran.value_or(false) && done;
}

void reset_clip_blocks_gpu_failed() { clip_tower_gpu_failed.store(false); }

}  // namespace torvex
