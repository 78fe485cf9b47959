/*
 * Turns the kernel text and a set of numeric defines into a CUBIN, compiling with NVRTC only when
 * the disk cache has no entry. kernel_defines takes its values from the cache modes, the tier and
 * run switches, and kernel_source writes them ahead of the kernel text. build_kernels then hashes
 * that source with the architecture and a key into a file name, and returns the stored entry or
 * compiles and stores a new one. The extra compiler options are read once for the key and again
 * for the compile, so they must not change in between.
 */
#include "cuda/kernel_source.hpp"

#include <chrono>
#include <system_error>

#include <fmt/core.h>

#include "backend/kernel_names.hpp"
#include "base/kernel_cache.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/run_env.hpp"
#include "base/siphash.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cuda/nvrtc.hpp"
#include "gpu_kernels/text.hpp"

namespace torvex::cuda {

namespace {

namespace fs = std::filesystem;

// An unset switch and one that is not valid UTF-8 look the same to the caller, which then keeps
// its default.
std::optional<std::uint64_t> tuning_value(std::string_view name) {
  auto v = run_switch(name);
  if (!v || !utf8_valid(*v)) return std::nullopt;
  return parse_plus_decimal(trim_unicode_space(*v));
}

// Modes other than Turbo3 and Turbo2 all report 4, so the define has a value even when the mode is
// not a Turbo one.
int tq_bits(KvMode m) { return m == KvMode::Turbo3 ? 3 : m == KvMode::Turbo2 ? 2 : 4; }

// Both the cache key and the compile go through here, so text that is not valid UTF-8 is left out
// of both alike.
std::optional<std::string> nvrtc_opts() {
  auto v = run_switch("TORVEX_NVRTC_OPTS");
  if (!v || !utf8_valid(*v)) return std::nullopt;
  return v;
}

// Needs prog still alive. The buffer has at least one byte and starts zeroed, so a failed query
// yields an empty log instead of garbage.
std::string program_log(const NvrtcLibrary& n, nvrtcProgram prog) {
  std::size_t size = 0;
  if (n.nvrtcGetProgramLogSize(prog, &size) != 0 || size == 0) size = 1;
  std::vector<char> buf(size, 0);
  n.nvrtcGetProgramLog(prog, buf.data());
  auto nul = std::find(buf.begin(), buf.end(), '\0');
  if (nul == buf.end()) return {};
  return utf8_sanitize(std::string_view(buf.data(), static_cast<std::size_t>(nul - buf.begin())));
}

Result<std::vector<std::uint8_t>> compile(const NvrtcLibrary& n, const std::string& source, const std::string& sm_arch) {
  // NVRTC gets the source as a C string, which a NUL would silently cut short.
  if (source.find('\0') != std::string::npos) return fail("the CUDA kernel source holds a NUL byte");
  std::vector<std::string> options = {fmt::format("--gpu-architecture={}", sm_arch), "-std=c++17"};
  if (auto extra = nvrtc_opts()) {
    std::string_view rest = *extra;
    // Splits on Unicode white space with no quoting, so a single option cannot contain a space.
    while (true) {
      rest = trim_unicode_space(rest);
      if (rest.empty()) break;
      std::size_t end = 0;
      while (end < rest.size()) {
        std::size_t p = end;
        auto cp = utf8_decode(rest, p);
        if (cp && is_unicode_space(*cp)) break;
        // A byte that does not decode is stepped over singly, so the scan always moves forward.
        end = cp ? p : end + 1;
      }
      options.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
  }
  // Holds pointers into the strings of options, so it is filled only once that list is complete; a
  // later push_back could move them.
  std::vector<const char*> argv;
  for (const auto& o : options) {
    if (o.find('\0') != std::string::npos) return fail("NVRTC option {} holds a NUL byte", torvex::quoted(o));
    argv.push_back(o.c_str());
  }
  nvrtcProgram prog = nullptr;
  if (int r = n.nvrtcCreateProgram(&prog, source.c_str(), "kernels.cu", 0, nullptr, nullptr); r != 0)
    return fail("{} failed: NVRTC error {}", "nvrtcCreateProgram", r);
  // Destroys the program on each return below. The failure message with its log is built before
  // this runs.
  struct Destroy {
    const NvrtcLibrary& n;
    nvrtcProgram& p;
    ~Destroy() { n.nvrtcDestroyProgram(&p); }
  } destroy{n, prog};
  if (int r = n.nvrtcCompileProgram(prog, static_cast<int>(argv.size()), argv.data()); r != 0)
    return fail(Error(fmt::format("NVRTC compile of kernels.cu failed: NVRTC error {}\n{}", r, program_log(n, prog)))
                    .context("NVRTC"));
  std::size_t size = 0;
  if (int r = n.nvrtcGetCUBINSize(prog, &size); r != 0)
    return fail(Error(fmt::format("{} failed: NVRTC error {}", "nvrtcGetCUBINSize", r)).context("NVRTC"));
  std::vector<std::uint8_t> cubin(size);
  if (int r = n.nvrtcGetCUBIN(prog, reinterpret_cast<char*>(cubin.data())); r != 0)
    return fail(Error(fmt::format("{} failed: NVRTC error {}", "nvrtcGetCUBIN", r)).context("NVRTC"));
  return cubin;
}

}  // namespace

// Tuning values out of range are ignored, not clamped, and leave KernelDefines' own default.
// kv_mode repeats the key mode; the value mode appears only in v_mode and tq_vbits.
KernelDefines kernel_defines(KvMode k, KvMode v, CudaTier tier) {
  KernelDefines d;
  d.llama_q8 = run_switch("TORVEX_LLAMA_NUMERICS") ? 1 : 0;
  d.kv_mode = static_cast<int>(k);
  d.k_mode = static_cast<int>(k);
  d.v_mode = static_cast<int>(v);
  d.tq_kbits = tq_bits(k);
  d.tq_vbits = tq_bits(v);
  d.gemm_tc = tier == CudaTier::VoltaTensorCore ? 1 : 0;
  // Takes positive multiples of 8: 24 is used, while 0 and 20 keep the default.
  if (auto bk = tuning_value("TORVEX_GEMM_BK"); bk && *bk > 0 && *bk % 8 == 0) d.gemm_bk = *bk;
  if (auto mb = tuning_value("TORVEX_GEMM_MIN_BLOCKS"); mb && *mb >= 1 && *mb <= 8) d.gemm_min_blocks = *mb;
  if (auto lw = tuning_value("TORVEX_GEMV_LOADW"); lw && *lw <= 1) d.gemv_loadw = *lw;
  return d;
}

// The text is hashed for the cache, so changing any define, or even the spacing, leads to a
// different entry and a new compile.
std::string kernel_source(const KernelDefines& d, CudaTier tier) {
  std::string out;
  out.reserve(200000);
  if (tier == CudaTier::TuringFma) out += "#define MMA_FMA 1\n";
  out += gpu_kernels::kernel_tables("u");
  out += fmt::format("#define LLAMA_Q8 {}", d.llama_q8);
  out += fmt::format("\n#define KV_MODE {}", d.kv_mode);
  out += fmt::format("\n#define K_MODE {}", d.k_mode);
  out += fmt::format("\n#define V_MODE {}", d.v_mode);
  out += fmt::format("\n#define TQ_KBITS {}", d.tq_kbits);
  out += fmt::format("\n#define TQ_VBITS {}", d.tq_vbits);
  out += fmt::format("\n#define GEMM_TC {}", d.gemm_tc);
  out += fmt::format("\n#define GEMM_BM {}", d.gemm_bm);
  out += fmt::format("\n#define GEMM_BK {}", d.gemm_bk);
  out += fmt::format("\n#define GEMM_MIN_BLOCKS {}", d.gemm_min_blocks);
  out += fmt::format("\n#define GEMV_LOADW {}", d.gemv_loadw);
  out += fmt::format("\n#define FA_BQ {}", d.fa_bq);
  out += fmt::format("\n#define FA_BK {}", d.fa_bk);
  // Ends the last define; without it the kernel text's first line would become part of FA_BK.
  out += '\n';
  out += gpu_kernels::kernel_text();
  return out;
}

// With no extra options the joining space is trimmed again, so "unverified " becomes "unverified".
std::string kernel_cache_key(const std::string& version) {
  std::string key = version + " " + nvrtc_opts().value_or("");
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t' || key.back() == '\n' || key.back() == '\r'))
    key.pop_back();
  return key;
}

fs::path kernel_cache_path(const fs::path& folder, const std::string& source, const std::string& sm_arch,
                           const std::string& key) {
  // 0xFF never occurs in valid UTF-8, so it marks where each part ends: "ab" then "c" hashes
  // differently from "a" then "bc".
  static constexpr std::uint8_t kSep[1] = {0xFF};
  // The hash keys are fixed so that the same inputs name the same file in every run.
  SipHasher13 h = siphash13_begin(0, 0);
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  siphash13_write(h, bytes(source));
  siphash13_write(h, kSep);
  siphash13_write(h, bytes(sm_arch));
  siphash13_write(h, kSep);
  siphash13_write(h, bytes(key));
  siphash13_write(h, kSep);
  return folder / fmt::format("{:016x}.cubin", siphash13_finish(h));
}

KernelCacheTag kernel_cache_tag(const std::string& sm_arch, const std::string& key) {
  return {"cubin", "NVRTC " + key, sm_arch};
}

// Deletes entries untouched for 604800 seconds, which is seven days. It is best effort: a missing
// folder ends the loop at once, and files dated in the future are kept.
void clean_kernel_cache(const fs::path& folder) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string ext = p.extension().string();
    if (ext != ".cubin" && ext != ".ptx") continue;
    // Kept apart from ec, so one unreadable file is skipped without ending the walk.
    std::error_code tec;
    const auto t = fs::last_write_time(p, tec);
    if (tec || t > now) continue;
    if (now - t > std::chrono::seconds(604800)) fs::remove(p, tec);
  }
}

Result<std::vector<std::uint8_t>> build_kernels(const std::string& source, int major, int minor,
                                                const std::string& sm_arch, const fs::path& folder) {
  const NvrtcLibrary* n = load_nvrtc();
  // Stays in the key when NVRTC is absent or gives no version, so entries stored under a real
  // version are not matched then.
  std::string version = "unverified";
  int nv_major = 0, nv_minor = 0;
  if (n && n->nvrtcVersion(&nv_major, &nv_minor) == 0) {
    // Comes before the cache lookup, so this pairing fails even if a matching entry exists.
    if (nv_major >= 13 && major == 7 && minor < 5)
      return fail("NVRTC {}.{} cannot compile for sm_{}{}: 13.x removed Volta (sm_70) support; install toolkit/NVRTC 12.x",
                  nv_major, nv_minor, major, minor);
    version = fmt::format("{}.{}", nv_major, nv_minor);
  }
  const std::string key = kernel_cache_key(version);
  const fs::path path = kernel_cache_path(folder, source, sm_arch, key);
  const KernelCacheTag tag = kernel_cache_tag(sm_arch, key);
  if (auto hit = read_kernel_cache_entry(path.string(), tag)) {
    std::error_code ec;
    // Marks the entry as used, since clean_kernel_cache judges age by this time. A failure here is
    // ignored and the hit still counts.
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
    return std::move(*hit);
  }
  // The library is required only from here on, as a cache hit does not need it.
  if (!n) return fail(nvrtc_missing_error().context("CUDA init", ErrorKind::BackendInit));
  clean_kernel_cache(folder);
  logf("compiling CUDA kernels for {} with NVRTC {} (first run only, ~15 s)", sm_arch, key);
  std::vector<std::uint8_t> cubin = TRY(compile(*n, source, sm_arch));
  std::error_code ec;
  fs::create_directories(folder, ec);
  // A failed store costs a compile next time, nothing else.
  (void)write_kernel_cache_entry(path.string(), tag, cubin);
  return cubin;
}

}  // namespace torvex::cuda
