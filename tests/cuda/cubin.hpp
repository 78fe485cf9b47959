// A reader of the compiled module's ELF image for the tests: the entry
// points, the parameter sizes their info sections record and the registers
// the assembler gave each.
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
  std::uint32_t registers = 0;             // the register count of the module's .nv.info section
};

// Every global function of the image with its parameters; empty on an image
// that is not a 64-bit little-endian ELF file.
std::map<std::string, CubinKernel> cubin_kernels(std::span<const std::uint8_t> image);

// The kernel source cut after the shared helpers (the files before
// 03_quant.cu): the tables, the defines, the frame, the assembly wrappers
// and the common helpers, for compiles that need no kernel family.
std::string kernel_source_frame(const std::string& source);

}  // namespace torvex::cuda::testing
