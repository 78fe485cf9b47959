/*
 * Formats tensors and logits as text lines and writes raw values to files, for comparing runs. The
 * two dump functions build the same path from folder, name and layer and share family_trace_line;
 * they differ in that one replaces the file and only logs a failure, while the other appends and
 * returns the failure to its caller. In the appending form a failed write returns before the trace
 * line is printed. File output and tracing are switched on separately.
 */
#include "family_ops/dump.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"

namespace torvex {

std::string family_trace_line(std::string_view name, std::int64_t layer, std::span<const float> values) {
  // -0.0 is the neutral start of a float sum: values that are all -0.0 keep their sign, which a
  // start of +0.0 would lose.
  float sum = -0.0f;
  for (float v : values) sum += v;
  const std::size_t n = values.size();
  // Picks the i-th value from either end. For two values a and b the line shows a, b, blank, then
  // blank, a, b.
  auto at = [&](std::size_t i, bool from_end) {
    // Twelve blanks match the width of a formatted number, so columns stay aligned, and the check
    // keeps n - 1 - i from wrapping.
    if (i >= n) return std::string(12, ' ');
    return fmt::format("{:12.4f}", values[from_end ? n - 1 - i : i]);
  };
  return fmt::format("TRACE {}-{} [{} {} {} ... {} {} {}] sum={:.6f}\n", name, layer, at(0, false), at(1, false),
                     at(2, false), at(2, true), at(1, true), at(0, true), sum);
}

std::string family_top5_line(std::uint64_t step, std::span<const float> logits) {
  float m = -INFINITY;
  for (float v : logits)
    if (v > m) m = v;
  double sum = 0.0;
  // Taking the largest logit out first keeps the exponentials from overflowing: for logits 1000
  // and 1000 the sum is 2, lse is 1000.6931 and both log-probabilities are -0.6931.
  for (float v : logits) sum += std::exp(static_cast<double>(v) - m);
  const double lse = m + std::log(sum);
  std::vector<std::uint32_t> ids(logits.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(i);
  const std::size_t k = std::min<std::size_t>(5, ids.size());
  // Only the first k ids need to be in order. The tie on the id makes the choice repeatable, since
  // partial_sort does not keep equal elements in place.
  std::partial_sort(ids.begin(), ids.begin() + k, ids.end(), [&](std::uint32_t a, std::uint32_t b) {
    return logits[a] != logits[b] ? logits[a] > logits[b] : a < b;
  });
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < k; ++i)
    parts.push_back(fmt::format("{}:{:.4f}", ids[i], static_cast<double>(logits[ids[i]]) - lse));
  return fmt::format("TOP5 {} {}", step, fmt::join(parts, " "));
}

void family_dump_tensor(const std::optional<std::string>& folder, bool trace, std::string_view name,
                        std::int64_t layer, std::span<const float> values) {
  if (folder) {
    const std::string path =
        layer < 0 ? fmt::format("{}/{}.f32", *folder, name) : fmt::format("{}/{}-{}.f32", *folder, name, layer);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr;
    if (f != nullptr) {
      ok = std::fwrite(values.data(), sizeof(float), values.size(), f) == values.size();
      // The close runs even after a short write, and it can itself fail when buffered bytes reach
      // the disk, so both results count.
      ok = std::fclose(f) == 0 && ok;
    }
    if (!ok) log_line(fmt::format("warning: dump {} could not be written; skipped", path));
  }
  if (trace) {
    const std::string line = family_trace_line(name, layer, values);
    std::fputs(line.c_str(), stderr);
  }
}

Result<void> family_dump_append(const std::optional<std::string>& folder, bool trace, std::string_view name,
                                std::int64_t layer, std::span<const float> values) {
  if (folder && !folder->empty()) {
    const std::string path =
        layer < 0 ? fmt::format("{}/{}.f32", *folder, name) : fmt::format("{}/{}-{}.f32", *folder, name, layer);
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (f == nullptr) return fail("dump {}: {}", path, std::strerror(errno));
    const bool wrote = std::fwrite(values.data(), sizeof(float), values.size(), f) == values.size();
    // Saved before fclose, which may overwrite errno and hide the reason for the short write.
    const int err = errno;
    if (std::fclose(f) != 0 || !wrote) return fail("dump {}: {}", path, std::strerror(wrote ? errno : err));
  }
  if (trace) {
    const std::string line = family_trace_line(name, layer, values);
    std::fputs(line.c_str(), stderr);
  }
  return {};
}

}  // namespace torvex
