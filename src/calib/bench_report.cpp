/*
 * Builds benchmark prompts of an exact token count, condenses measured rates into summaries, and
 * renders them as a result line or a JSON record. The prompt text comes from a process-wide slot
 * that is filled at most once, with the built-in prose as the fallback. save_bench_json is the end
 * of the path for results: it stamps the time, builds the record and writes it. Rates pass through
 * round_one_decimal, so the printed line and the file show the same figures.
 */
#include "calib/bench_report.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/utf8.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

const std::string_view kBenchProse =
    "The river town woke before dawn. Fishermen checked their nets, bakers lit ovens, and a clockmaker argued with "
    "his apprentice about gears, tides and the price of brass. In 1874 the bridge washed away; the council voted 7 "
    "to 5 to rebuild it in stone. ";

namespace {

std::once_flag g_prompt_once;
std::string g_prompt_text;
// Kept apart from the text so that an empty prompt file still counts as set and is reported as
// giving no tokens, instead of falling back to the prose. bench_prompt_file reads this flag
// without a lock, which is why the setter has to run before measurements start.
bool g_prompt_set = false;

}  // namespace

void set_bench_prompt_file(std::string text) {
  std::call_once(g_prompt_once, [&] {
    g_prompt_text = std::move(text);
    g_prompt_set = true;
  });
}

const std::string* bench_prompt_file() { return g_prompt_set ? &g_prompt_text : nullptr; }

Result<std::vector<std::uint32_t>> bench_prompt_tokens(const ModelTokenizer& tokenizer, std::uint64_t n) {
  return bench_prompt_tokens_from(tokenizer, n, bench_prompt_file());
}

Result<std::vector<std::uint32_t>> bench_prompt_tokens_from(const ModelTokenizer& tokenizer, std::uint64_t n,
                                                            const std::string* file) {
  if (!file) {
    std::string text;
    // Enough as long as a paragraph yields about 20 ids: n = 100 makes 6 copies, or some 120 ids.
    // A tokenizer that packs the text more tightly runs into the error below.
    const std::uint64_t copies = n / 20 + 1;
    text.reserve(copies * kBenchProse.size());
    for (std::uint64_t i = 0; i < copies; ++i) text += kBenchProse;
    std::vector<std::uint32_t> ids = TRY(tokenizer.encode(text));
    if (ids.size() < n) return fail("prose prompt too short");
    // Only ever shortens here, so no zero ids are padded in.
    ids.resize(n);
    return ids;
  }
  std::vector<std::uint32_t> ids = TRY(tokenizer.encode(*file));
  if (ids.empty()) return fail("--prompt-file gives no tokens");
  // Doubles the list until it is long enough: 3 ids with n = 10 grow to 6, then 12, and are cut to
  // 10. Each length is a whole number of cycles, so the order continues unbroken across the seams.
  // The empty check above matters, since an empty list would double forever.
  while (ids.size() < n) {
    const std::size_t len = ids.size();
    ids.reserve(2 * len);
    for (std::size_t i = 0; i < len; ++i) ids.push_back(ids[i]);
  }
  ids.resize(n);
  return ids;
}

// Going through text gives the double nearest to the printed decimal, so 12.345 becomes exactly
// what "12.3" parses to. If the text does not read back in full, x is returned unrounded.
double round_one_decimal(double x) {
  if (!std::isfinite(x)) return x;
  const std::string text = fmt::format("{:.1f}", x);
  double back = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  if (ec != std::errc() || end != text.data() + text.size()) return x;
  return back;
}

RateSummary min_max_mean(std::span<const double> rates) {
  RateSummary s;
  if (rates.empty()) return s;
  // Negative zero is the neutral start of a floating-point sum: adding only -0.0 rates keeps the
  // sign, which a start of +0.0 would lose.
  double max = 0.0, min = std::numeric_limits<double>::infinity(), sum = -0.0;
  for (double r : rates) {
    // A NaN rate spoils the mean on purpose of the sum below but not the bounds: 10, NaN, 20 gives
    // mean NaN, min 10, max 20. If every rate is NaN, min stays infinite and max stays 0.
    if (!std::isnan(r)) {
      if (r > max) max = r;
      if (r < min) min = r;
    }
    sum += r;
  }
  s.mean = round_one_decimal(sum / static_cast<double>(rates.size()));
  s.min = round_one_decimal(min);
  s.max = round_one_decimal(max);
  return s;
}

std::string rate_summary_text(const RateSummary& s) { return fmt::format("{:.1f} ({:.1f}-{:.1f})", s.mean, s.min, s.max); }

std::string bench_result_line(std::uint64_t pp, const RateSummary& prefill, std::uint64_t tg,
                              const RateSummary& decode) {
  // The prompt length is right-aligned to six columns, so lines for 512 and 16384 tokens stay
  // aligned.
  return fmt::format("pp {:6}: prefill {} tok/s | tg {}: decode {} tok/s\n", pp, rate_summary_text(prefill), tg,
                     rate_summary_text(decode));
}

namespace {

JsonValue summary_json(const RateSummary& s) {
  JsonValue o = JsonValue::object();
  o.set("max", s.max);
  o.set("mean", s.mean);
  o.set("min", s.min);
  return o;
}

// A file name may hold arbitrary bytes; ill-formed ones turn into U+FFFD so that the name is valid
// UTF-8.
std::string model_name_of(const std::string& path) {
  return utf8_sanitize(std::filesystem::path(path).filename().string());
}

}  // namespace

JsonValue build_bench_json(const BenchHeader& h, std::span<const BenchResult> results,
                           const std::optional<ExpertCacheStats>& expert, std::uint64_t unix_time) {
  JsonValue o = JsonValue::object();
  o.set("schema", std::string(kBenchSchema));
  o.set("backend", h.backend);
  if (h.backend_arg) o.set("backend_arg", *h.backend_arg);
  o.set("chunk", h.chunk);
  o.set("ctx", h.ctx);
  JsonValue dev = JsonValue::array();
  for (std::uint64_t d : h.device) dev.push_back(d);
  o.set("device", std::move(dev));
  o.set("kv", h.kv);
  JsonValue model = JsonValue::object();
  model.set("name", model_name_of(h.model_path));
  model.set("path", h.model_path);
  o.set("model", std::move(model));
  o.set("mtp", h.mtp);
  o.set("reps", h.reps);
  o.set("tg", h.tg);
  o.set("unix_time", unix_time);
  JsonValue rs = JsonValue::array();
  for (const BenchResult& r : results) {
    JsonValue e = JsonValue::object();
    e.set("pp", r.pp);
    e.set("prefill_tok_s", summary_json(r.prefill));
    e.set("decode_tok_s", summary_json(r.decode));
    // Zero bytes per token leaves the "expert" member out altogether, so readers must treat it as
    // optional.
    if (r.expert_bytes_per_token != 0) {
      const double bytes = static_cast<double>(r.expert_bytes_per_token);
      JsonValue x = JsonValue::object();
      x.set("at_decode_tok_s", round_one_decimal(r.bandwidth_decode_rate));
      x.set("bytes_per_token", r.expert_bytes_per_token);
      // Gigabytes are decimal here while the megabytes below are 1048576 bytes: 52428800 bytes per
      // token at 20 tok/s gives 1.0 gb_per_s and 50.0 mb_per_token.
      x.set("gb_per_s", round_one_decimal(r.bandwidth_decode_rate * bytes / 1e9));
      x.set("mb_per_token", round_one_decimal(bytes / 1048576.0));
      e.set("expert", std::move(x));
    }
    rs.push_back(std::move(e));
  }
  o.set("results", std::move(rs));
  if (expert) {
    const ExpertCacheStats& x = *expert;
    JsonValue e = JsonValue::object();
    e.set("bytes_per_token", x.bytes_per_token);
    const std::uint64_t seen = x.hits + x.misses;
    e.set("hit_rate_pct",
          seen == 0 ? 100.0 : round_one_decimal(static_cast<double>(x.hits) * 100.0 / static_cast<double>(seen)));
    e.set("mb_per_token", round_one_decimal(static_cast<double>(x.bytes_per_token) / 1048576.0));
    e.set("misses", x.misses);
    e.set("resident", x.resident);
    e.set("swaps", x.swaps);
    e.set("total", x.total);
    o.set("expert", std::move(e));
  }
  return o;
}

std::uint64_t bench_unix_time() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

Result<void> write_bench_record(const std::string& path, const JsonValue& record) {
  std::string text;
  text.reserve(128);
  json_write_compact(record, text);
  text += '\n';
  auto r = write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!r) return fail(std::move(r).error().context(fmt::format("writing the JSON record to {}", path)));
  return {};
}

Result<void> save_bench_json(const std::optional<std::string>& path, const BenchHeader& header,
                             std::span<const BenchResult> results, const std::optional<ExpertCacheStats>& expert) {
  if (!path) return {};
  return write_bench_record(*path, build_bench_json(header, results, expert, bench_unix_time()));
}

}  // namespace torvex
