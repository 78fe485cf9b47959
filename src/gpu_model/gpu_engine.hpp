// The GPU model behind the runner seam: the shard chain built over the
// opened back ends (one shard per device, layers split in order) and the
// GpuEngine the commands drive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "gpu_model/gpu_model.hpp"
#include "model/runner.hpp"

namespace torvex {

struct GpuBuildArgs {
  std::uint64_t ctx = 4096;
  std::uint64_t chunk = 0;
  std::uint64_t short_threshold = 32;  // prompts shorter than this run stepwise
  std::vector<std::uint64_t> margins;  // bytes, one per device (missing: 0)
  std::optional<std::vector<double>> split;  // layer shares, one per device
  std::uint64_t slots = 1;
  std::uint64_t mtp = 0;
  SpecOptions spec;  // an n-gram drafter on the first shard unless its cascade is empty or slots >= 2
  // The model's tokenizer for the n-gram drafter (its end tokens, text
  // lookup caches); read during the build only.
  const ModelTokenizer* tokenizer = nullptr;
};

// One shard per back end over the layer split (the given shares, else each
// device's free bytes), linked in layer order. The whole chain or nothing.
Result<GpuModel> build_gpu_model(std::shared_ptr<const Model> model, std::vector<std::unique_ptr<Backend>> backends,
                                 const GpuBuildArgs& args);

// The runner seam's engine over a built chain.
std::unique_ptr<GpuEngine> gpu_engine(GpuModel model);

}  // namespace torvex
