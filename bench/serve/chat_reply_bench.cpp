// A streamed chat reply against the command line's decode loop: the same
// model (the dense DRAM-sized bench model on the CPU's fast path), prompt and
// greedy settings, decoded by stream_reply once with the sink `generate`
// uses (text collected) and once with the server's token callback writing
// OpenAI chunks to a socket that a reader thread drains. The served rate's
// share of the generate rate is the figure (it should be 0.97 or more). A
// second benchmark measures the callback's own cost per piece.

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/bench_model.hpp"
#include "engine/reply.hpp"
#include "gguf/model_file.hpp"
#include "http/socket.hpp"
#include "model/model.hpp"
#include "model/runner.hpp"
#include "serve/chat_wire.hpp"
#include "support/gguf_fixture.hpp"
#include "tokenizer/tokenizer.hpp"

namespace {

using namespace torvex;

constexpr std::uint64_t kTokens = 32;

struct Loaded {
  fixture::TempDir dir;
  GgufFile file;
  std::shared_ptr<const Model> model;
  std::optional<ModelTokenizer> tokenizer;
  std::vector<std::uint32_t> prompt;
};

Loaded& loaded() {
  static Loaded* l = [] {
    auto* x = new Loaded();
    x->file = open_model_gguf(fixture::write_tiny_model(x->dir, bench::dense_bench_model_options(true), "dense"))
                  .value();
    x->model = std::make_shared<const Model>(load_model(x->file, true).value());
    x->tokenizer.emplace(load_tokenizer(x->file).value());
    x->prompt = x->tokenizer->encode("<|im_start|>user\nTell me about the sea.<|im_end|>\n<|im_start|>assistant\n")
                    .value();
    return x;
  }();
  return *l;
}

// A socket pair whose reading end a thread drains until the writer closes.
struct Drained {
  Socket writer;
  std::thread reader;
  Drained() {
    auto [a, b] = socket_pair().value();
    writer = std::move(a);
    reader = std::thread([r = std::move(b)] {
      char buf[65536];
      while (::recv(r.fd(), buf, sizeof buf, 0) > 0) {
      }
    });
  }
  ~Drained() {
    ::shutdown(writer.fd(), SHUT_WR);
    reader.join();
  }
};

// Decodes kTokens after a fresh prefill; the end token is masked so that
// every run decodes the same count.
void decode(benchmark::State& state, bool served) {
  Loaded& l = loaded();
  Runner runner = cpu_runner(l.model, 4096);
  std::uint64_t tokens = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)reset_state(runner);
    std::vector<float> logits = prefill_tokens(runner, l.prompt).value();
    Sampler sampler = default_sampler();
    DecodeConstraints c;
    for (std::uint32_t id : l.tokenizer->stop_ids()) c.biases.push_back({id, -1e30f});
    sampler.constraints = std::move(c);
    Drained sock;
    StreamReplyContext cb;
    cb.socket = &sock.writer;
    cb.stream = true;
    cb.filter = StreamFilter({}, "", true);
    cb.chunk = ChunkContext{"chatcmpl-0", 0, "dense"};
    cb.last_write = std::chrono::steady_clock::now();
    std::string collected;
    const TextSink sink = served ? TextSink([&cb](std::string_view piece) -> Result<SinkAnswer> {
      const PieceAnswer a = TRY(stream_token_callback(cb, piece));
      return a == PieceAnswer::Stop ? SinkAnswer::Stop : SinkAnswer::GoOn;
    })
                                 : TextSink([&collected](std::string_view piece) -> Result<SinkAnswer> {
                                     collected += piece;
                                     return SinkAnswer::GoOn;
                                   });
    state.ResumeTiming();
    const auto t = std::chrono::steady_clock::now();
    ReplyTokens reply =
        stream_reply(runner, *l.tokenizer, false, sampler, logits, kTokens, ThinkStart::Off, 0, sink).value();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    tokens += reply.tokens.size();
  }
  state.counters["tok_per_s"] = seconds > 0 ? static_cast<double>(tokens) / seconds : 0;
}

void BM_GenerateDecode(benchmark::State& state) { decode(state, false); }
void BM_ServedStreamDecode(benchmark::State& state) { decode(state, true); }

// The callback alone: one 4-byte piece of content per call, written as a
// chunk to a drained socket; a fresh reply every 1024 pieces.
void BM_TokenCallbackPerPiece(benchmark::State& state) {
  Drained sock;
  StreamReplyContext cb;
  const auto fresh = [&] {
    cb = StreamReplyContext{};
    cb.socket = &sock.writer;
    cb.stream = true;
    cb.filter = StreamFilter({}, "", true);
    cb.chunk = ChunkContext{"chatcmpl-0", 0, "dense"};
    cb.last_write = std::chrono::steady_clock::now();
  };
  fresh();
  for (auto _ : state) {
    if (cb.pieces == 1024) fresh();
    if (!stream_token_callback(cb, "word")) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_GenerateDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ServedStreamDecode)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TokenCallbackPerPiece)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
