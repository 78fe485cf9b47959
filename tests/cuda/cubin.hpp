// A reader of the compiled module's ELF image for the tests: the entry
// points and the parameter sizes their info sections record.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace torvex::cuda::testing {

struct CubinKernel {
  std::vector<std::uint32_t> param_sizes;  // in parameter order
  std::uint64_t static_shared = 0;         // bytes of the .nv.shared.<name> section
};

// Every global function of the image with its parameters; empty on an image
// that is not a 64-bit little-endian ELF file.
std::map<std::string, CubinKernel> cubin_kernels(std::span<const std::uint8_t> image);

}  // namespace torvex::cuda::testing
