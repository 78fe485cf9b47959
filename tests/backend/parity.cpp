/*
 * Runs the same operation cases on a device back end and on a reference back end and compares what
 * the two wrote. Each case builds its operands through a Ctx whose random stream is seeded from
 * the case's operation and shape, so both sides start from equal data. Operand helpers return
 * plain addresses and keep the first error in the context, and the runner looks at it once the
 * case has run. After both sides have synced, registered outputs are read back and compared byte
 * for byte, or decoded to floats and held to a tolerance. Refusals are matched by their exact
 * message.
 */
#include "backend/parity.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "backend/kv_format.hpp"
#include "base/half.hpp"
#include "support/tiny_model.hpp"

namespace torvex::parity {

Ctx::Ctx(Backend& backend, std::uint64_t seed) : be(backend), rng_(seed), status_() {}

// Returns 0 when the allocation fails. The status keeps the first error: a later one, often a
// consequence of it, does not replace it. The buffer is remembered so that find can turn an
// address back into a buffer and offset.
DevAddr Ctx::upload_bytes(const void* data, std::uint64_t bytes) {
  auto b = be.alloc(bytes);
  if (!b) {
    if (status_) status_ = std::unexpected(b.error());
    return 0;
  }
  // An empty vector may have a null data pointer, so nothing is uploaded for zero bytes; the
  // buffer still supplies an address.
  if (bytes) {
    auto u = be.upload(data, bytes, *b, 0);
    if (!u && status_) status_ = u;
  }
  buffers_.push_back(*b);
  return b->addr;
}

// Takes its values from the context's one random stream. Both contexts must make the same draws in
// the same order, so a case that draws depending on the back end would give the two sides
// different operands.
std::vector<float> Ctx::host_rand(std::uint64_t n, float scale) {
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng_);
  return v;
}

DevAddr Ctx::rand(std::uint64_t n, float scale) {
  auto v = host_rand(n, scale);
  return upload_bytes(v.data(), n * 4);
}
DevAddr Ctx::floats(const std::vector<float>& v) { return upload_bytes(v.data(), v.size() * 4); }
DevAddr Ctx::ints(const std::vector<std::int32_t>& v) { return upload_bytes(v.data(), v.size() * 4); }
DevAddr Ctx::words(const std::vector<std::uint32_t>& v) { return upload_bytes(v.data(), v.size() * 4); }
// The entries are addresses of this context's back end, so the bytes of a table can differ between
// the two sides.
DevAddr Ctx::table(const std::vector<DevAddr>& v) { return upload_bytes(v.data(), v.size() * 8); }

DevAddr Ctx::halves(std::uint64_t n, float scale) {
  auto v = host_rand(n, scale);
  std::vector<std::uint16_t> h(n);
  for (std::uint64_t i = 0; i < n; ++i) h[i] = f32_to_f16(v[i]);
  return upload_bytes(h.data(), n * 2);
}

DevAddr Ctx::zeros(std::uint64_t bytes) {
  std::vector<std::uint8_t> z(bytes, 0);
  return upload_bytes(z.data(), bytes);
}

// The rows are encoded on the host, so both back ends read identical cache bytes whatever their
// own store operation does. Starting from zeros also fixes the bytes that the encoder may leave
// unwritten.
DevAddr Ctx::cache(KvMode mode, std::uint64_t hd, std::uint64_t rows, float scale) {
  const std::uint64_t rb = kv_row_bytes(mode, hd);
  std::vector<std::uint8_t> bytes(rows * rb, 0);
  for (std::uint64_t r = 0; r < rows; ++r) {
    auto v = host_rand(hd, scale);
    kv_store_row(mode, bytes.data() + r * rb, v.data(), hd);
  }
  return upload_bytes(bytes.data(), bytes.size());
}

// Maps word index to initial value; each index must be below words. The values are written
// straight through the host pointer, with no upload. A failed allocation gives an empty buffer and
// sets the status.
PinnedBuffer Ctx::pinned(std::uint64_t words, const std::map<std::uint64_t, std::uint32_t>& init) {
  auto p = be.alloc_pinned(words);
  if (!p) {
    if (status_) status_ = std::unexpected(p.error());
    return {};
  }
  for (auto [w, v] : init) static_cast<std::uint32_t*>(p->host)[w] = v;
  pinned_.push_back(*p);
  return *p;
}

// Unlike the address helpers, this returns its error to the caller, and the matrix buffer is not
// among those that find searches.
Result<DeviceMatrix> Ctx::matrix(QuantType type, std::uint64_t rows, std::uint64_t cols) {
  std::vector<std::uint8_t> bytes;
  if (type == QuantType::F32 || type == QuantType::F16 || type == QuantType::BF16) {
    bytes = fixture::encode_rows(type, host_rand(rows * cols, 0.5f), cols);
  } else if (type == QuantType::F8E4M3) {
    // Random elements below 1 in magnitude: exponent fields 0 (the
    // subnormals) to 6, any sign and mantissa.
    bytes.resize(rows * cols);
    for (auto& b : bytes) {
      const auto r = rng_();
      // 0x87 keeps the sign and the three mantissa bits, and the exponent goes into bits 3 to 6. A
      // low byte of 0x85 with exponent 6 gives 0xB5, which is -1.625 / 2 = -0.8125.
      b = static_cast<std::uint8_t>((r & 0x87) | (((r >> 8) % 7) << 3));
    }
  } else {
    // The blocks get their own generator, seeded by a single draw, so the main stream advances by
    // one however many numbers the encoder uses.
    std::mt19937 r(static_cast<std::uint32_t>(rng_()));
    bytes = fixture::random_blocks(type, rows * cols, 0.5f, r);
  }
  TensorView view;
  view.data = bytes.data();
  view.len = bytes.size();
  view.ne0 = cols;
  view.ne1 = rows;
  view.quant = type;
  // The raw upload keeps the storage type; the ordinary one would widen F16 to F32 and the F16
  // kernels would not be exercised.
  return be.upload_matrix_raw(view);
}

// An address inside a buffer gives the buffer and the offset into it; the end address is already
// outside. An address that no helper returned gives an empty buffer.
std::pair<GpuBuffer, std::uint64_t> Ctx::find(DevAddr a) const {
  for (const auto& b : buffers_)
    if (a >= b.addr && a < b.addr + b.len) return {b, a - b.addr};
  return {GpuBuffer{}, 0};
}

void Ctx::out(DevAddr a, std::uint64_t n, double tol) {
  auto [b, off] = find(a);
  outputs_.push_back({b, off, n * 4, Compare::Close, tol, n, 1, KvMode::F16, nullptr});
}

void Ctx::out_exact(DevAddr a, std::uint64_t bytes) {
  auto [b, off] = find(a);
  outputs_.push_back({b, off, bytes, Compare::Exact, 0, 0, 0, KvMode::F16, nullptr});
}

// For buffers that did not come from the upload helpers, which find cannot resolve.
void Ctx::out_exact(const GpuBuffer& b, std::uint64_t bytes) {
  outputs_.push_back({b, 0, bytes, Compare::Exact, 0, 0, 0, KvMode::F16, nullptr});
}

// The layout is all the one-byte codes, row after row, then one float scale for each 32 codes. Two
// rows of 64 take 128 + 2 * 2 * 4 = 144 bytes. n has to be a multiple of 32.
void Ctx::out_xq(DevAddr a, std::uint64_t n, std::uint64_t rows, double tol) {
  auto [b, off] = find(a);
  outputs_.push_back({b, off, rows * n + rows * (n / 32) * 4, Compare::Xq, tol, n, rows, KvMode::F16, nullptr});
}

void Ctx::out_cache(DevAddr a, KvMode mode, std::uint64_t hd, std::uint64_t rows, double tol) {
  auto [b, off] = find(a);
  outputs_.push_back({b, off, rows * kv_row_bytes(mode, hd), Compare::Cache, tol, hd, rows, mode, nullptr});
}

// Without a tolerance the words are compared exactly; with one they are read as floats. The output
// holds a pointer into the pinned memory, which must stay allocated until the comparison has read
// it.
void Ctx::out_pinned(const PinnedBuffer& p, std::uint64_t word, std::uint64_t count, std::optional<double> tol) {
  Output o;
  o.bytes = count * 4;
  o.compare = tol ? Compare::Close : Compare::Exact;
  o.tol = tol.value_or(0);
  o.host = static_cast<const std::uint32_t*>(p.host) + word;
  outputs_.push_back(o);
}

namespace {

// Gives the same seed for a case on every run, independent of its place in the list. Renaming an
// operation or shape therefore changes its data. The cast keeps bytes above 127 from being
// sign-extended into the upper bits.
std::uint64_t seed_of(const Case& c) {
  std::uint64_t h = 1469598103934665603ull;
  for (char ch : c.op + "/" + c.shape) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
  return h;
}

// Pinned outputs are read directly from host memory, so the caller has to sync the back end first.
Result<std::vector<std::uint8_t>> read_output(Backend& be, const Output& o) {
  std::vector<std::uint8_t> bytes(o.bytes);
  if (o.host) {
    std::memcpy(bytes.data(), o.host, o.bytes);
  } else {
    TRY_CTX(be.download(o.buffer, o.offset, bytes.data(), o.bytes), "download of an output");
  }
  return bytes;
}

// The values an output stands for.
std::vector<float> decode(const Output& o, const std::vector<std::uint8_t>& bytes) {
  std::vector<float> v;
  switch (o.compare) {
    case Compare::Close:
      v.resize(o.bytes / 4);
      std::memcpy(v.data(), bytes.data(), v.size() * 4);
      break;
    case Compare::Xq: {
      v.resize(o.n * o.rows);
      const auto* codes = reinterpret_cast<const std::int8_t*>(bytes.data());
      for (std::uint64_t r = 0; r < o.rows; ++r)
        for (std::uint64_t c = 0; c < o.n; ++c) {
          float s;
          // The scales follow all the codes. With two rows of 64, row 1 and column 40 use scale 1
          // * 2 + 1 = 3, at byte 128 + 12 = 140.
          std::memcpy(&s, bytes.data() + o.rows * o.n + 4 * (r * (o.n / 32) + c / 32), 4);
          v[r * o.n + c] = static_cast<float>(codes[r * o.n + c]) * s;
        }
      break;
    }
    case Compare::Cache: {
      v.resize(o.n * o.rows);
      const std::uint64_t rb = kv_row_bytes(o.mode, o.n);
      // Both sides are decoded by the same host routine, so the tolerance applies to the values
      // and two different encodings may still agree.
      for (std::uint64_t r = 0; r < o.rows; ++r) kv_load_row(o.mode, bytes.data() + r * rb, o.n, v.data() + r * o.n, false);
      break;
    }
    // Exact outputs are compared as bytes before decoding, so this yields no values.
    case Compare::Exact: break;
  }
  return v;
}

double normalised_error(const std::vector<float>& got, const std::vector<float>& want) {
  double num = 0, den = 0, worst = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(got[i]) != std::isnan(want[i]) || std::isinf(got[i]) != std::isinf(want[i]))
      return std::numeric_limits<double>::infinity();
    // A matching NaN or infinity is agreement and is left out, since it would turn the sums into
    // NaN. Infinities of opposite sign do get through, and the NaN they produce fails the caller's
    // comparison.
    if (std::isnan(want[i]) || (std::isinf(want[i]) && got[i] == want[i])) continue;
    const double d = static_cast<double>(got[i]) - want[i];
    num += d * d;
    den += static_cast<double>(want[i]) * want[i];
    worst = std::max(worst, std::fabs(d));
  }
  return den > 0 ? std::sqrt(num / den) : worst;
}

}  // namespace

// Gives the exact message with which a back end is expected to refuse an operation, or nothing
// when it is expected to run. run_parity consults it just when the device fails, so a listed
// operation that succeeds is compared like the others.
std::optional<std::string> specified_refusal(std::string_view backend, std::string_view op) {
  const std::string b(backend);
  if (op == "gemv_rows" || op == "gemv_rows_n") {
    if (backend == "vulkan") return "gemv_rows: float weights unsupported";
    return "gemv_rows unsupported on this backend";
  }
  if (backend == "hip") {
    if (op == "share_device") return fmt::format("backend {} does not support device sharing", b);
    if (op == "swiglu_clamp" || op == "ds_rope" || op == "vit_norm" || op == "vit_bias" || op == "vit_rope")
      return fmt::format("{}: {} not implemented", b, op);
    if (op == "attn_sel") return b + ": attention over key lists not implemented";
    if (op == "idx_score") return b + ": indexer scores not implemented";
    if (op == "mla_attn") return b + ": MLA attention not implemented";
    if (op == "vit_attn") return b + ": vision attention not implemented";
  }
  if (backend == "vulkan") {
    if (op == "ds_rope") return b + ": ds_rope not implemented";
    if (op == "idx_score") return b + ": indexer scores not implemented";
    if (op == "mla_attn") return b + ": MLA attention not implemented";
    if (op == "ink_slots" || op == "ink_ffn_sum_mb") return b + ": no Inkling 2 expert pool kernels";
  }
  return std::nullopt;
}

fixture::RefProfile reference_profile(std::string_view backend) {
  // Back ends other than Vulkan, HIP included, are measured against the CUDA profile.
  return backend == "vulkan" ? fixture::RefProfile::Vulkan : fixture::RefProfile::Cuda;
}

std::vector<Line> run_parity(Backend& device, Backend& reference, const std::vector<Case>& cases) {
  std::vector<Line> lines;
  for (const auto& c : cases) {
    Line line{c.op, c.shape, Verdict::Pass, 0, 0, {}};
    const std::uint64_t seed = seed_of(c);
    Ctx want_ctx(reference, seed), got_ctx(device, seed);
    // Each stage runs only if the one before it succeeded: the case itself, then the errors its
    // helpers kept, then the sync, where failures of queued work can still appear.
    Result<void> want = c.run(want_ctx);
    if (want) want = want_ctx.status();
    if (want) want = reference.sync();
    Result<void> got = c.run(got_ctx);
    if (got) got = got_ctx.status();
    if (got) got = device.sync();
    const auto refusal = specified_refusal(device.name(), c.op);
    if (!got) {
      const std::string msg = got.error().message();
      if (refusal && msg == *refusal) {
        // The specified refusal is tried first, so it is reported as such even when the reference
        // refuses with the same text.
        line.verdict = Verdict::Refused;
      } else if (!want && want.error().message() == msg) {
        line.verdict = Verdict::BothRefused;
      } else {
        line.verdict = Verdict::Fail;
        line.detail = fmt::format("{:#}", got.error());
        if (!want) line.detail += fmt::format(" (the reference: {})", want.error().message());
      }
      if (line.verdict != Verdict::Fail) line.detail = msg;
      lines.push_back(std::move(line));
      continue;
    }
    // The device succeeded here, so a refusal by the reference is a disagreement and fails the
    // case.
    if (!want) {
      line.verdict = Verdict::Fail;
      line.detail = fmt::format("the reference refuses ({:#}), the back end does not", want.error());
      lines.push_back(std::move(line));
      continue;
    }
    const auto& wo = want_ctx.outputs();
    const auto& go = got_ctx.outputs();
    // Stops at the first output that fails, so the detail names the earliest difference.
    for (std::size_t i = 0; i < wo.size() && i < go.size() && line.verdict == Verdict::Pass; ++i) {
      auto wb = read_output(reference, wo[i]);
      auto gb = read_output(device, go[i]);
      if (!wb || !gb) {
        line.verdict = Verdict::Fail;
        line.detail = fmt::format("{:#}", !wb ? wb.error() : gb.error());
        break;
      }
      if (wo[i].compare == Compare::Exact) {
        if (*wb != *gb) {
          std::size_t at = 0;
          while (at < wb->size() && (*wb)[at] == (*gb)[at]) ++at;
          line.verdict = Verdict::Fail;
          line.detail = fmt::format("output {} differs at byte {} of {}", i, at, wb->size());
        }
        continue;
      }
      // The reference is the second argument because the error is scaled by its size.
      const double err = normalised_error(decode(go[i], *gb), decode(wo[i], *wb));
      // The line shows the largest error of the case beside the tolerance of the output compared
      // last.
      line.err = std::max(line.err, err);
      line.tol = wo[i].tol;
      // Written as a negation so that a NaN error fails; err > tol would be false for it.
      if (!(err <= wo[i].tol)) {
        line.verdict = Verdict::Fail;
        line.detail = fmt::format("output {}", i);
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string format_line(const Line& l) {
  switch (l.verdict) {
    case Verdict::Pass:
      // Both are zero when just exact outputs were compared, and the numbers would say nothing.
      if (l.tol == 0 && l.err == 0) return fmt::format("PASS {} {}", l.op, l.shape);
      return fmt::format("PASS {} {} err={:.2g} tol={:.0g}", l.op, l.shape, l.err, l.tol);
    case Verdict::Refused: return fmt::format("REFUSED {} {} (specified: {})", l.op, l.shape, l.detail);
    // A refusal shared with the reference counts as agreement and is printed as PASS.
    case Verdict::BothRefused: return fmt::format("PASS {} {} (both refuse: {})", l.op, l.shape, l.detail);
    case Verdict::Fail:
      // A positive tolerance means that a toleranced comparison was reached; earlier failures have
      // just the detail to show.
      if (l.tol > 0) return fmt::format("FAIL {} {} err={:.2g} tol={:.0g} {}", l.op, l.shape, l.err, l.tol, l.detail);
      return fmt::format("FAIL {} {} {}", l.op, l.shape, l.detail);
  }
  return {};
}

}  // namespace torvex::parity
