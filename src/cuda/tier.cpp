/*
 * Picks the kernel tier of a device from its compute capability, its name and two switches, and
 * gives the label text of a tier. choose_tier tests the version from the newest down and asks
 * turing_fma about 7.5 devices; turing_fma reads the name when gemm_fma does not settle the
 * matter. No state is kept.
 */
#include "cuda/tier.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace torvex::cuda {

namespace {

// True when one of the words of `name` (split at Unicode white space) is a
// TU11x model word.
bool has_tu11x_word(std::string_view name) {
  static constexpr std::string_view kWords[] = {"T400",  "T500",  "T550",  "T600",  "30HX",
                                                "MX450", "MX550", "T1000", "T1200", "T2000"};
  std::size_t pos = 0, word_start = 0;
  auto check = [&](std::size_t end) {
    std::string_view w = name.substr(word_start, end - word_start);
    // Words must match whole: "T1000 Mobile" matches on its first word, "T10000" does not.
    for (auto k : kWords)
      if (w == k) return true;
    return false;
  };
  while (pos < name.size()) {
    const std::size_t at = pos;
    // Bytes that do not decode stay part of the current word.
    auto cp = utf8_decode(name, pos);
    if (!cp) {
      ++pos;
      continue;
    }
    if (is_unicode_space(*cp)) {
      if (check(at)) return true;
      word_start = pos;
    }
  }
  return check(name.size());
}

}  // namespace

bool turing_fma(int major, int minor, std::string_view name, bool gemm_fma, bool gemm_tc) {
  // gemm_tc outranks both gemm_fma and the name.
  if (major != 7 || minor != 5 || gemm_tc) return false;
  return gemm_fma || name.find("GTX 16") != std::string_view::npos || has_tu11x_word(name);
}

CudaTier choose_tier(int major, int minor, std::string_view name, bool gemm_fma, bool gemm_tc) {
  if (major >= 8) return CudaTier::Ampere;
  if (major == 7 && minor < 5) return gemm_fma ? CudaTier::VoltaFallback : CudaTier::VoltaTensorCore;
  if (turing_fma(major, minor, name, gemm_fma, gemm_tc)) return CudaTier::TuringFma;
  // Left here are 7.5 devices that turing_fma turned down and 7.x above 7.5.
  return CudaTier::TuringTensorCore;
}

std::string_view tier_label(CudaTier tier) {
  switch (tier) {
    case CudaTier::VoltaTensorCore: return " (Volta, m8n8k4)";
    case CudaTier::VoltaFallback: return " (Volta fallback)";
    case CudaTier::TuringTensorCore: return " (Turing, m16n8k8)";
    case CudaTier::TuringFma: return " (Turing, CUDA-core FMA)";
    case CudaTier::Ampere: return "";
  }
  return "";
}

}  // namespace torvex::cuda
