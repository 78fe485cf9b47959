// The main of a benchmark on the shared machine: the registered benchmarks,
// then the load average, with which their figures are to be read.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

inline int run_benchmarks_with_load(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::printf("load average at the end: %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  return 0;
}
