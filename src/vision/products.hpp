// The heavy work of the vision towers: products of activation rows with a
// projector weight (vision_matmul) and attention over all tokens of one
// image (vision_attention). Each runs on the vision GPU back end when one is
// configured and has not failed at that kind of work, else on the CPU pool.
// The back end is opened once, lazily, behind one process-wide lock that is
// held for the whole of a GPU product or attention; a failed GPU step is
// reported once ("vision: {:#}; that part runs on the CPU") and that kind of
// work stays on the CPU for the rest of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "weights/view.hpp"

namespace torvex {

// Opens a back end by name (none: the default order) and device index.
using VisionBackendOpener =
    std::function<Result<std::unique_ptr<Backend>>(std::optional<std::string_view> name, std::uint32_t device)>;

struct VisionGpuConfig {
  std::optional<std::string> backend;  // "cuda", "vulkan", "hip"; none: the default order
  std::uint32_t device = 0;
  // The engine's way of opening a back end (its factory): vision never opens
  // one itself. Called once, on first use; empty: images encode on the CPU.
  VisionBackendOpener open;
};

// The first call wins; nothing happens while TORVEX_VISION_CPU is set.
void configure_vision_gpu(const VisionGpuConfig& config);
// Whether TORVEX_VISION_DEBUG is present (any value), read at every call.
bool vision_debug();

// out[i][r] = sum over c of x[i][c] x W[r][c] for n rows.
Result<void> vision_matmul(const TensorView& w, std::span<const float> x, std::uint64_t n, std::span<float> out);
// Multi-head attention without a mask; arrays ordered token, head, element.
Result<std::vector<float>> vision_attention(std::span<const float> q, std::span<const float> k,
                                            std::span<const float> v, std::uint64_t n_tokens, std::uint64_t heads,
                                            std::uint64_t head_dim, float scale);
// The CPU roads alone.
void vision_matmul_cpu(const TensorView& w, std::span<const float> x, std::uint64_t n, std::span<float> out);
std::vector<float> vision_attention_cpu(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                                        std::uint64_t n_tokens, std::uint64_t heads, std::uint64_t head_dim,
                                        float scale);

// Runs `work` with the vision back end under the vision lock; false when
// vision has no GPU (not configured, or opening failed). Opens the back end
// on first use.
Result<bool> with_vision_backend(const std::function<Result<void>(Backend&)>& work);

// The line for a GPU part of the image encoder that failed and goes back to
// the CPU. An error that already starts with "vision: " is not prefixed twice.
std::string vision_cpu_fallback_line(const Error& err);

// For tests: how the vision back end is opened in place of the configured
// opener, and a return of every process-wide vision GPU state to its start.
void set_vision_backend_opener(VisionBackendOpener opener);
void reset_vision_gpu_state();

}  // namespace torvex
