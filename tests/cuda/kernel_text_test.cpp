// The whole kernel text compiled by NVRTC for every architecture the back
// end serves: the module's entry points are the text's KERNEL functions, all
// of them in the kernel name list, each within the static shared-memory limit,
// with the registers the assembler gave each reported. The four tier texts
// compile with the program's own options; the Ampere text compiled again for
// each newer architecture, with the quickest optimiser. Each tier compiles
// once: its module goes into the compile cache that TORVEX_TEST_NVRTC_CACHE
// names (shared by the build trees, so a second build type's run reads the
// same compiler's output for the same text). Skipped without NVRTC.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "backend/kernel_names.hpp"
#include "cubin.hpp"
#include "cuda/kernel_source.hpp"
#include "cuda/nvrtc.hpp"
#include "host/runtime.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::cuda {
namespace {

struct Target {
  const char* label;
  int major, minor;
  CudaTier tier;
  // Checked with the optimiser at its quickest where NVRTC has that (12.8
  // and later): the text of a tier already compiled for another
  // architecture, and the two tiers whose text differs from the fully
  // optimised Turing and Ampere ones in a few paths (the FMA tier, and the
  // Volta text type-checked under 7.5). A full optimisation of the whole
  // text costs minutes of a core; the register records come from the two.
  bool quick = false;
};

// NVRTC's options for a target: the program's own (none), or the quickest
// optimiser for a quick target where this NVRTC knows the option.
const char* tier_options(const Target& t) {
  const NvrtcLibrary* n = load_nvrtc();
  int major = 0, minor = 0;
  if (!t.quick || !n || n->nvrtcVersion(&major, &minor) != 0) return nullptr;
  return major > 12 || (major == 12 && minor >= 8) ? "--Ofast-compile=max" : nullptr;
}

std::set<std::string> text_entry_points() {
  const std::string text(kernel_text());
  std::set<std::string> names;
  // "KERNEL ... void name(" on one line, with no ';' before the '(' other
  // than a __launch_bounds__(...) between KERNEL and void.
  constexpr std::string_view bounds = "__launch_bounds__";
  for (std::size_t at = text.find("KERNEL"); at != std::string::npos; at = text.find("KERNEL", at + 6)) {
    std::size_t stop = text.find_first_of("\n(;", at);
    while (stop != std::string::npos && text[stop] == '(' && stop - at >= bounds.size() &&
           std::string_view(text).substr(stop - bounds.size(), bounds.size()) == bounds) {
      const std::size_t close = text.find_first_of(")\n", stop);
      if (close == std::string::npos || text[close] != ')') break;
      stop = text.find_first_of("\n(;", close + 1);
    }
    if (stop == std::string::npos || text[stop] != '(') continue;
    const std::string head = text.substr(at, stop - at);
    const std::size_t v = head.rfind("void");
    if (v == std::string::npos || v + 4 >= head.size() || !std::isspace(static_cast<unsigned char>(head[v + 4]))) continue;
    std::size_t b = v + 4;
    while (b < head.size() && std::isspace(static_cast<unsigned char>(head[b]))) ++b;
    std::size_t e = b;
    while (e < head.size() && (std::isalnum(static_cast<unsigned char>(head[e])) || head[e] == '_')) ++e;
    std::size_t rest = e;
    while (rest < head.size() && std::isspace(static_cast<unsigned char>(head[rest]))) ++rest;
    if (e > b && rest == head.size()) names.insert(head.substr(b, e - b));
  }
  return names;
}

// The compile cache the tier tests share, or a fresh folder.
std::string tier_cache(const fixture::TempDir& fresh) {
  const char* shared = std::getenv("TORVEX_TEST_NVRTC_CACHE");
  return shared && *shared ? std::string(shared) : fresh.path();
}

class KernelTextCompile : public ::testing::TestWithParam<Target> {};

TEST_P(KernelTextCompile, EntryPointsAreTheNameList) {
  if (!load_nvrtc()) GTEST_SKIP() << "NVRTC is not on the library path; the kernel text is not compiled here";
  const Target t = GetParam();
  fixture::TempDir dir;
  const char* options = tier_options(t);
  fixture::ScopedEnv opts("TORVEX_NVRTC_OPTS", options), bk("TORVEX_GEMM_BK", nullptr);
  const std::string source = kernel_source(kernel_defines(KvMode::F16, KvMode::F16, t.tier), t.tier);
  const std::string arch = fmt::format("sm_{}{}", t.major, t.minor);
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  auto cubin = build_kernels(source, t.major, t.minor, arch, tier_cache(dir));
  const bool compiled = !::testing::internal::GetCapturedStderr().empty();  // a cache hit says nothing
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(cubin) << fmt::format("{:#}", cubin.error());
  std::cout << fmt::format("{} ({}{}): {} in {:.1f} s, {} bytes\n", t.label, arch, options ? ", quickest optimiser" : "",
                           compiled ? "compiled" : "read from the shared compile cache", seconds, cubin->size());

  const auto kernels = testing::cubin_kernels(*cubin);
  std::set<std::string> symbols;
  for (const auto& [name, k] : kernels) {
    symbols.insert(name);
    EXPECT_LE(k.static_shared, 49152u) << name << " declares more static shared memory than any tier has";
    EXPECT_FALSE(k.param_sizes.empty()) << name << ": no parameter sizes found in its info section";
    EXPECT_GT(k.registers, 0u) << name << ": no register count in its code section";
    EXPECT_LE(k.registers, 255u) << name;
  }
  EXPECT_EQ(symbols, text_entry_points());
  // The assembler's register counts, for the record: the most per family
  // (the name up to its first underscore) and the kernels using the most.
  std::map<std::string, std::uint32_t> by_family;
  std::vector<std::pair<std::uint32_t, std::string>> most;
  for (const auto& [name, k] : kernels) {
    auto& f = by_family[name.substr(0, name.find('_'))];
    f = std::max(f, k.registers);
    most.emplace_back(k.registers, name);
  }
  std::sort(most.rbegin(), most.rend());
  std::string line = fmt::format("{} registers{}, most per family:", t.label, options ? " (quickest optimiser)" : "");
  for (const auto& [family, regs] : by_family) line += fmt::format(" {} {}", family, regs);
  std::cout << line << "\n" << t.label << " most registers:";
  for (std::size_t i = 0; i < std::min<std::size_t>(8, most.size()); ++i)
    std::cout << fmt::format(" {} {}", most[i].second, most[i].first);
  std::cout << "\n";
  // The host execution's parameters (whose widths the launchers' are checked
  // against) are the compiled kernels'.
  for (const auto& e : host::host_kernels()) {
    if (kernels.count(e.name)) {
      EXPECT_EQ(kernels.at(e.name).param_sizes, e.kernel.param_sizes) << e.name;
    }
  }
  const auto list = kernel_name_list(true, true);
  const std::set<std::string> listed(list.begin(), list.end());
  std::size_t missing = 0;
  for (const std::string& name : listed) missing += symbols.count(name) == 0;
  for (const std::string& name : symbols) EXPECT_TRUE(listed.count(name)) << name << " is not in the kernel name list";
  std::cout << fmt::format("{} of {} listed kernels are in the text\n", listed.size() - missing, listed.size());
  if (kernels.count("l2_norm")) {
    EXPECT_EQ(kernels.at("l2_norm").param_sizes, (std::vector<std::uint32_t>{8, 4, 4, 4, 4}));
  }
}

// Every assembly wrapper of the text used once, so that the assembler sees
// each (an unused inline wrapper emits no code): the text's frame, wrappers
// and common helpers with this kernel, for the Turing and the newer path.
TEST(KernelWrappers, AssembleOnTuringAndAmpere) {
  if (!load_nvrtc()) GTEST_SKIP() << "NVRTC is not on the library path; the kernel text is not compiled here";
  static const char* kCheck = R"(
KERNEL void wrapper_check(float* f, int* i, const u16* h) {
  __shared__ __align__(16) u16 tile[32 * 8];
  cp_async_16(tile + 8 * threadIdx.x, h + 8 * threadIdx.x);
  cp_async_commit();
  cp_async_wait_all();
  __syncthreads();
  u32 a[4], b[2], a2[4], b2[2];
  ldmatrix_x4(a, tile + 8 * threadIdx.x);
  ldmatrix_x2_trans(b, tile + 8 * (threadIdx.x % 16));
  ldmatrix_x4_trans(a2, tile + 8 * threadIdx.x);
  ldmatrix_x2(b2, tile + 8 * (threadIdx.x % 16));
  const float c[4] = {f[0], f[1], f[2], f[3]};
  float d[4], e[4];
  mma_f16_16x8x16(d, a, b, c);
  mma_f16_16x8x8(e, a2, b2[0], d);
  const int ci[4] = {i[0], i[1], i[2], i[3]};
  int di[4];
  mma_s8_16x8x32(di, a, b2, ci);
  const float c8[8] = {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
  float d8[8];
  mma_f16_8x8x4(d8, a, b, c8);
  const u32 hf = fma_f16x2(a[0], b[0], a[1]);
  prefetch_l2(h + 64);
  if (f[4] == 12345.0f) kernel_trap();
  for (int k = 0; k < 4; ++k) {
    f[8 + 4 * threadIdx.x + k] = e[k] + h2f(f2h(d[k])) + bf2f(f2bf(c[k])) + d8[k] + d8[k + 4] + h2f((u16)(hf >> k));
    i[8 + 4 * threadIdx.x + k] = di[k];
  }
}
)";
  fixture::TempDir dir;
  fixture::ScopedEnv opts("TORVEX_NVRTC_OPTS", nullptr);
  for (const Target t : {Target{"sm_75", 7, 5, CudaTier::TuringTensorCore}, Target{"sm_80", 8, 0, CudaTier::Ampere}}) {
    const std::string source =
        testing::kernel_source_frame(kernel_source(kernel_defines(KvMode::F16, KvMode::F16, t.tier), t.tier)) + kCheck;
    ::testing::internal::CaptureStderr();
    auto cubin = build_kernels(source, t.major, t.minor, t.label, dir.path());
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cubin) << t.label << ": " << fmt::format("{:#}", cubin.error());
    EXPECT_TRUE(testing::cubin_kernels(*cubin).count("wrapper_check")) << t.label;
  }
}

// Every tier of the prompt attention instantiated on its own (the whole
// texts above compile the tier their defines select; the CUDA-core tier of
// 7.0 devices without the m8n8k4 tier has no NVRTC target of its own): the
// cache and attention files only, under 7.5 (NVRTC 13 has no sm_70) and,
// for the 8.0 tier, 8.0.
TEST(KernelWrappers, PrefillTiersCompile) {
  if (!load_nvrtc()) GTEST_SKIP() << "NVRTC is not on the library path; the kernel text is not compiled here";
  static const char* kTiers = R"(
#define TIER_PARAMS const float *q, const u16 *kc, const u16 *vc, const float *qg, float *out, const int *step, \
    int T, int nh, int nkv, float scale, const u32 *qm, int mw, const float *sink, int win
#define TIER_ARGS q, kc, vc, qg, out, step, T, nh, nkv, scale, qm, mw, sink, win
#define TIER_KERNEL(name, KM, VM, HD, BK, TIER) \
  KERNEL void name(TIER_PARAMS) { attn_prefill_tier<KM, VM, TQ_KBITS, TQ_VBITS, HD, BK, TIER>(TIER_ARGS); }
#if __CUDA_ARCH__ >= 800
TIER_KERNEL(tier_ampere_f16, 0, 0, 128, 32, FA_AMPERE)
TIER_KERNEL(tier_ampere_q8_turbo4, 1, 4, 256, 32, FA_AMPERE)
#else
TIER_KERNEL(tier_turing, 0, 0, 256, 16, FA_TURING)
TIER_KERNEL(tier_fma, 1, 0, 128, 32, FA_FMA)
TIER_KERNEL(tier_volta, 0, 4, 128, 32, FA_VOLTA)
TIER_KERNEL(tier_cores_64, 0, 0, 64, 32, FA_CORES)
TIER_KERNEL(tier_cores_256, 4, 1, 256, 32, FA_CORES)
#endif
)";
  fixture::TempDir dir;
  // A check that each compiles: the quickest optimiser where NVRTC has it.
  for (const Target t :
       {Target{"sm_75", 7, 5, CudaTier::TuringTensorCore, true}, Target{"sm_80", 8, 0, CudaTier::Ampere, true}}) {
    fixture::ScopedEnv opts("TORVEX_NVRTC_OPTS", tier_options(t));
    const std::string source =
        testing::kernel_source_files(kernel_source(kernel_defines(KvMode::F16, KvMode::F16, t.tier), t.tier),
                                     {"40_kv.cu", "43_attn_prefill.cu"}) +
        kTiers;
    const auto start = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    auto cubin = build_kernels(source, t.major, t.minor, t.label, dir.path());
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(cubin) << t.label << ": " << fmt::format("{:#}", cubin.error());
    const auto kernels = testing::cubin_kernels(*cubin);
    std::cout << fmt::format("{}: {} kernels in {:.1f} s\n", t.label, kernels.size(),
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const char* name : t.major >= 8 ? std::vector<const char*>{"tier_ampere_f16", "tier_ampere_q8_turbo4"}
                                         : std::vector<const char*>{"tier_turing", "tier_fma", "tier_volta",
                                                                    "tier_cores_64", "tier_cores_256"}) {
      ASSERT_TRUE(kernels.count(name)) << t.label << ": " << name;
      EXPECT_LE(kernels.at(name).registers, 255u) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tier, KernelTextCompile,
                         ::testing::Values(Target{"sm_75", 7, 5, CudaTier::TuringTensorCore},
                                           Target{"sm_75_fma", 7, 5, CudaTier::TuringFma, true},
                                           // NVRTC 13 has no sm_70: the Volta tier's text
                                           // (GEMM_TC 1) is type-checked under sm_75.
                                           Target{"sm_70_on_75", 7, 5, CudaTier::VoltaTensorCore, true},
                                           Target{"sm_80", 8, 0, CudaTier::Ampere},
                                           // The Ampere text again, for the newer
                                           // architectures: that it compiles there with
                                           // the same kernels and parameters.
                                           Target{"sm_86", 8, 6, CudaTier::Ampere, true},
                                           Target{"sm_89", 8, 9, CudaTier::Ampere, true},
                                           Target{"sm_90", 9, 0, CudaTier::Ampere, true},
                                           Target{"sm_100", 10, 0, CudaTier::Ampere, true},
                                           Target{"sm_120", 12, 0, CudaTier::Ampere, true}),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace torvex::cuda
