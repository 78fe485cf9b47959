// The device roads of the products: one vector, several rows, several
// matrices, and the staging of streamed weights.
#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/device_lost.hpp"
#include "base/invariant.hpp"
#include "base/run_env.hpp"
#include "mat/device.hpp"

namespace torvex {

namespace {

// Float counts are compared with this before slot.input or slot.output is used, since a float
// takes 4 bytes and the limit is given in bytes.
constexpr std::uint64_t kStagingFloatCap = kStagingBytes / 4;

// mat_vec has no error result: a device error there ends the process (a
// lost device through its own exit).
[[noreturn]] void device_road_failed(const Mat& m, const Error& e) {
  exit_if_device_lost(e);
  invariant_broken(fmt::format("GPU product with {}: {:#}", m.name, e));
}

// Rounds up to a multiple of 64, so 1 gives 64, 64 stays 64, 65 gives 128 and 0 stays 0.
std::uint64_t round64(std::uint64_t n) { return (n + 63) / 64 * 64; }

// The device a Mat of a batch runs on (a streamed one on device 0), or none
// when it has no usable device record.
std::optional<std::uint32_t> mat_device(HybridGpuContext& ctx, const Mat& m) {
  const auto use = device_use(ctx, m);
  if (!use) return std::nullopt;
  return use->device;
}

// A streamed Mat's weights in a buffer of their own for one call.
struct OwnedWeights {
  // The matrix below is only a view of this memory, so the buffer has to live until the kernels
  // that read the matrix are done and their result is downloaded.
  GpuBuffer buffer;
  DeviceMatrix matrix;
};
std::optional<OwnedWeights> upload_streamed(Backend& b, const Mat& m) {
  auto buf = b.alloc(m.len);
  if (!buf) return std::nullopt;
  if (!b.upload(m.data, m.len, *buf, 0)) return std::nullopt;
  OwnedWeights w;
  // The address is read before the buffer is moved from on the next line.
  w.matrix = matrix_view(m, buf->addr);
  w.buffer = std::move(*buf);
  return w;
}

// Lays the rows end to end, row t at float t * cols. Each row must hold at least cols values,
// which device_mat_mul_rows checks before it calls.
std::vector<float> join_rows(std::span<const std::span<const float>> rows, std::uint64_t cols) {
  std::vector<float> joined(rows.size() * cols);
  for (std::size_t t = 0; t < rows.size(); ++t) std::memcpy(joined.data() + t * cols, rows[t].data(), cols * 4);
  return joined;
}

// Multiplies n packed input rows, spaced cols floats apart, into output rows spaced rows floats
// apart. Up to 4 rows go to gemvn and 5 or more to gemm; both leave the same layout, so callers
// need not know which one ran.
Result<void> row_product(Backend& b, const DeviceMatrix& w, std::uint64_t n, DevAddr x, std::uint64_t cols,
                         DevAddr y, std::uint64_t rows) {
  const auto xs = static_cast<std::int32_t>(cols);
  const auto ys = static_cast<std::int32_t>(rows);
  if (n <= 4) return b.gemvn(w, x, xs, y, ys, n);
  return b.gemm(w, n, x, xs, y, ys, 0);
}

// The switch is read once, at the first call, and the answer is kept for the life of the process.
// Only the exact value "0" turns batching off; an unset switch or another value leaves it on.
bool batch_enabled() {
  static const bool on = [] {
    const auto v = run_switch("TORVEX_DS_BATCH");
    return !(v && *v == "0");
  }();
  return on;
}

}  // namespace

// Refusals come before the first upload, so a false return has touched neither the device buffers
// nor y. From the first upload on, an error ends the process instead of returning. The caller must
// pass at least m.cols floats in x and room for m.rows in y, because the sizes copied come from
// the matrix and not from the spans.
bool device_mat_vec(HybridGpuContext& ctx, const Mat& m, std::span<const float> x, std::span<float> y) {
  HybridLock held(ctx);
  const auto use = device_use(ctx, m);
  if (!use) return false;
  if (m.cols > kStagingFloatCap || m.rows > kStagingFloatCap || !device_takes_rows(m.quant, m.cols)) return false;
  // A streamed matrix is copied whole into the slot's one stream buffer, so its bytes must fit
  // there; a resident one needs no such room.
  if (!use->resident && m.len > kStreamScratchBytes) return false;
  DeviceSlot& slot = *ctx.devices[use->device];
  Backend& b = *slot.backend;
  if (auto r = b.upload(x.data(), m.cols * 4, slot.input, 0); !r) device_road_failed(m, r.error());
  // Declared outside the branch because w below may refer to it until the product has been issued.
  DeviceMatrix streamed;
  if (!use->resident) {
    if (auto r = b.upload(m.data, m.len, slot.stream, 0); !r) device_road_failed(m, r.error());
    streamed = matrix_view(m, slot.stream.addr);
  }
  const DeviceMatrix& w = use->resident ? *use->resident : streamed;
  if (auto r = b.gemv(w, slot.input.addr, slot.output.addr); !r) device_road_failed(m, r.error());
  gpu_round_trips.fetch_add(1);
  std::vector<float> out(m.rows);
  if (auto r = b.download(slot.output, 0, out.data(), m.rows * 4); !r) device_road_failed(m, r.error());
  std::copy(out.begin(), out.end(), y.begin());
  return true;
}

// Runs all rows through one matrix in one round trip. Small batches use the slot's staging buffers
// and larger ones get buffers of their own. Every failure, device errors included, returns
// nothing, so the caller can still take its other road.
std::optional<std::vector<float>> device_mat_mul_rows(HybridGpuContext& ctx, const Mat& m,
                                                      std::span<const std::span<const float>> rows) {
  HybridLock held(ctx);
  const auto use = device_use(ctx, m);
  if (!use) return std::nullopt;
  const std::uint64_t n = rows.size();
  // No rows is a success with an empty result, not a refusal, provided the matrix had a usable
  // device record.
  if (n == 0) return std::vector<float>{};
  for (const auto& r : rows)
    if (r.size() != m.cols) return std::nullopt;
  DeviceSlot& slot = *ctx.devices[use->device];
  Backend& b = *slot.backend;
  const std::vector<float> joined = join_rows(rows, m.cols);
  std::optional<OwnedWeights> streamed;
  if (!use->resident) {
    streamed = upload_streamed(b, m);
    if (!streamed) return std::nullopt;
  }
  const DeviceMatrix& w = use->resident ? *use->resident : streamed->matrix;
  std::vector<float> out(n * m.rows);
  // Both sides must fit: a matrix with few columns and many rows can pass the input limit and
  // still overflow the output buffer.
  if (n * m.cols <= kStagingFloatCap && n * m.rows <= kStagingFloatCap) {
    if (!b.upload(joined.data(), joined.size() * 4, slot.input, 0)) return std::nullopt;
    if (!row_product(b, w, n, slot.input.addr, m.cols, slot.output.addr, m.rows)) return std::nullopt;
    gpu_round_trips.fetch_add(1);
    if (!b.download(slot.output, 0, out.data(), out.size() * 4)) return std::nullopt;
    return out;
  }
  // Here the batch is too large for staging, so the call goes straight to gemm, whatever the row
  // count, with input and output buffers that are freed on return.
  auto in = b.alloc(joined.size() * 4);
  if (!in) return std::nullopt;
  auto res = b.alloc(out.size() * 4);
  if (!res) return std::nullopt;
  if (!b.upload(joined.data(), joined.size() * 4, *in, 0)) return std::nullopt;
  const auto xs = static_cast<std::int32_t>(m.cols);
  const auto ys = static_cast<std::int32_t>(m.rows);
  if (!b.gemm(w, n, in->addr, xs, res->addr, ys, 0)) return std::nullopt;
  gpu_round_trips.fetch_add(1);
  if (!b.download(*res, 0, out.data(), out.size() * 4)) return std::nullopt;
  return out;
}

// Works in two passes. The first finds the single device shared by all items and adds up the
// floats, the second issues one product per item at running offsets. The input holds the items'
// rows back to back in item order, and the result has the same order. Nothing is uploaded until
// the whole group is known to fit.
std::optional<std::vector<float>> device_mat_mul_group(HybridGpuContext& ctx, std::span<const MatRows> items,
                                                       std::span<const float> input) {
  HybridLock held(ctx);
  std::optional<std::uint32_t> device;
  std::uint64_t in_floats = 0, out_floats = 0;
  for (const MatRows& it : items) {
    const auto d = mat_device(ctx, it.mat);
    if (!d || (device && *d != *device)) return std::nullopt;
    device = d;
    in_floats += it.mat.cols * it.n;
    out_floats += it.mat.rows * it.n;
  }
  // An empty group leaves device unset and is refused here, before the slot is looked up.
  if (!device || in_floats > kStagingFloatCap || out_floats > kStagingFloatCap) return std::nullopt;
  DeviceSlot& slot = *ctx.devices[*device];
  Backend& b = *slot.backend;
  if (!b.upload(input.data(), in_floats * 4, slot.input, 0)) return std::nullopt;
  // Holds each streamed item's weights until the download at the end. The pointer w into this list
  // is used only before the next push_back, which may move the elements.
  std::vector<OwnedWeights> kept;
  std::uint64_t x = 0, y = 0;
  for (const MatRows& it : items) {
    // Not checked for none again: the first pass resolved the same Mat under the same lock.
    const auto use = device_use(ctx, it.mat);
    const DeviceMatrix* w = use->resident;
    if (!w) {
      auto s = upload_streamed(b, it.mat);
      if (!s) return std::nullopt;
      kept.push_back(std::move(*s));
      w = &kept.back().matrix;
    }
    if (it.n > 0 && !row_product(b, *w, it.n, slot.input.addr + 4 * x, it.mat.cols, slot.output.addr + 4 * y,
                                 it.mat.rows))
      return std::nullopt;
    // The offsets advance even for an item without rows, by zero. For example, an item with 8
    // columns, 4 rows and n = 2 moves x by 16 floats and y by 8, so the next item reads at byte 64
    // and writes at byte 32.
    x += it.mat.cols * it.n;
    y += it.mat.rows * it.n;
  }
  gpu_round_trips.fetch_add(1);
  std::vector<float> out(y);
  if (!b.download(slot.output, 0, out.data(), y * 4)) return std::nullopt;
  return out;
}

// Runs several resident matrices over blocks of one shared input, where each block is n rows of
// the common column count. Streamed matrices and n below 5 are refused. The list must have at
// least one item, since the first one sets the column count.
std::optional<std::vector<float>> device_gpu_mat_mul_rows(HybridGpuContext& ctx, std::span<const MatBlock> items,
                                                          std::span<const float> input, std::uint64_t n) {
  HybridLock held(ctx);
  if (n < 5) return std::nullopt;
  const std::uint64_t cols0 = items[0].mat.cols;
  std::optional<std::uint32_t> device;
  std::uint64_t out_floats = 0;
  std::vector<const DeviceMatrix*> mats;
  for (const MatBlock& it : items) {
    const auto use = device_use(ctx, it.mat);
    if (!use || !use->resident || (device && use->device != *device)) return std::nullopt;
    device = use->device;
    // The block's end must lie inside the input. With n = 8, 16 columns and block 2, the product
    // reads floats 256 to 383, so the input needs at least 384.
    if (it.mat.cols != cols0 || (it.block + 1) * n * cols0 > input.size()) return std::nullopt;
    out_floats += n * it.mat.rows;
    mats.push_back(use->resident);
  }
  if (input.size() > kStagingFloatCap || out_floats > kStagingFloatCap) return std::nullopt;
  DeviceSlot& slot = *ctx.devices[*device];
  Backend& b = *slot.backend;
  // The whole input goes up once, which lets several items name the same block without a second
  // copy.
  if (!b.upload(input.data(), input.size() * 4, slot.input, 0)) return std::nullopt;
  std::uint64_t y = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& m = items[i].mat;
    if (!b.gemm(*mats[i], n, slot.input.addr + 4 * items[i].block * cols0 * n, static_cast<std::int32_t>(cols0),
                slot.output.addr + 4 * y, static_cast<std::int32_t>(m.rows), 0))
      return std::nullopt;
    y += n * m.rows;
  }
  gpu_round_trips.fetch_add(1);
  std::vector<float> out(y);
  if (!b.download(slot.output, 0, out.data(), y * 4)) return std::nullopt;
  return out;
}

// Measures first and copies second, so that one allocation serves all streamed weights. Resident
// matrices contribute their existing address and no bytes. The caller must keep the returned
// buffer until the kernels that use the addresses have finished.
std::optional<StagedMats> stage_streamed_mats(HybridGpuContext& ctx, std::uint32_t device,
                                              std::span<const std::span<const Mat>> lists) {
  if (device >= ctx.devices.size())
    invariant_broken(fmt::format("stage_streamed_mats: device {} of {}", device, ctx.devices.size()));
  Backend& b = *ctx.devices[device]->backend;
  // This sum must use the same rounding as the offsets in the copy loop. Streamed lengths of 100
  // and 64 bytes give offsets 0 and 128 and a total of 192.
  std::uint64_t total = 0;
  for (const auto& list : lists)
    for (const Mat& m : list)
      if (m.handle == kStreamedHandle) total += round64(m.len);
  StagedMats out;
  if (total > 0) {
    auto buf = b.alloc(total);
    if (!buf) return std::nullopt;
    out.buffer = std::move(*buf);
  }
  std::uint64_t offset = 0;
  for (const auto& list : lists) {
    for (const Mat& m : list) {
      const auto use = device_use(ctx, m);
      // One matrix on another device refuses the whole call, because the addresses are meant for
      // kernels of a single device.
      if (!use || use->device != device) return std::nullopt;
      if (use->resident) {
        out.addrs.push_back(use->resident->data);
        continue;
      }
      if (!b.upload(m.data, m.len, out.buffer, offset)) return std::nullopt;
      out.addrs.push_back(out.buffer.addr + offset);
      offset += round64(m.len);
    }
  }
  return out;
}

std::optional<StagedViews> stage_device_matrices(HybridGpuContext& ctx, std::uint32_t device,
                                                 std::span<const std::span<const Mat>> lists) {
  auto staged = stage_streamed_mats(ctx, device, lists);
  if (!staged) return std::nullopt;
  StagedViews out;
  // Walks the staged addresses in step with the two loops, which visit the lists in the order
  // stage_streamed_mats did.
  std::size_t i = 0;
  for (const auto& list : lists) {
    for (const Mat& m : list) {
      // A resident record describes its own weights (a back end may keep
      // them in another encoding than the file's, as F16 widened to F32).
      const auto use = device_use(ctx, m);
      DeviceMatrix v = use->resident ? *use->resident : matrix_view(m, staged->addrs[i]);
      // Copying a resident record also copies its owner handle. Dropping it makes the view own
      // nothing, so a view is valid only while the record, or the staged buffer for a streamed
      // Mat, still lives.
      v.buffer.owner.reset();
      out.views.push_back(std::move(v));
      ++i;
    }
  }
  out.buffer = std::move(staged->buffer);
  return out;
}

// Issues one vector product per matrix and leaves the results, packed in list order, in
// slot.output. The caller must download them before anything else writes that buffer, hence the
// lock it holds across both steps. A stride above 0 gives each matrix its own input block; stride
// 0 gives all of them the whole of x.
std::optional<GroupResult> gpu_mat_vec_group(HybridGpuContext& ctx, std::uint32_t device, std::span<const Mat> mats,
                                             std::span<const float> x, std::uint64_t stride) {
  if (device >= ctx.devices.size())
    invariant_broken(fmt::format("gpu_mat_vec_group: device {} of {}", device, ctx.devices.size()));
  DeviceSlot& slot = *ctx.devices[device];
  Backend& b = *slot.backend;
  // With a stride only the blocks in use are staged: 3 matrices with stride 16 take 48 floats, and
  // a longer x is not copied further.
  const std::uint64_t d = stride > 0 ? mats.size() * stride : x.size();
  if (d > kStagingFloatCap) return std::nullopt;
  if (x.size() < d)
    invariant_broken(fmt::format("gpu_mat_vec_group: input of {} floats, {} staged", x.size(), d));
  // A matrix wider than its block would read into the next matrix's input, so it is refused.
  for (const Mat& m : mats)
    if (m.cols > (stride > 0 ? stride : x.size())) return std::nullopt;
  if (!b.upload(x.data(), d * 4, slot.input, 0)) return std::nullopt;
  const std::span<const Mat> one[] = {mats};
  auto staged = stage_device_matrices(ctx, device, one);
  if (!staged) return std::nullopt;
  std::uint64_t e = 0;
  for (std::size_t i = 0; i < mats.size(); ++i) {
    if (e + mats[i].rows > kStagingFloatCap) return std::nullopt;
    if (!b.gemv(staged->views[i], slot.input.addr + 4 * stride * i, slot.output.addr + 4 * e)) return std::nullopt;
    e += mats[i].rows;
  }
  // The staged weights travel with the result so that they outlive the products still to be
  // downloaded.
  return GroupResult{std::move(*staged), e};
}

// Splits the matrices by device, issues every group's products, and only then downloads and puts
// the results back in the caller's order. One matrix without a device record, or one failed group,
// refuses the whole call.
std::optional<std::vector<float>> gpu_mat_vec_multi(std::span<const Mat> mats, std::span<const float> x,
                                                    std::uint64_t stride) {
  if (!batch_enabled()) return std::nullopt;
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return std::nullopt;
  HybridLock held(*ctx);
  if (mats.empty()) return std::nullopt;
  std::vector<std::uint32_t> devs;
  for (const Mat& m : mats) {
    const auto d = mat_device(*ctx, m);
    if (!d) return std::nullopt;
    devs.push_back(*d);
  }
  std::uint64_t total = 0;
  for (const Mat& m : mats) total += m.rows;
  struct Group {
    std::uint32_t device;
    std::vector<std::size_t> members;
    GroupResult result;
  };
  std::vector<Group> groups;
  for (std::uint32_t d = 0; d < ctx->devices.size(); ++d) {
    Group g{d, {}, {}};
    for (std::size_t i = 0; i < mats.size(); ++i)
      if (devs[i] == d) g.members.push_back(i);
    if (g.members.empty()) continue;
    std::vector<Mat> group_mats;
    std::vector<float> group_x;
    // Members are visited in ascending index order, so the copied blocks line up with the group's
    // own positions 0, 1, 2 and so on, as gpu_mat_vec_group expects.
    for (std::size_t i : g.members) {
      group_mats.push_back(mats[i]);
      if (stride > 0) {
        if ((i + 1) * stride > x.size())
          invariant_broken(fmt::format("gpu_mat_vec_multi: block {} of {} floats is past the {} of the input", i,
                                       stride, x.size()));
        group_x.insert(group_x.end(), x.begin() + static_cast<std::ptrdiff_t>(i * stride),
                       x.begin() + static_cast<std::ptrdiff_t>((i + 1) * stride));
      }
    }
    const std::span<const float> gx = stride > 0 ? std::span<const float>(group_x) : x;
    auto r = gpu_mat_vec_group(*ctx, d, group_mats, gx, stride);
    if (!r) return std::nullopt;
    g.result = std::move(*r);
    groups.push_back(std::move(g));
  }
  // Running sums give each matrix its place in the joined result: rows of 4, 2 and 3 give starts
  // 0, 4 and 6 and an end of 9. They are needed because a group's results are contiguous on its
  // device but may be scattered here.
  std::vector<std::uint64_t> first(mats.size() + 1, 0);
  for (std::size_t i = 0; i < mats.size(); ++i) first[i + 1] = first[i] + mats[i].rows;
  std::vector<float> joined(total);
  for (Group& g : groups) {
    Backend& b = *ctx->devices[g.device]->backend;
    gpu_round_trips.fetch_add(1);
    std::vector<float> got(g.result.floats);
    if (!b.download(ctx->devices[g.device]->output, 0, got.data(), got.size() * 4)) return std::nullopt;
    std::uint64_t at = 0;
    for (std::size_t i : g.members) {
      std::copy_n(got.begin() + static_cast<std::ptrdiff_t>(at), mats[i].rows,
                  joined.begin() + static_cast<std::ptrdiff_t>(first[i]));
      at += mats[i].rows;
    }
    // Releases the group's streamed weights as soon as its results have arrived.
    g.result = GroupResult{};
  }
  return joined;
}

}  // namespace torvex
