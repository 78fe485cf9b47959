// Bodies of `bench` (the main engine's speed test), `calibrate` (a model or
// a folder of models, or the speculative sweep) and `check` (a model file
// verified without running it).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "calib/bench_report.hpp"
#include "calib/children.hpp"
#include "term/cli.hpp"

namespace torvex {

struct Runner;
class ModelTokenizer;

Result<void> run_bench(cli::Bench& cmd);
Result<void> run_calibrate(cli::Calibrate& cmd);
Result<void> run_check(const cli::Check& cmd);

// The context a bench needs: the larger of --ctx and the largest prompt
// length plus --tg (--tg alone without prompt lengths).
std::uint64_t bench_context(std::uint64_t ctx, std::span<const std::uint64_t> pp, std::uint64_t tg);

// The upper middle of the sorted decode speeds (element count/2).
double bench_median(std::vector<double> rates);

// The measurements of one prompt length on a runner: `reps` times a reset,
// the timed prefill of the prompt and the timed greedy decode of at most
// `tg` tokens. Prints the result line on standard output.
Result<BenchResult> bench_prompt_length(Runner& runner, const ModelTokenizer& tokenizer, std::uint64_t pp,
                                        std::uint64_t tg, std::uint64_t reps, bool mtp);

// The options of `calibrate` over the defaults, and of `calibrate spec`.
CalibrateOptions calibrate_options_from(const cli::Calibrate& cmd, const std::string& model);
CalibrateOptions spec_options_from(const Spec& spec);

// The models under a folder (subfolders included): each ".gguf" file that
// is no vision projector and no later part of a split model, by path.
struct FolderModel {
  std::string name;  // the path below the folder
  std::string path;
};
std::vector<FolderModel> list_folder_models(const std::string& folder);

}  // namespace torvex
