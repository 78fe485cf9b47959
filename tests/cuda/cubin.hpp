// A reader of the compiled module's ELF image for the tests: the entry
// points, the parameter sizes their info sections record and the registers
// the assembler gave each.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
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

// The frame above with the named files of the text after it (in the text's
// order), for compiles of one family and what it builds on.
std::string kernel_source_files(const std::string& source, std::initializer_list<std::string_view> files);

}  // namespace torvex::cuda::testing
