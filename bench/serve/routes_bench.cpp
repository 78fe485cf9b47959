// The server's own routes, measured through the built executable:
//
// - /tokenize of 1 MiB of text (the tokenizer test corpus repeated) on a
//   model carrying the real 151,936-token vocabulary of tests/data, sent
//   over a loopback connection and read to the end of the answer, against
//   the tokenizer alone encoding the same text in this process. The bound
//   is the tokenizer: "share" is the server's rate over the tokenizer's
//   (measured side by side, so the machine's load weighs on both alike).
// - record_usage: one usage.json update (lock, read, write, sync the file,
//   rename, sync the folder), in milliseconds.
//
// Needs the executable (TORVEX_EXE); run bench_serve_routes from anywhere.

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/built_paths.hpp"
#include "common/vocabulary.hpp"
#include "gguf/model_file.hpp"
#include "http/socket.hpp"
#include "json/json.hpp"
#include "process/process.hpp"
#include "serve/usage.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/shared_data.hpp"
#include "support/tiny_model.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kText = 1u << 20;

// Removed at exit, after the server (whose exit handler comes later).
fixture::TempDir& work_dir() {
  static fixture::TempDir* d = [] {
    auto* dir = new fixture::TempDir();
    std::atexit([] { delete &work_dir(); });
    return dir;
  }();
  return *d;
}

// A one-layer model of the main architecture whose vocabulary is the real
// one of tests/data (the tokenizer keys of the vocabulary file).
std::string write_vocabulary_model() {
  auto vocab = json_read(test::read_text(test::shared_data_dir() / "tokenizer-vectors" / "qwen3-vocab.json"));
  if (!vocab) bench::die("vocabulary", vocab.error());
  std::vector<std::string> tokens, merges;
  for (const auto& s : *vocab->find("tokens")->as_array()) tokens.push_back(*s.as_string());
  for (const auto& s : *vocab->find("merges")->as_array()) merges.push_back(*s.as_string());
  GgufArray types;
  for (const auto& t : *vocab->find("token_type")->as_array())
    types.push_back(GgufValue::i32(static_cast<std::int32_t>(*t.as_u64())));

  fixture::TinyModelOptions o;
  o.arch = "qwen3";
  o.hybrid = false;
  o.n_layer = 1;
  o.vocabulary = false;
  o.n_vocab = static_cast<std::uint32_t>(tokens.size());
  o.matrix_type = QuantType::Q8_0;
  o.tied_output = true;
  fixture::GgufBuilder b = fixture::tiny_model_builder(o);
  b.kv("tokenizer.ggml.model", GgufValue::str("gpt2"))
      .kv("tokenizer.ggml.pre", GgufValue::str(*vocab->find("pre")->as_string()))
      .kv("tokenizer.ggml.tokens", fixture::texts(std::move(tokens)))
      .kv("tokenizer.ggml.token_type", GgufValue::arr(std::move(types)))
      .kv("tokenizer.ggml.merges", fixture::texts(std::move(merges)))
      .kv("tokenizer.ggml.eos_token_id",
          GgufValue::u32(static_cast<std::uint32_t>(*vocab->find("eos_token_id")->as_u64())))
      .kv("tokenizer.ggml.add_bos_token", GgufValue::boolean(false));
  return b.write_to(work_dir(), "vocab.gguf");
}

const std::string& model_path() {
  static const std::string p = write_vocabulary_model();
  return p;
}

// The tokenizer corpus repeated to 1 MiB (whole lines, so whole characters).
const std::string& text() {
  static const std::string t = [] {
    std::istringstream in(test::read_text(test::shared_data_dir() / "tokenizer-vectors" / "vectors.jsonl"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (auto v = json_read(line)) lines.push_back(*v->find("text")->as_string() + "\n");
    std::string out;
    for (std::size_t i = 0; out.size() < kText; ++i) {
      const std::string& l = lines[i % lines.size()];
      if (out.size() + l.size() > kText) break;
      out += l;
    }
    return out;
  }();
  return t;
}

// The tokenizer the server builds, built here from the same file.
const ModelTokenizer& file_tokenizer() {
  static const ModelTokenizer* t = [] {
    auto file = open_model_gguf(model_path());
    if (!file) bench::die("model", file.error());
    auto tok = load_tokenizer(*file);
    if (!tok) bench::die("tokenizer", tok.error());
    return new ModelTokenizer(std::move(*tok));
  }();
  return *t;
}

// The server on a free loopback port, started once; ended with the process.
struct RunningServer {
  test::Server* server = nullptr;
  std::uint16_t port = 0;
};

const RunningServer& server() {
  static const RunningServer s = [] {
    const std::string& dir = work_dir().path();
    std::vector<std::string> env = {"NO_COLOR=1", "HOME=" + dir, "PATH=/nonexistent", "TORVEX_NO_UPDATE_CHECK=1",
                                    "TORVEX_WARMUP=0"};
    auto* srv = new test::Server(torvex::test::built(TORVEX_EXE), dir, {"serve", "--addr", "127.0.0.1:0", "--model", model_path()}, env);
    if (srv->port() == 0 || !srv->wait_for_err("loaded vocab\n")) {
      std::fprintf(stderr, "the server did not start:\n%s\n", srv->err().c_str());
      std::exit(1);
    }
    std::atexit([] { delete server().server; });
    return RunningServer{srv, static_cast<std::uint16_t>(srv->port())};
  }();
  return s;
}

const std::string& tokenize_request() {
  static const std::string r = [] {
    JsonValue body = JsonValue::object();
    body.set("content", text());
    const std::string b = json_compact(body);
    return fmt::format("POST /tokenize HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                       "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                       b.size(), b);
  }();
  return r;
}

// One request, its whole answer read; the number of ids in it.
std::size_t tokenize_through_server(std::uint16_t port) {
  auto sock = connect_loopback(port);
  if (!sock) bench::die("connect", sock.error());
  if (auto sent = send_all(*sock, tokenize_request()); !sent) bench::die("send", sent.error());
  static std::string answer;  // kept, so its room is reused
  answer.clear();
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = recv_some(*sock, buf);
    if (!n) bench::die("receive", n.error());
    if (*n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (!answer.starts_with("HTTP/1.1 200 OK")) {
    std::fprintf(stderr, "/tokenize answered: %.300s\n", answer.c_str());
    std::exit(1);
  }
  // The ids are the commas of the array plus one.
  const std::size_t open = answer.find("\"tokens\":[");
  return static_cast<std::size_t>(std::count(answer.begin() + static_cast<std::ptrdiff_t>(open), answer.end(), ',')) + 1;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The server's request against the tokenizer alone, alternated per
// iteration so that both see the same machine. Reports MB/s of each and
// the server's share of the tokenizer's rate.
void BM_TokenizeOneMegabyte(benchmark::State& state) {
  const ModelTokenizer& tok = file_tokenizer();
  const std::uint16_t port = server().port;
  const std::size_t alone_ids = tok.encode(text())->size();  // warms the word cache
  if (tokenize_through_server(port) != alone_ids) {            // and the server's
    std::fprintf(stderr, "the server's ids differ from the tokenizer's\n");
    std::exit(1);
  }
  double server_s = 0, alone_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(tokenize_through_server(port));
    server_s += seconds_since(t0);
    state.PauseTiming();
    t0 = Clock::now();
    benchmark::DoNotOptimize(tok.encode(text()));
    alone_s += seconds_since(t0);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(text().size()) / 1e6;
  state.counters["tokens"] = static_cast<double>(alone_ids);
  state.counters["server_MB/s"] = mb * n / server_s;
  state.counters["alone_MB/s"] = mb * n / alone_s;
  state.counters["share"] = alone_s / server_s;
}
BENCHMARK(BM_TokenizeOneMegabyte)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// One usage.json update with a model and a key already in it.
void BM_RecordUsage(benchmark::State& state) {
  const std::string path = work_dir().file("usage.json");
  RequestRecord r;
  r.model = "vocab";
  r.finish = "stop";
  r.prompt_tokens = 1200;
  r.completion_tokens = 300;
  r.cached_tokens = 100;
  if (auto first = record_usage(path, "team", r); !first) bench::die("record_usage", first.error());
  for (auto _ : state) {
    if (auto done = record_usage(path, "team", r); !done) bench::die("record_usage", done.error());
  }
}
BENCHMARK(BM_RecordUsage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace torvex

BENCHMARK_MAIN();
