// Opening a HIP device: the runtime, the device checks, hipRTC and the
// kernels' code object.
#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/core.h>

#include "backend/library.hpp"
#include "backend/switches.hpp"
#include "base/kernel_cache.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/run_env.hpp"
#include "base/siphash.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "hip/backend.hpp"
#include "hip/hip.hpp"
#include "hip/unit.hpp"

namespace torvex::hip {

namespace {

namespace fs = std::filesystem;

// This is both the least shared memory a block that hip_shared_memory accepts and the value it
// assumes when neither attribute can be read.
constexpr std::uint64_t kMinSharedPerBlock = 16384;
// The property query takes no buffer size, so the buffer must be at least as large as the record
// the runtime writes. The record is searched as plain bytes, which needs no knowledge of its
// layout.
constexpr std::size_t kPropertyRecordBytes = 16384;

const char* const kArchHint = "cannot read the device's gfx architecture; set TORVEX_HIP_ARCH (e.g. gfx1201)";

// The search stops at cap, so a buffer the runtime filled without a terminator gives all cap bytes
// and is not read past its end.
std::string text_to_nul(const char* data, std::size_t cap) {
  const std::size_t n = std::find(data, data + cap, '\0') - data;
  return utf8_sanitize(std::string_view(data, n));
}

// TORVEX_HIP_ARCH wins over the device and is returned unchecked, before any library call.
// Otherwise the property function is looked up by name, and a missing symbol, a failed call and a
// record without a name all end in the same hint.
Result<std::string> gfx_arch(const HipApi& api, int device) {
  if (auto forced = unicode_switch("TORVEX_HIP_ARCH")) return *forced;
  using GetProps = hipError_t (*)(void*, int);
  auto get = reinterpret_cast<GetProps>(library_symbol(api.library, "hipGetDeviceProperties"));
  if (!get) return fail("{}", kArchHint);
  std::vector<std::uint8_t> record(kPropertyRecordBytes, 0);
  if (get(record.data(), device) != 0) return fail("{}", kArchHint);
  auto arch = scan_gfx_arch(record);
  if (!arch) return fail("{}", kArchHint);
  return *arch;
}

}  // namespace

std::optional<std::string> scan_gfx_arch(std::span<const std::uint8_t> record) {
  // Only offsets that are multiples of 4 are tried, so a name starting elsewhere is not found. The
  // off + 3 bound keeps the three prefix reads inside the record.
  for (std::size_t off = 0; off + 3 <= record.size(); off += 4) {
    if (record[off] != 'g' || record[off + 1] != 'f' || record[off + 2] != 'x') continue;
    std::size_t n = 0;
    // The run is cut at 16 characters and at the record's end. The 0x80 test keeps out bytes that
    // a locale might count as letters.
    while (n < 16 && off + n < record.size() && std::isalnum(static_cast<unsigned char>(record[off + n])) &&
           record[off + n] < 0x80)
      ++n;
    // At least six characters are needed: "gfx1201" gives n = 7 and is returned, while "gfx90"
    // gives 5 and the scan goes on.
    if (n > 5) return std::string(reinterpret_cast<const char*>(record.data() + off), n);
  }
  return std::nullopt;
}

std::string hip_device_name(const HipApi& api, int device) {
  std::array<char, 256> buf{};
  if (api.hipDeviceGetName(buf.data(), static_cast<int>(buf.size()), device) != 0) return "AMD GPU";
  return text_to_nul(buf.data(), buf.size());
}

// The id is optional: a runtime without the symbol, or a failed call, gives nullopt and no error.
// Hex digits are lowered so that one device has one spelling.
std::optional<std::string> hip_pci_bus_id(const HipApi& api, int device) {
  using GetBusId = hipError_t (*)(char*, int, int);
  auto get = reinterpret_cast<GetBusId>(library_symbol(api.library, "hipDeviceGetPCIBusId"));
  if (!get) return std::nullopt;
  std::array<char, 64> buf{};
  if (get(buf.data(), static_cast<int>(buf.size()), device) != 0) return std::nullopt;
  std::string id = text_to_nul(buf.data(), buf.size());
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

// The opt-in limit is preferred, and the plain limit is read only when the first is missing or
// below the minimum. With opt-in 0 and a plain limit of 65536 the result is 65536; a plain limit
// of 8192 is an error; if both queries fail, 16384 is assumed.
Result<std::uint64_t> hip_shared_memory(const HipApi& api, int device) {
  int optin = 0;
  std::uint64_t smem = 0;
  if (api.hipDeviceGetAttribute(&optin, kAttrSharedPerBlockOptin, device) == 0 && optin > 0)
    smem = static_cast<std::uint64_t>(optin);
  if (smem < kMinSharedPerBlock) {
    int per_block = 0;
    smem = api.hipDeviceGetAttribute(&per_block, kAttrSharedPerBlock, device) == 0
               ? static_cast<std::uint64_t>(std::max(per_block, 0))
               : kMinSharedPerBlock;
  }
  if (smem < kMinSharedPerBlock) return fail("HIP device reports {} B of shared memory a block", smem);
  return smem;
}

// Halves the request until the runtime takes it and returns the size that was accepted, which can
// be less than wish. With wish 200000 and smem 65536 it tries 65536, 32768, 16384, 8192 and 4096;
// a refusal at 4096 is the error.
Result<std::uint64_t> hip_opt_in_shared(const HipApi& api, hipFunction_t fn, std::string_view name,
                                        std::uint64_t wish, std::uint64_t smem) {
  std::uint64_t b = std::min(wish, smem);
  for (;;) {
    const hipError_t r = api.hipFuncSetAttribute(fn, kFuncAttrMaxDynamicShared, static_cast<int>(b));
    if (r == 0) return b;
    if (b < 8192) return fail("hipFuncSetAttribute({}, {}): {}", name, b, hip_error_text(api, r));
    b /= 2;
  }
}

fs::path hip_cache_path(const fs::path& folder, const std::string& unit, const std::string& arch,
                        const std::string& version) {
  // 0xFF never occurs in UTF-8 text, so it marks where each part ends: "ab" then "c" hashes
  // differently from "a" then "bc". Changing the separator, the order or the zero keys gives every
  // entry a new file name.
  static constexpr std::uint8_t kSep[1] = {0xFF};
  SipHasher13 h = siphash13_begin(0, 0);
  for (const std::string* part : {&unit, &arch, &version}) {
    siphash13_write(h, std::string_view(*part));
    siphash13_write(h, kSep);
  }
  return folder / fmt::format("{:016x}.amdgcn", siphash13_finish(h));
}

KernelCacheTag hip_cache_tag(const std::string& arch, const std::string& version) {
  return {"amdgcn", "hiprtc " + version, arch};
}

// Looks in the cache first and returns a hit without touching hipRTC. On a miss it compiles,
// stores the code under the same path and tag, and returns it.
Result<std::vector<std::uint8_t>> hip_compile(const HiprtcApi& rtc, const std::string& unit, const std::string& arch,
                                              const std::string& version, const fs::path& folder) {
  const fs::path path = hip_cache_path(folder, unit, arch, version);
  const KernelCacheTag tag = hip_cache_tag(arch, version);
  if (auto hit = read_kernel_cache_entry(path.string(), tag)) return std::move(*hit);
  logf("compiling HIP kernels for {} with hiprtc {} (first run only)", arch, version);
  // The source is handed over as a C string, so a NUL inside it would silently cut off the rest of
  // the kernels.
  if (unit.find('\0') != std::string::npos) return fail("kernel source contains a NUL byte");

  hiprtcProgram prog = nullptr;
  if (int r = rtc.hiprtcCreateProgram(&prog, unit.c_str(), "kernels.cu", 0, nullptr, nullptr); r != 0)
    return fail("hiprtcCreateProgram: {}", hiprtc_error_text(rtc, r));
  // Declared only once the program exists, so each return below releases it. It holds references,
  // and prog must therefore outlive it.
  struct Destroy {
    const HiprtcApi& rtc;
    hiprtcProgram& prog;
    ~Destroy() { rtc.hiprtcDestroyProgram(&prog); }
  } destroy{rtc, prog};

  std::vector<std::string> options = {fmt::format("--offload-arch={}", arch), "-O3", "--std=c++17"};
  for (const std::string& dir : hip_include_dirs(rtc.path)) options.push_back("-I" + dir);
  std::vector<const char*> argv;
  // argv points into the strings of options, so this loop runs after the last push_back; growing
  // the vector later could leave those pointers dangling.
  for (const std::string& o : options) {
    if (o.find('\0') != std::string::npos) return fail("hiprtc option holds a NUL byte: {}", o.c_str());
    argv.push_back(o.c_str());
  }
  // The status is kept, not acted on yet, so that the log can be fetched first and attached to the
  // error.
  const int status = rtc.hiprtcCompileProgram(prog, static_cast<int>(argv.size()), argv.data());

  std::string log;
  std::size_t log_size = 0;
  // The size counts the closing NUL, so 1 means an empty log.
  if (rtc.hiprtcGetProgramLogSize(prog, &log_size) == 0 && log_size > 1) {
    std::string raw(log_size, '\0');
    if (rtc.hiprtcGetProgramLog(prog, raw.data()) == 0) log = std::string(trim_unicode_space(text_to_nul(raw.data(), raw.size())));
  }
  if (status != 0) {
    if (!log.empty()) return fail("hiprtc ({}): {}\n{}", arch, hiprtc_error_text(rtc, status), log);
    return fail("hiprtc ({}): {}", arch, hiprtc_error_text(rtc, status));
  }
  if (!log.empty()) fmt::print(stderr, "hiprtc kernels.cu ({}): {}\n", arch, log);

  // The call's result is ignored because code_size stays 0 on failure, and the next test catches
  // that together with an empty program.
  std::size_t code_size = 0;
  (void)rtc.hiprtcGetCodeSize(prog, &code_size);
  if (code_size == 0) return fail("hiprtc produced no code for {}", arch);
  std::vector<std::uint8_t> code(code_size);
  if (int r = rtc.hiprtcGetCode(prog, reinterpret_cast<char*>(code.data())); r != 0)
    return fail("hiprtcGetCode: {}", hiprtc_error_text(rtc, r));

  // A failed store costs a compile next time, nothing else.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) (void)write_kernel_cache_entry(path.string(), tag, code);
  return code;
}

// The KV switches are checked before the library is loaded. Then the runtime is initialised, the
// device index is checked and the device is selected, before its properties are read, the kernels
// compiled and the backend built from them.
Result<std::unique_ptr<Backend>> hip_open(std::uint32_t device) {
  const KvMode k_mode = kv_mode_k(), v_mode = kv_mode_v();
  if ((k_mode != KvMode::F16 || v_mode != KvMode::F16) && run_switch("TORVEX_LLAMA_NUMERICS"))
    return fail("--kv q8/q4 does not combine with --llama-numerics (its attention reads f16 KV)");
  auto api_r = load_hip_api();
  if (!api_r) return fail(std::move(api_r).error());
  const std::shared_ptr<const HipApi> api = std::move(*api_r);
  const HipApi& a = *api;

  if (auto r = hip_check(a, a.hipInit(0), "hipInit"); !r)
    return fail("{} (check that `rocminfo` lists the card and that this user can open /dev/kfd)",
                r.error().message());
  int count = 0;
  TRY(hip_check(a, a.hipGetDeviceCount(&count), "hipGetDeviceCount"));
  // The count is clamped at 0 and compared in 64 bits, so a negative count refuses every index.
  // Passing this test also means that the cast to int below keeps the value.
  if (device >= static_cast<std::uint64_t>(std::max(count, 0)))
    return fail("HIP device {}: {} device(s) present", device, count);
  const int d = static_cast<int>(device);
  TRY(hip_check(a, a.hipSetDevice(d), "hipSetDevice"));

  const std::string arch = TRY(gfx_arch(a, d));
  int warp = 0;
  TRY(hip_check(a, a.hipDeviceGetAttribute(&warp, kAttrWarpSize, d), "hipDeviceGetAttribute"));
  // The kernels' launch shapes and limits count on 32 lanes a warp, for example the top-k limit of
  // 32 choices.
  if (warp != 32) return fail("H100 HIP backend needs wave32; {} reports warp size {}", arch, warp);
  const std::uint64_t smem = TRY(hip_shared_memory(a, d));

  std::string rtc_failure;
  const HiprtcApi* rtc = hiprtc(&rtc_failure);
  if (!rtc)
    return fail(Error(rtc_failure)
                    .context("HIP init", ErrorKind::BackendInit)
                    .context("hiprtc is required to compile the kernels", ErrorKind::BackendInit));
  // If the version call fails without writing, both numbers stay 0 and "0.0" goes into the cache
  // path and tag.
  int major = 0, minor = 0;
  (void)rtc->hiprtcVersion(&major, &minor);
  const std::string version = fmt::format("{}.{}", major, minor);
  const std::string name = hip_device_name(a, d);
  logf("hip: {} ({}, wave{}, {} B shared memory a block)", name, arch, warp, smem);

  // The source text depends on both KV modes and is part of the cache hash, so different texts get
  // separate cache entries.
  const std::string unit = hip_unit(k_mode, v_mode);
  const std::vector<std::uint8_t> code = TRY(hip_compile(*rtc, unit, arch, version, TRY(user_cache_dir())));
  auto backend = std::make_unique<HipBackend>(api, device);
  TRY(backend->build(code, smem, arch));
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace torvex::hip
