// Writes a family's bench model (family_bench_models.hpp) as a GGUF file that
// `pelmorotorvex bench --model OUT.gguf` measures as any model file, and
// prints one JSON line: the family, the path, the encoding, the file's size,
// and the bytes and multiply-adds one token goes through (the bounds'
// denominators).
//
// Usage: bench_family_model FAMILY OUT.gguf [--quant q8_0|q4_0] [--reduced]
//        bench_family_model --list
// FAMILY is one of the names --list prints; --reduced writes the model at
// width 256 (a few MB, for a quick check).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "family_model/family_bench_models.hpp"

namespace torvex {
namespace {

int usage() {
  std::fprintf(stderr, "usage: bench_family_model FAMILY OUT.gguf [--quant q8_0|q4_0] [--reduced]\n"
                       "       bench_family_model --list\n");
  return 2;
}

int run(int argc, char** argv) {
  std::vector<std::string> positional;
  QuantType type = QuantType::Q8_0;
  bool reduced = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--list") {
      for (const std::string& n : bench::family_bench_names()) std::printf("%s\n", n.c_str());
      return 0;
    }
    if (a == "--reduced") {
      reduced = true;
    } else if (a == "--quant" && i + 1 < argc) {
      const std::string q = argv[++i];
      if (q == "q8_0") type = QuantType::Q8_0;
      else if (q == "q4_0") type = QuantType::Q4_0;
      else return std::fprintf(stderr, "--quant: q8_0 or q4_0, not %s\n", q.c_str()), 2;
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) return usage();
  const auto m = bench::family_bench_model(positional[0], type, reduced);
  if (!m) return std::fprintf(stderr, "unknown family %s (bench_family_model --list)\n", positional[0].c_str()), 2;
  const std::string& out = positional[1];
  try {
    fixture::family_model_builder(m->options).write(out);
  } catch (const std::exception& e) {
    return std::fprintf(stderr, "writing %s: %s\n", out.c_str(), e.what()), 1;
  }
  const bench::TokenCost c = bench::family_token_cost(*m);
  std::printf("{\"family\":\"%s\",\"arch\":\"%s\",\"path\":\"%s\",\"quant\":\"%s\",\"file_bytes\":%ju,"
              "\"bytes_per_token\":%.0f,\"macs_per_token\":%.0f}\n",
              m->family.c_str(), m->options.arch.c_str(), out.c_str(), type == QuantType::Q8_0 ? "q8_0" : "q4_0",
              static_cast<std::uintmax_t>(std::filesystem::file_size(out)), c.bytes, c.macs);
  return 0;
}

}  // namespace
}  // namespace torvex

int main(int argc, char** argv) { return torvex::run(argc, argv); }
