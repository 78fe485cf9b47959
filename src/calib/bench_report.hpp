// What every bench measurement shares: the prompt of an exact token count
// (the built-in prose paragraph or the --prompt-file text), the rate summary
// (mean, min, max to one decimal) with its result line, and the result file
// "torvex.bench.v1" that people, scripts and the calibration's child runs
// read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"

namespace torvex {

class ModelTokenizer;

// The built-in prompt paragraph (249 bytes, one trailing space).
extern const std::string_view kBenchProse;

// The --prompt-file text every prompt is built from once set. Set at most
// once per process, before any measurement; later calls are ignored.
void set_bench_prompt_file(std::string text);
const std::string* bench_prompt_file();

// Exactly `n` token ids: the prose paragraph repeated n / 20 + 1 times and
// encoded as one text ("prose prompt too short" when that gives fewer), or
// the prompt file's ids repeated cyclically ("--prompt-file gives no tokens"
// when it encodes to none). `file` overrides the process-wide prompt file.
Result<std::vector<std::uint32_t>> bench_prompt_tokens(const ModelTokenizer& tokenizer, std::uint64_t n);
Result<std::vector<std::uint32_t>> bench_prompt_tokens_from(const ModelTokenizer& tokenizer, std::uint64_t n,
                                                            const std::string* file);

struct RateSummary {
  double mean = 0, min = 0, max = 0;
};
// A number reduced to one decimal: formatted "{:.1}" and read back;
// infinities and NaN pass through.
double round_one_decimal(double x);
// Mean over all rates (NaN included), min and max over the rates that are
// not NaN (max from 0, min from +infinity), each to one decimal; an empty
// list gives zeros.
RateSummary min_max_mean(std::span<const double> rates);
// "{:.1} ({:.1}-{:.1})": mean, min, max.
std::string rate_summary_text(const RateSummary& s);
// "pp {:6}: prefill {} tok/s | tg {}: decode {} tok/s\n".
std::string bench_result_line(std::uint64_t pp, const RateSummary& prefill, std::uint64_t tg,
                              const RateSummary& decode);

struct BenchHeader {
  std::string backend;
  std::vector<std::uint64_t> device;
  std::string model_path;
  std::string kv;
  std::optional<std::string> backend_arg;
  std::uint64_t ctx = 0;
  std::uint64_t chunk = 0;
  std::uint64_t mtp = 0;
  std::uint64_t tg = 0;
  std::uint64_t reps = 0;
};

struct BenchResult {
  std::uint64_t pp = 0;
  RateSummary prefill;
  RateSummary decode;
  std::uint64_t expert_bytes_per_token = 0;
  double bandwidth_decode_rate = 0;
};

struct ExpertCacheStats {
  std::uint64_t hits = 0, misses = 0, swaps = 0, resident = 0, total = 0, bytes_per_token = 0;
};

inline constexpr std::string_view kBenchSchema = "torvex.bench.v1";

// The record (every object's members sorted by key).
JsonValue build_bench_json(const BenchHeader& header, std::span<const BenchResult> results,
                           const std::optional<ExpertCacheStats>& expert, std::uint64_t unix_time);
// Whole seconds since 1970-01-01 (0 for a clock before it).
std::uint64_t bench_unix_time();
// Writes the record compactly with one final newline to `path` (through a
// temporary file and a rename). Errors: "writing the JSON record to {}".
Result<void> write_bench_record(const std::string& path, const JsonValue& record);
// build_bench_json with the current time and write_bench_record; nothing
// without a path.
Result<void> save_bench_json(const std::optional<std::string>& path, const BenchHeader& header,
                             std::span<const BenchResult> results, const std::optional<ExpertCacheStats>& expert);

}  // namespace torvex
