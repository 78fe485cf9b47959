// Feeds arbitrary GGUF files to the configuration reader. Reading may fail,
// but it must never crash or read outside the file; a configuration that
// reads must have one entry per main layer in every per-layer list, and a
// rotation record that reads must transform vectors of its widths.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "config/model_config.hpp"
#include "gguf/reader.hpp"

using namespace torvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader maps files: hand it the bytes as an in-memory file.
  static const int fd = ::memfd_create("fuzz-model", 0);
  if (fd < 0) std::abort();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  auto file = parse_gguf(fmt::format("/proc/self/fd/{}", fd), 0, false);
  if (!file) return 0;
  auto config = read_model_config(*file);
  if (!config) return 0;
  const ModelConfig& c = *config;
  if (c.layers.size() != c.n_layer || c.swa.size() != c.n_layer || c.rope_layer.size() != c.n_layer ||
      c.phys_layer.size() != c.n_layer || (!c.mhc_layer_kinds.empty() && c.mhc_layer_kinds.size() != c.n_layer))
    std::abort();
  (void)model_config_debug(c);
  if (c.hadamard) {
    for (const auto& signs : c.hadamard->signs) {
      if (signs.size() > (1u << 16)) continue;
      std::vector<float> x(signs.size(), 1.0f);
      if (!hadamard_rotate(*c.hadamard, x)) std::abort();
      if (!hadamard_rotate_in_place(*c.hadamard, x, c.ssm_n_group, c.ssm_dt_rank) && !c.hadamard->grouped)
        std::abort();
    }
  }
  return 0;
}
