/*
 * Rewrites ternary weight blocks into the wider 2-bit layout on the worker pool and points the
 * model's override map at the copies. Control runs from repack_ptq1_for_cpu, which reads the
 * switches and takes the time, to repack_ptq1_tensors, which selects tensors, to
 * repack_ptq1_blocks, which converts the bytes. Lookups consult the overrides first, so later
 * callers get the repacked view under the unchanged name.
 */
#include "weights/repack.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "gguf/reader.hpp"
#include "quant/blocks.hpp"

namespace torvex {

void repack_ptq1_blocks(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const std::uint64_t blocks = in.size() / kPtq1BlockBytes;
  if (out.size() / kPtq1rBlockBytes != blocks) {
    logf("error: ptq1_0 repack: {} input blocks for {} output blocks", blocks, out.size() / kPtq1rBlockBytes);
    std::abort();
  }
  // Rounded up so that a short last task takes the remainder: 1000 blocks make 2 tasks, of 512 and
  // 488 blocks.
  const std::uint64_t tasks = (blocks + kPtq1RepackTaskBlocks - 1) / kPtq1RepackTaskBlocks;
  parallel_for(tasks, 1, [&](std::size_t t0, std::size_t t1) {
    std::uint8_t trits[128];
    const std::uint64_t first = t0 * kPtq1RepackTaskBlocks;
    const std::uint64_t last = std::min<std::uint64_t>(blocks, t1 * kPtq1RepackTaskBlocks);
    for (std::uint64_t b = first; b < last; ++b) {
      const std::uint8_t* src = in.data() + b * kPtq1BlockBytes;
      std::uint8_t* dst = out.data() + b * kPtq1rBlockBytes;
      unpack_ptq1_0(src, trits);
      // Trits 2, 1, 0, 1 at m, m + 32, m + 64, m + 96 give 2 | 4 | 0 | 64 = 70.
      for (int m = 0; m < 32; ++m)
        dst[m] = static_cast<std::uint8_t>(trits[m] | trits[m + 32] << 2 | trits[m + 64] << 4 | trits[m + 96] << 6);
      dst[32] = src[26];
      dst[33] = src[27];
    }
  });
}

std::uint64_t repack_ptq1_tensors(ModelWeights& w) {
  // The names are gathered first because the loop below inserts into overrides, and a rehash would
  // invalidate an iterator over it. A name found in both maps is listed twice; its second lookup
  // sees PTQ1R and is skipped.
  std::vector<std::string> names;
  names.reserve(w.file->tensors.size() + w.overrides.size());
  for (const auto& [name, t] : w.file->tensors) names.push_back(name);
  for (const auto& [name, v] : w.overrides) names.push_back(name);

  std::uint64_t total = 0;
  for (const std::string& name : names) {
    if (name == "token_embd.weight" || w.merged_names.contains(name)) continue;
    auto view = weights_tensor(w, name);
    if (!view || view->quant != QuantType::PTQ1_0 || view->len % kPtq1BlockBytes != 0) continue;
    const std::uint64_t blocks = view->len / kPtq1BlockBytes;
    std::vector<std::uint8_t> packed(blocks * kPtq1rBlockBytes);
    repack_ptq1_blocks({view->data, view->len}, packed);
    w.overrides[name] = TensorView{packed.data(), packed.size(), view->ne0, view->ne1, view->scale, QuantType::PTQ1R};
    total += packed.size();
    // Moving a vector keeps its heap buffer, so the pointer just stored in the override stays
    // valid.
    w.owned.push_back(std::move(packed));
  }
  return total;
}

std::uint64_t repack_ptq1_for_cpu(ModelWeights& w) {
  if (run_switch("TORVEX_SCALAR")) return 0;
  if (run_switch("TORVEX_PTQ1_REPACK") == "0") return 0;
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t bytes = repack_ptq1_tensors(w);
  if (bytes != 0) {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logf("ptq1_0: repacked {} MB for the CPU kernels in {:.1f} s", bytes >> 20, secs);
  }
  return bytes;
}

}  // namespace torvex
