// The bench measurement every family engine shares: per prompt length and
// repetition, a fresh sequence, a timed prefill of the bench prompt and a
// timed greedy decode, one result line each, and the bench record. A
// family's bench entry sets its defaults, loads its tokenizer and model, and
// gives the model behind `FamilyEngine` with the record's figures.
//
//   FamilyModel model = TRY(en.family->bench(cmd, en));
//   TRY(bench_family_model(cmd, model));
//
// At the end of the run the record names the back end the hybrid matrix
// layer ran on ("cpu" and no devices without one) and, with a GPU context,
// the slice cache's expert statistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "calib/bench_report.hpp"
#include "engine/family_engine.hpp"

namespace torvex {

class ModelTokenizer;
namespace cli {
struct Bench;
}

struct FamilyBenchRun {
  std::vector<std::uint64_t> pp;  // prompt lengths, in order
  std::uint64_t tg = 0;           // tokens to decode per measurement
  std::uint64_t reps = 0;         // measurements per prompt length
  std::optional<std::string> json_out;
  // Its tg and reps are taken from above; its back end and device list
  // from the hybrid layer at the end of the run.
  BenchHeader header;
  // Expert slices the model holds (layers x experts x 3), the "total" of
  // the expert statistics.
  std::uint64_t expert_total = 0;
  // The engine's own "resident" figure from the slice cache's count and the
  // total, asked at the end of the run; none: the cache's count.
  std::function<std::uint64_t(std::uint64_t cached, std::uint64_t total)> resident;
  // Where the result lines go; none: standard output.
  std::function<void(std::string_view)> print;
};

// The run of a bench command: its prompt lengths, tg, reps and record path,
// and the header's model path, --device list, --kv, --backend and --ctx.
FamilyBenchRun family_bench_run(const cli::Bench& command);

// The back end and the expert statistics of the run's end: without a GPU
// context of the hybrid layer the back end is "cpu", the device list empty
// and there are no statistics; with one, its back-end name and the slice
// cache's hits and misses since they were last read (both read and zeroed),
// and as resident the cache's slice count, or what `resident` makes of it.
std::optional<ExpertCacheStats> family_bench_end(
    BenchHeader& header, std::uint64_t expert_total,
    const std::function<std::uint64_t(std::uint64_t, std::uint64_t)>& resident = {});


// Greedy decode after a prefill: the first token from `logits`, then at most
// tg - 1 steps; a stop id ends it uncounted. The number of tokens decoded.
Result<std::uint64_t> bench_decode_greedy(FamilyEngine& engine, std::vector<float> logits, std::uint64_t tg,
                                          std::span<const std::uint32_t> stop_ids);

// The measurement and the record. Errors of the prompt, the engine and the
// record end it; lines printed before stay.
Result<void> bench_family(FamilyEngine& engine, const ModelTokenizer& tokenizer, const FamilyBenchRun& run);

// The bench command on a family model its bench entry loaded: the run of
// `command` with the model's figures (chunk, mtp, expert total, resident),
// the measurement and the record, then the model's own closing lines.
Result<void> bench_family_model(const cli::Bench& command, const FamilyModel& model);

}  // namespace torvex
