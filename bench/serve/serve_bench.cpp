// Request reader throughput: an 8 MiB body sent over a socket pair by a
// writer thread, read by the request reader with a Content-Length and in
// chunked form, against a plain receive loop that only counts the bytes (the
// bound). Bytes per second are reported; each form's rate divided by the
// plain loop's is its share of the bound.

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <vector>
#include <string>
#include <thread>

#include "http/reader.hpp"
#include "http/socket.hpp"

namespace {

using namespace torvex;

constexpr std::size_t kBody = 8u << 20;

const std::string& content_length_request() {
  static const std::string r =
      fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\n\r\n", kBody) +
      std::string(kBody, 'x');
  return r;
}

const std::string& chunked_request() {
  static const std::string r = [] {
    std::string out = "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::size_t chunk = 16384;  // curl's chunk size
    for (std::size_t sent = 0; sent < kBody; sent += chunk) out += fmt::format("{:x}\r\n{}\r\n", chunk, std::string(chunk, 'x'));
    out += "0\r\n\r\n";
    return out;
  }();
  return r;
}

// One transfer: a writer thread sends `bytes`, `read` consumes them.
template <class Read>
void transfer(benchmark::State& state, const std::string& bytes, Read read) {
  for (auto _ : state) {
    auto [a, b] = socket_pair().value();
    std::thread writer([&, &a = a] {
      (void)send_all(a, bytes);
      ::shutdown(a.fd(), SHUT_WR);
    });
    read(b);
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_PlainReceive(benchmark::State& state) {
  transfer(state, content_length_request(), [](const Socket& s) {
    std::vector<std::uint8_t> buf(8192);
    std::size_t total = 0;
    for (;;) {
      const auto n = recv_some(s, buf).value();
      if (n == 0) break;
      total += n;
    }
    benchmark::DoNotOptimize(total);
  });
}

void read_one(const Socket& s) {
  const RequestLimits limits;
  SocketSource src(s, std::chrono::steady_clock::now() + limits.whole_request, limits);
  auto r = read_http_request(src, limits);
  if (!r || r->body.size() != kBody) std::abort();
  benchmark::DoNotOptimize(r->body.data());
}

void BM_ReadContentLength(benchmark::State& state) { transfer(state, content_length_request(), read_one); }
void BM_ReadChunked(benchmark::State& state) { transfer(state, chunked_request(), read_one); }

BENCHMARK(BM_PlainReceive)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadContentLength)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadChunked)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
