// The parity harness: runs every operation of a back end under test and of
// the host reference on the same seeded random inputs, downloads the
// outputs and compares them. One case is one operation (sometimes with the
// operations that prepare its inputs) at one weight type and shape; its
// outputs are compared by normalised error under the case's tolerance, or
// exactly (cache formats, int8 codes, ids, selections). A refusal that the
// interface specifies for the back end under test (its name and the
// operation) is reported as such; a shape refusal passes when both back
// ends refuse with the same message.
//
//   auto device = open_backend("vulkan", 0).value();
//   HostBackend reference(reference_profile(device->name()));
//   for (const auto& line : run_parity(*device, reference, parity_cases())) fmt::print("{}\n", format_line(line));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "support/host_backend.hpp"

namespace torvex::parity {

// How an output is compared.
enum class Compare {
  Close,  // f32 values: sqrt(sum (a - b)^2 / sum b^2) (max |a - b| when b is all 0) under the tolerance
  Exact,  // bytes
  Xq,     // int8 activation rows (codes, then one f32 scale per 32 values): decoded, then as Close
  Cache,  // rows of a key/value cache mode: decoded, then as Close
};

struct Output {
  GpuBuffer buffer;
  std::uint64_t offset = 0, bytes = 0;
  Compare compare = Compare::Close;
  double tol = 0;
  // Xq: values per row and rows; Cache: mode, values per row and rows.
  std::uint64_t n = 0, rows = 0;
  KvMode mode = KvMode::F16;
  // Pinned memory is read through its host address.
  const void* host = nullptr;
};

// The inputs and outputs of one run of a case on one back end. Inputs are
// drawn from a generator seeded by the case, so both runs see the same
// values; every buffer is allocated and uploaded through the back end.
class Ctx {
 public:
  Ctx(Backend& backend, std::uint64_t seed);
  Backend& be;

  // Random floats in [-scale, scale).
  DevAddr rand(std::uint64_t n, float scale = 1.0f);
  DevAddr floats(const std::vector<float>& v);
  DevAddr ints(const std::vector<std::int32_t>& v);
  DevAddr words(const std::vector<std::uint32_t>& v);
  DevAddr halves(std::uint64_t n, float scale = 1.0f);  // random f16 values
  DevAddr zeros(std::uint64_t bytes);
  // `rows` random rows of hd values stored in a cache mode.
  DevAddr cache(KvMode mode, std::uint64_t hd, std::uint64_t rows, float scale = 1.0f);
  // A table of u64 device addresses.
  DevAddr table(const std::vector<DevAddr>& v);
  // Zero-filled pinned words (mailboxes), with optional initial words.
  PinnedBuffer pinned(std::uint64_t words, const std::map<std::uint64_t, std::uint32_t>& init = {});
  // A weight matrix of random valid rows of a type.
  Result<DeviceMatrix> matrix(QuantType type, std::uint64_t rows, std::uint64_t cols);
  // Random floats drawn on the host (for shapes that depend on them).
  std::vector<float> host_rand(std::uint64_t n, float scale = 1.0f);
  // The buffer that holds a device address made by this context.
  GpuBuffer buffer(DevAddr a) const { return find(a).first; }

  void out(DevAddr a, std::uint64_t n, double tol);
  void out_exact(DevAddr a, std::uint64_t bytes);
  void out_exact(const GpuBuffer& b, std::uint64_t bytes);
  void out_xq(DevAddr a, std::uint64_t n, std::uint64_t rows, double tol);
  void out_cache(DevAddr a, KvMode mode, std::uint64_t hd, std::uint64_t rows, double tol);
  // Pinned words, as bytes or, with a tolerance, as f32 values.
  void out_pinned(const PinnedBuffer& p, std::uint64_t word, std::uint64_t count, std::optional<double> tol = {});

  // The first failure of an input's allocation or upload.
  Result<void> status() const { return status_; }
  const std::vector<Output>& outputs() const { return outputs_; }

 private:
  DevAddr upload_bytes(const void* data, std::uint64_t bytes);
  std::pair<GpuBuffer, std::uint64_t> find(DevAddr a) const;

  std::mt19937_64 rng_;
  std::vector<GpuBuffer> buffers_;
  std::vector<PinnedBuffer> pinned_;
  std::vector<Output> outputs_;
  Result<void> status_;
};

struct Case {
  std::string op;     // the operation under test
  std::string shape;  // weight type and sizes, for the report
  std::function<Result<void>(Ctx&)> run;
};

// Every case: each compute operation, the products at every weight type,
// edge shapes and the device services.
std::vector<Case> parity_cases();

enum class Verdict { Pass, Fail, Refused, BothRefused };

struct Line {
  std::string op, shape;
  Verdict verdict = Verdict::Pass;
  double err = 0, tol = 0;
  std::string detail;  // the refusal, the error, or the failing output
};

// The refusal text that the interface specifies for this back end and
// operation, if any.
std::optional<std::string> specified_refusal(std::string_view backend, std::string_view op);

// The reference profile that answers like the named back end.
fixture::RefProfile reference_profile(std::string_view backend);

std::vector<Line> run_parity(Backend& device, Backend& reference, const std::vector<Case>& cases);
// "PASS rms_norm n=4096 rows=3 err=1.2e-07 tol=1e-05", "FAIL ...", "REFUSED ... (...)".
std::string format_line(const Line& line);

}  // namespace torvex::parity
