// Writes the seed corpus of the request fuzz target: every case of the
// reader's test table (whole and in small pieces), key files and Host values.
// Usage: fuzz_http_request-seeds <folder>
#include <string>

#include <fmt/format.h>

#include "seed_writer.hpp"
#include "serve/request_cases.hpp"

using namespace torvex;

int main(int argc, char** argv) {
  const char* folder = seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  int n = 0;
  auto put = [&](char which, char piece, const std::string& bytes) {
    std::string seed;
    seed += which;
    seed += piece;
    seed += bytes;
    return seeds::write_seed_file(fmt::format("{}/seed-{:03}", folder, n++), seed);
  };
  bool ok = true;
  for (const auto& c : cases::request_cases()) {
    if (c.bytes.size() > 100'000) continue;  // the fuzzer's own limits are small
    ok &= put(0, 0, c.bytes);
    ok &= put(0, 5, c.bytes);
  }
  ok &= put(1, 0, "alice 0123456789abcdef # first\nbob\tfedcba9876543210\r\n");
  ok &= put(1, 0, "# only comments\n\n");
  ok &= put(1, 0, "a 0123456789abcdef\nb 0123456789abcdef\n");
  for (const char* host : {"localhost:8080", "[::1]:80", "LOCALHOST...", " example.org:+443 ", "::1", "h:65536"})
    ok &= put(2, 0, host);
  return ok ? 0 : 1;
}
