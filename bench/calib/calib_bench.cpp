// The bench command's decode figure on the model of bench_model (the same
// weights, with a vocabulary), measured by running the executable as a user
// does, to set beside BM_Decode of bench_model; and the seconds one
// calibration sample takes with the stand-in bench child.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "support/built_paths.hpp"
#include "common/bench_model.hpp"
#include "base/platform.hpp"
#include "calib/children.hpp"
#include "calib/search.hpp"
#include "json/json.hpp"
#include "process/process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

struct BenchFile {
  fixture::TempDir dir;
  std::string path;
};

BenchFile& bench_file() {
  static std::unique_ptr<BenchFile> f = [] {
    auto b = std::make_unique<BenchFile>();
    const fixture::TinyModelOptions o = bench::dense_bench_model_options(true);
    b->path = fixture::write_tiny_model(b->dir, o, "bench");
    return b;
  }();
  return *f;
}

// `bench --pp 16 --tg 256 --reps 3 --threads T --fast-cpu`: the record's mean decode rate.
void BM_BenchCommandDecode(benchmark::State& state) {
  BenchFile& f = bench_file();
  const std::string json = f.dir.path() + "/bench.json";
  for (auto _ : state) {
    ChildCommand c{torvex::test::built(TORVEX_EXE),
                   {"bench", "--model", f.path, "--pp", "16", "--tg", "256", "--reps", "3", "--threads",
                    std::to_string(state.range(0)), "--fast-cpu", "--json-out", json},
                   {{"NO_COLOR", "1"}}};
    auto r = run_child_capture(c);
    if (!r || !r->status.success()) {
      state.SkipWithError("bench failed");
      return;
    }
    auto text = read_file(json);
    auto doc = text ? json_read(*text) : Result<JsonValue>(std::unexpected(Error("no record")));
    if (!doc) {
      state.SkipWithError("no record");
      return;
    }
    const JsonValue& res = doc->find("results")->as_array()->front();
    state.counters["decode tok/s"] = res.find("decode_tok_s")->find("mean")->as_f64().value_or(0);
    state.counters["prefill tok/s"] = res.find("prefill_tok_s")->find("mean")->as_f64().value_or(0);
  }
}
BENCHMARK(BM_BenchCommandDecode)->ArgName("threads")->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

// One calibration sample of three workloads in two tasks: two stand-in children.
void BM_CalibrationSample(benchmark::State& state) {
  fixture::TempDir dir;
  ::setenv("XDG_CACHE_HOME", dir.path().c_str(), 1);
  CalibrateOptions o = default_calibrate_options(dir.path() + "/m.gguf");
  o.program = torvex::test::built(TORVEX_STANDIN);
  BackendCell cell;
  const std::vector<Workload> w = {{"prose", 128, 64}, {"coding", 128, 64}, {"prose", 512, 64}};
  double chunk = 0;
  for (auto _ : state) {
    auto r = run_bench_children(o, cell, {{"chunk", ++chunk}}, w, w.size());
    if (!r) state.SkipWithError("sample failed");
  }
  ::unsetenv("XDG_CACHE_HOME");
}
BENCHMARK(BM_CalibrationSample)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace torvex

BENCHMARK_MAIN();
