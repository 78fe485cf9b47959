// The serve loop on a scripted router with an injected clock, the request
// thread's guard, and the model loop with injected load and serve outcomes.
#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/json.hpp"
#include "support/script_slots.hpp"
#include "serve/engine_loop.hpp"
#include "slot/scheduler.hpp"
#include "serve/model_server.hpp"
#include "serve/serve_command.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

// The context keeps a raw pointer to `stop` and a log callback that captures `this`, so a Fixture
// must stay in place and outlive every thread or loop that still uses its context. Threads started
// by a test are joined, or their loop has returned, before the fixture goes out of scope.
struct Fixture {
  std::shared_ptr<ServerContext> ctx = std::make_shared<ServerContext>();
  std::atomic<bool> stop{false};
  std::vector<std::string> log;
  std::mutex log_mutex;
  std::pair<RequestSender, RequestReceiver> channel = make_channel<IncomingRequest>();
  std::vector<Socket> clients;  // the client ends of the requests' sockets

  Fixture() {
    ctx->stopping = &stop;
    ctx->listen_host = "127.0.0.1";
    // Request threads log through this callback while the test's own thread may be reading, so
    // writing and looking up both take the mutex. Code that reads `log` directly has to wait until
    // the logging threads are done.
    ctx->log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    };
  }
  // The comparison is for a whole line, not a part of one. An expected text must therefore contain
  // the full prefix, such as "request 7: ", and the full ending.
  bool logged(std::string_view line) {
    std::lock_guard lock(log_mutex);
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  // Builds a request as if it had come in over a connection. The client end goes to the back of
  // `clients`, so `received(i)` counts in the order of creation and not by request number: in a
  // test whose first call is `request(7)`, its answer is `received(0)`. The admission taken here
  // counts in `ctx->waiting` until the request gives it back, which is what the tests' final looks
  // at that counter check. `clients` has no lock, so two threads must not call this at once.
  IncomingRequest request(std::uint64_t number, std::string method = "POST",
                          std::string path = "/v1/chat/completions") {
    auto [server, client] = socket_pair().value();
    clients.push_back(std::move(client));
    HttpRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.host = "localhost";
    req.json_body = true;
    req.body = "{}";
    return IncomingRequest{std::move(req), std::move(server), number, std::nullopt,
                           std::move(*admit_connection(ctx->waiting, UINT64_MAX))};
  }
  // What the client end of request `i` received.
  std::string received(std::size_t i) {
    // Reading takes the bytes out of the socket, so a second call for the same index does not
    // return them again. Keep the result in a variable when both a check and its failure message
    // need it.
    std::string text;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = recv_some(clients.at(i), buf);
      if (!n || *n == 0) break;
      text.append(reinterpret_cast<const char*>(buf), *n);
    }
    return text;
  }
};

// The router records the request number and reports success without writing an answer, so `order`
// shows which requests got as far as the router and in what order. The hook keeps a reference to
// `order`, which must outlive the returned hooks. The 1 ms poll keeps the tests short.
ModelServerHooks scripted(std::vector<std::uint64_t>& order) {
  ModelServerHooks h;
  h.poll = std::chrono::milliseconds(1);
  h.router = [&order](IncomingRequest& in, ServedModel*, std::optional<PendingLoad>&) -> Result<void> {
    order.push_back(in.request_number);
    return {};
  };
  return h;
}

// Once the server is stopping, the chat requests still waiting (the held one
// too) are answered 503 without being started; the others are answered, and
// the loop stops after them.
TEST(ModelServer, HeldRequestFirstThenStopAfterTheWaitingOnes) {
  Fixture f;
  std::vector<std::uint64_t> order;
  f.ctx->held_request.put(f.request(7));
  ASSERT_TRUE(f.channel.first.send(f.request(8)));
  ASSERT_TRUE(f.channel.first.send(f.request(9, "GET", "/api/models")));
  // Set before the loop starts, so the held request 7 and the queued 8 and 9 all count as waiting
  // when the loop first looks at the flag.
  f.stop = true;
  Engine options;
  auto out = run_model_server(*f.ctx, f.channel.second, nullptr, options, scripted(order));
  EXPECT_EQ(out.kind, ModelServerOutcome::Kind::Stopped);
  // Request 9 is a GET for the model list, not a chat, so it still reaches the router. 7 and 8 are
  // chat requests and must not appear here, as they are refused before routing.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{9}));
  // Indexes 0 and 1 are requests 7 and 8, the first two made. Both get the same refusal, whether
  // they came from the held place or from the channel.
  for (std::size_t i : {0u, 1u}) {
    const std::string got = f.received(i);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n")) << got;
    EXPECT_NE(got.find("server is stopping, retry later"), std::string::npos) << got;
  }
  // All three admissions are back: a refused request has to give up its place just like a routed
  // one, or the count of waiting connections would grow for good.
  EXPECT_EQ(f.ctx->waiting->load(), 0u);
  EXPECT_TRUE(f.logged("request 7: the server is stopping, answered 503"));
  EXPECT_TRUE(f.logged("stopped"));
}

// The stop watcher's refusal takes the waiting chat requests out of the
// queue, whoever would have received them next, and leaves the others in order.
TEST(ModelServer, WaitingChatRequestsAreTakenBackAndRefused) {
  Fixture f;
  ASSERT_TRUE(f.channel.first.send(f.request(1)));
  ASSERT_TRUE(f.channel.first.send(f.request(2, "GET", "/api/models")));
  ASSERT_TRUE(f.channel.first.send(f.request(3)));
  ASSERT_TRUE(f.channel.first.send(f.request(4, "POST", "/tokenize")));
  // The refusal works from the sending end, so it does not need the receiver, which a running loop
  // may be using at that moment.
  refuse_waiting_requests(*f.ctx, f.channel.first);
  for (std::size_t i : {0u, 2u}) EXPECT_TRUE(f.received(i).starts_with("HTTP/1.1 503 Service Unavailable")) << i;
  EXPECT_TRUE(f.logged("request 3: the server is stopping, answered 503"));
  // A wait of zero drains what is left without blocking and stops at the first empty look.
  // Requests 2 and 4 remain: 4 is a POST too, so the choice depends on the path and not on the
  // method alone.
  std::vector<std::uint64_t> left;
  while (auto in = f.channel.second.recv_for(std::chrono::milliseconds(0))) left.push_back(in->request_number);
  EXPECT_EQ(left, (std::vector<std::uint64_t>{2, 4}));
  // Requests 1 and 3 gave back their admission on refusal, 2 and 4 when the drain loop destroyed
  // them at the end of each round.
  EXPECT_EQ(f.ctx->waiting->load(), 0u);
}

// The mark names a model that is to be loaded. A chat request that arrives with no model in place
// is not refused: the pass ends with a switch to the marked file and the request is put in the
// held place for the next pass. The mark must survive that pass and goes away once a pass runs
// with a model.
TEST(ModelServer, ChatWithoutModelSwitchesToTheLoadingMarkAndKeepsIt) {
  Fixture f;
  std::vector<std::uint64_t> order;
  f.ctx->loading_mark.put(ModelFile{"/m/next.gguf", 2});
  ASSERT_TRUE(f.channel.first.send(f.request(3, "GET", "/api/models")));  // not a chat: answered
  ASSERT_TRUE(f.channel.first.send(f.request(4)));
  Engine options;
  auto out = run_model_server(*f.ctx, f.channel.second, nullptr, options, scripted(order));
  ASSERT_EQ(out.kind, ModelServerOutcome::Kind::Switch);
  EXPECT_EQ(*out.target, (ModelFile{"/m/next.gguf", 2}));
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3}));
  // `take` empties the held place, so the second pass below starts without a request to serve.
  auto held = f.ctx->held_request.take();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->request_number, 4u);
  EXPECT_TRUE(f.ctx->loading_mark.with([](auto& m) { return m.has_value(); }));
  // A model in place clears the mark.
  LoadedModel m;
  // An own runner keeps the pass in serial mode, so the scripted hooks apply to it; the mode test
  // further down covers that choice.
  m.runner = own_runner();
  // Assigning an empty sender drops the one that was there. With no sender left and nothing
  // queued, the pass ends as stopped although the stop flag is not set.
  f.channel.first = RequestSender();  // the channel closes
  out = run_model_server(*f.ctx, f.channel.second, &m, options, scripted(order));
  EXPECT_EQ(out.kind, ModelServerOutcome::Kind::Stopped);
  EXPECT_FALSE(f.ctx->loading_mark.with([](auto& m) { return m.has_value(); }));
}

TEST(ModelServer, RequestedSwitchHoldsTheRequest) {
  Fixture f;
  std::vector<std::uint64_t> order;
  std::optional<std::string> asked_with;
  // The switch hook is given the path of the loaded model, not its name, and a returned file means
  // that this request needs another model.
  f.ctx->model_switch = [&](ServerContext&, const HttpRequest&, const std::optional<std::string>& loaded) {
    asked_with = loaded;
    return std::optional<ModelFile>(ModelFile{"/m/b.gguf", 0});
  };
  LoadedModel m;
  m.path = "/m/a.gguf";
  m.runner = own_runner();
  ASSERT_TRUE(f.channel.first.send(f.request(1)));
  Engine options;
  auto out = run_model_server(*f.ctx, f.channel.second, &m, options, scripted(order));
  EXPECT_EQ(out.kind, ModelServerOutcome::Kind::Switch);
  EXPECT_EQ(out.target->path, "/m/b.gguf");
  EXPECT_EQ(asked_with, "/m/a.gguf");
  // The request must not be routed by the model that is about to go. It waits in the held place,
  // so that the next pass can serve it on `/m/b.gguf`.
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(f.ctx->held_request.with([](auto& h) { return h.has_value(); }));
}

TEST(ModelServer, LoadEndsThePassAfterItsRequestAndErrorsAreLogged) {
  Fixture f;
  ModelServerHooks h;
  h.poll = std::chrono::milliseconds(1);
  // Three requests cover three cases. The first fails, which is logged and does not end the pass.
  // The second leaves a pending load, which ends the pass once its router call returns. The third
  // is therefore still in the channel.
  h.router = [&](IncomingRequest& in, ServedModel*, std::optional<PendingLoad>& pending) -> Result<void> {
    if (in.request_number == 1) return fail(Error("write failed").context("answer"));
    // The socket moves into the pending load because the answer can be written only after the load
    // has succeeded or failed, when the request itself is gone.
    pending = PendingLoad{"/m/c.gguf", std::move(in.socket)};
    return {};
  };
  ASSERT_TRUE(f.channel.first.send(f.request(1)));
  ASSERT_TRUE(f.channel.first.send(f.request(2, "POST", "/api/load")));
  ASSERT_TRUE(f.channel.first.send(f.request(3)));
  Engine options;
  auto out = run_model_server(*f.ctx, f.channel.second, nullptr, options, h);
  ASSERT_EQ(out.kind, ModelServerOutcome::Kind::Load);
  EXPECT_EQ(out.load->model_path, "/m/c.gguf");
  EXPECT_TRUE(out.load->socket.valid());
  // `context` puts its text in front of the message, so "write failed" with the context "answer"
  // reads "answer: write failed".
  EXPECT_TRUE(f.logged("request 1: answer: write failed"));
  EXPECT_EQ(f.ctx->waiting->load(), 1u);  // request 3 still waits on the channel
}

TEST(ModelServer, AutoUnloadOnlyWithAModel) {
  Fixture f;
  std::vector<std::uint64_t> order;
  f.ctx->auto_unload = std::chrono::seconds(5);
  Clock::time_point t0{};
  int ticks = 0;
  auto hooks = scripted(order);
  // Each look at the clock moves it by 1000 s against a limit of 5 s, so the pass would unload at
  // once if the limit applied without a model. Only the loop's thread calls this; the stopper
  // thread touches nothing but the flag.
  hooks.now = [&] {
    ++ticks;
    return t0 + std::chrono::seconds(ticks * 1000);  // far past the limit at every look
  };
  Engine options;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    f.stop = true;  // ends the pass without a model
  });
  auto out = run_model_server(*f.ctx, f.channel.second, nullptr, options, hooks);
  stopper.join();
  EXPECT_EQ(out.kind, ModelServerOutcome::Kind::Stopped);
  // From here a look costs one second, slow enough to tell a limit counted from the start apart
  // from one counted from the last activity.
  hooks.now = [&] {
    ++ticks;
    return t0 + std::chrono::seconds(ticks);
  };

  // The first pass ended through this flag, and a second pass would stop at once if it stayed set.
  f.stop = false;
  ticks = 0;
  LoadedModel m;
  m.runner = own_runner();
  // A chat request at tick 3 moves the activity time.
  ASSERT_TRUE(f.channel.first.send(f.request(1)));
  out = run_model_server(*f.ctx, f.channel.second, &m, options, hooks);
  EXPECT_EQ(out.kind, ModelServerOutcome::Kind::AutoUnloaded);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1}));
  // The first look is tick 1, so a limit of 5 s counted from there could run out as early as tick
  // 6. The request ends at tick 2 or later, which moves the earliest unload to tick 7.
  EXPECT_GE(ticks, 7);  // 5 s after the request's end, not after the start
}

// Exists so that a model can hold a GPU runner without a device. The calls that would compute
// something return errors, so code that really ran this engine would show up as a failure instead
// of passing on made-up results.
class FakeGpu final : public GpuEngine {
 public:
  std::string backend_name() const override { return "fake"; }
  Result<std::vector<float>> prefill_and_report(std::span<const std::uint32_t>) override { return fail("no"); }
  Result<std::pair<std::vector<float>, std::uint64_t>> prefill_cached(std::span<const std::uint32_t>, std::uint64_t,
                                                                      std::uint64_t) override {
    return fail("no");
  }
  Result<std::vector<float>> step_logits(std::uint32_t) override { return fail("no"); }
  Result<void> reset_sequence() override { return {}; }
  RunnerStatus status() override { return {}; }
  std::vector<std::pair<double, double>> device_timings() override { return {}; }
  GpuRunStats run_stats() override { return {}; }
  Result<void> save_expert_profiles() override { return {}; }
  Result<std::pair<std::vector<float>, std::uint64_t>> prefill_with_images(
      const VisionPrompt&, std::span<const std::vector<std::vector<float>>>, std::uint64_t) override {
    return fail("this test engine takes no images");
  }
  Result<std::unique_ptr<SequenceEngine>> sequences() override { return fail("this test engine has no slots"); }
};

// Engine mode needs both a GPU runner and more than one slot. The own runner with 4 slots stays
// serial, and so does the GPU runner with 1; the GPU runner with 2 is the first to change.
TEST(ModelServer, ModeDecision) {
  EXPECT_EQ(serve_mode(nullptr), ServeMode::Serial);
  LoadedModel own;
  own.runner = own_runner();
  own.slots = 4;
  EXPECT_EQ(serve_mode(&own), ServeMode::Serial);
  LoadedModel gpu;
  gpu.runner = gpu_runner(std::make_unique<FakeGpu>());
  gpu.slots = 1;
  EXPECT_EQ(serve_mode(&gpu), ServeMode::Serial);
  gpu.slots = 2;
  EXPECT_EQ(serve_mode(&gpu), ServeMode::Engine);

  // Engine mode runs the engine loop and reads its outcome.
  Fixture f;
  ModelServerHooks h;
  bool ran = false;
  // Stands in for the real engine loop and leaves two results at once, an unload and a switch. The
  // outcome has to be the switch, so the order in which `run_model_server` looks at these fields
  // matters.
  h.engine_loop = [&](EngineLoopContext& loop) {
    ran = true;
    loop.unloaded = true;
    loop.switch_target = ModelFile{"/m/x.gguf", 0};
  };
  Engine options;
  auto out = run_model_server(*f.ctx, f.channel.second, &gpu, options, h);
  EXPECT_TRUE(ran);
  EXPECT_EQ(out.kind, ModelServerOutcome::Kind::Switch);
}

TEST(RequestThread, AThrowingRouteIsAnsweredAndEverythingIsGivenBack) {
  Fixture f;
  f.ctx->routes["POST /v1/chat/completions"] = [](RouteCall&) -> Result<void> {
    throw std::runtime_error("route bug");
  };
  IncomingRequest in = f.request(5);
  // Takes the one open request that key 42 may have. The permit travels with the request, so its
  // count must fall back to 0 even though the route throws.
  in.permit = lookup_key_open_requests(f.ctx->per_key, 42, 1);
  ASSERT_TRUE(in.permit);
  // Starts at 1 because the thread's start is already counted by whoever launches it; the thread
  // itself only counts down. Starting at 0 would make the unsigned counter wrap around.
  std::atomic<std::uint64_t> running{1};
  RequestThreadArgs args;
  args.incoming = std::move(in);
  args.ctx = f.ctx;
  Engine options;
  args.options = &options;
  args.running = &running;
  std::thread t(run_request_thread, std::move(args));
  // The join comes before the checks, as the failure message below reads `f.log` without the lock.
  t.join();
  EXPECT_TRUE(f.logged("request 5: panicked")) << (f.log.empty() ? "" : f.log[0]);
  EXPECT_TRUE(f.received(0).starts_with("HTTP/1.1 500 Internal Server Error"));
  EXPECT_EQ(f.ctx->per_key->count(42), 0u);
  EXPECT_EQ(f.ctx->waiting->load(), 0u);
  EXPECT_EQ(running.load(), 0u);
  // A default time point means that no generation has been noted. The time is noted on the failing
  // path too, so the idle limit counts from the end of a request that threw.
  EXPECT_NE(f.ctx->last_generation.with([](auto& t) { return t; }), Clock::time_point{});
}

TEST(RequestThread, ARouteThatThrowsAfterWritingIsNotAnsweredTwice) {
  Fixture f;
  // The route has already sent a status line when it throws. A 500 after that would land in the
  // middle of an answer the client is reading, so the guard must report the error to its caller
  // and leave the socket's bytes as they are.
  f.ctx->routes["POST /v1/chat/completions"] = [](RouteCall& c) -> Result<void> {
    (void)send_all(c.socket, "HTTP/1.1 200 OK\r\n");
    throw std::runtime_error("late bug");
  };
  std::optional<PendingLoad> pending;
  IncomingRequest in = f.request(6);
  Engine options;
  auto r = route_request_guarded(in.socket, std::move(in.request), nullptr, options, *f.ctx, 6, pending);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "panicked");
  EXPECT_EQ(f.received(0), "HTTP/1.1 200 OK\r\n");
}

// ---- The model loop ----------------------------------------------------------------

struct LoopScript {
  std::vector<ModelServerOutcome> outcomes;  // in order
  std::vector<std::string> served;           // the model served by each pass ("" without)
  // Runs for every load the loop attempts, including the repeated load of an earlier model, so a
  // script can fail by path or by the number of the attempt.
  std::function<Result<LoadedModel>(const std::string&)> load;
};

// The hooks refer to the script, which must outlive the loop. When the outcomes run out, `serve`
// returns a default outcome, which ends the loop. The loop therefore makes one pass more than
// there are outcomes: two loads give three entries in `served`.
ModelLoopHooks loop_hooks(LoopScript& s) {
  ModelLoopHooks h;
  h.load = [&s](ServerContext&, Engine&, const std::string& path) { return s.load(path); };
  h.serve = [&s](LoadedModel* m) {
    s.served.push_back(m ? m->path : "");
    if (s.outcomes.empty()) return ModelServerOutcome{};
    ModelServerOutcome o = std::move(s.outcomes.front());
    s.outcomes.erase(s.outcomes.begin());
    return o;
  };
  return h;
}

Result<LoadedModel> loaded(const std::string& path) {
  LoadedModel m;
  m.name = model_stem_name(path);
  m.path = path;
  m.runner = own_runner();
  return m;
}

TEST(ModelLoop, LoadRequestsAreAnswered200Or500) {
  Fixture f;
  // These sockets are made by hand since there is no request behind them: the server end goes into
  // the pending load, and the client end joins `clients` after the loop so that `received` can
  // read it.
  auto [server, client] = socket_pair().value();
  auto [server2, client2] = socket_pair().value();
  LoopScript s;
  s.load = [](const std::string& path) -> Result<LoadedModel> {
    if (path == "/m/bad.gguf") return fail(Error("no such tensor").context("loading weights"));
    return loaded(path);
  };
  s.outcomes.push_back({ModelServerOutcome::Kind::Load, PendingLoad{"/m/good.gguf", std::move(server)}, {}});
  s.outcomes.push_back({ModelServerOutcome::Kind::Load, PendingLoad{"/m/bad.gguf", std::move(server2)}, {}});
  Engine options;
  options.kv = "f16";
  // Without a first model the loop begins with a pass that serves nothing, which is the empty
  // first entry in `served`.
  ASSERT_TRUE(run_model_loop(*f.ctx, options, std::nullopt, loop_hooks(s)));
  // good is loaded again after bad failed (the next test looks closer).
  EXPECT_EQ(s.served, (std::vector<std::string>{"", "/m/good.gguf", "/m/good.gguf"}));
  f.clients.push_back(std::move(client));
  f.clients.push_back(std::move(client2));
  const std::string ok = f.received(0);
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")) << ok;
  // The answer names the model by its stem, "good", not by the path that was asked for.
  EXPECT_TRUE(ok.ends_with("\r\n\r\n{\"loaded\":\"good\"}")) << ok;
  const std::string bad = f.received(1);
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << bad;
  EXPECT_TRUE(bad.ends_with(R"({"error":{"message":"loading weights: no such tensor","type":"server_error"}})"));
  EXPECT_TRUE(f.logged("loading /m/bad.gguf: loading weights: no such tensor"));
}

TEST(ModelLoop, AFailedLoadLoadsTheModelThatRanBeforeAgain) {
  Fixture f;
  auto [server, client] = socket_pair().value();
  auto [server2, client2] = socket_pair().value();
  LoopScript s;
  std::vector<std::string> loads;
  s.load = [&loads](const std::string& path) -> Result<LoadedModel> {
    loads.push_back(path);
    if (path == "/m/bad.gguf") return fail(Error("no such tensor").context("loading weights"));
    return loaded(path);
  };
  s.outcomes.push_back({ModelServerOutcome::Kind::Load, PendingLoad{"/m/good.gguf", std::move(server)}, {}});
  s.outcomes.push_back({ModelServerOutcome::Kind::Load, PendingLoad{"/m/bad.gguf", std::move(server2)}, {}});
  // Put once, before the loop, and used by the first load. That load changes the context from 4096
  // to 512 and the change stays: bad is tried with 512 too, and the repeated load of good must get
  // 512 again and not the 4096 of the start.
  f.ctx->pending_load_options.put(*json_read(R"({"ctx": 512})"));
  Engine options;
  options.kv = "f16";
  options.ctx = 4096;
  ModelLoopHooks hooks = loop_hooks(s);
  std::vector<std::uint64_t> contexts;
  hooks.load = [&](ServerContext&, Engine& e, const std::string& path) {
    contexts.push_back(e.ctx);
    return s.load(path);
  };
  ASSERT_TRUE(run_model_loop(*f.ctx, options, std::nullopt, hooks));
  EXPECT_EQ(loads, (std::vector<std::string>{"/m/good.gguf", "/m/bad.gguf", "/m/good.gguf"}));
  EXPECT_EQ(s.served, (std::vector<std::string>{"", "/m/good.gguf", "/m/good.gguf"}));
  EXPECT_EQ(contexts, (std::vector<std::uint64_t>{512, 512, 512}));  // good loads with the options it ran with
  f.clients.push_back(std::move(client));
  f.clients.push_back(std::move(client2));
  EXPECT_TRUE(f.received(1).starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
}

// A candidate is checked while the current model is still in place, so a bad file costs no unload.
// The four passes are a, a after the refused load, a after the refused switch, then b. The model
// given at the start is loaded without this check, as `checked` shows.
TEST(ModelLoop, ACandidateThatFailsItsCheckIsRefusedWhileTheModelServes) {
  Fixture f;
  auto [server, client] = socket_pair().value();
  LoopScript s;
  std::vector<std::string> loads;
  s.load = [&loads](const std::string& path) {
    loads.push_back(path);
    return loaded(path);
  };
  s.outcomes.push_back({ModelServerOutcome::Kind::Load, PendingLoad{"/m/broken.gguf", std::move(server)}, {}});
  s.outcomes.push_back({ModelServerOutcome::Kind::Switch, std::nullopt, ModelFile{"/m/broken.gguf", 0}});
  s.outcomes.push_back({ModelServerOutcome::Kind::Switch, std::nullopt, ModelFile{"/m/b.gguf", 0}});
  ModelLoopHooks hooks = loop_hooks(s);
  std::vector<std::string> checked;
  hooks.check = [&](const std::string& path) -> Result<void> {
    checked.push_back(path);
    if (path == "/m/broken.gguf") return fail(Error("GGUF truncated").context(path));
    return {};
  };
  // As the routes leave them: the load's settings, the switch's request.
  const auto serve = hooks.serve;
  hooks.serve = [&](LoadedModel* m) {
    ModelServerOutcome o = serve(m);
    if (o.kind == ModelServerOutcome::Kind::Load) f.ctx->pending_load_options.put(*json_read(R"({"ctx": 512})"));
    // Runs for both switches, so two requests numbered 5 are made. The first is answered with the
    // refusal of broken; the second stays held, as the scripted pass on b takes no requests.
    if (o.kind == ModelServerOutcome::Kind::Switch) f.ctx->held_request.put(f.request(5));
    return o;
  };
  Engine options;
  ASSERT_TRUE(run_model_loop(*f.ctx, options, std::string("/m/a.gguf"), hooks));
  EXPECT_EQ(checked, (std::vector<std::string>{"/m/broken.gguf", "/m/broken.gguf", "/m/b.gguf"}));
  EXPECT_EQ(loads, (std::vector<std::string>{"/m/a.gguf", "/m/b.gguf"}));
  EXPECT_EQ(s.served, (std::vector<std::string>{"/m/a.gguf", "/m/a.gguf", "/m/a.gguf", "/m/b.gguf"}));
  // A refused load must also drop its settings, or the following load of b would run with a
  // context of 512 that was meant for the broken file.
  EXPECT_TRUE(f.ctx->pending_load_options.take().is_null());
  // The loop has already added the clients of the two held requests. Putting the load's client in
  // front makes it index 0 and moves the first switch's client to index 1.
  f.clients.insert(f.clients.begin(), std::move(client));
  const std::string load = f.received(0);
  EXPECT_TRUE(load.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << load;
  EXPECT_TRUE(load.ends_with(R"({"error":{"message":"/m/broken.gguf: GGUF truncated","type":"server_error"}})")) << load;
  const std::string sw = f.received(1);
  // A client that asked for a load gets a 500, whereas a chat request that merely needed the
  // switch gets a 503 with a retry time, since the server goes on serving.
  EXPECT_TRUE(sw.starts_with("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\n")) << sw;
  EXPECT_TRUE(sw.ends_with(R"({"error":{"message":"loading broken: /m/broken.gguf: GGUF truncated","type":"server_error"}})")) << sw;
  // The check's error already begins with the path, and the log line must name it just once.
  EXPECT_TRUE(f.logged("not loading /m/broken.gguf: GGUF truncated"));
}

TEST(ModelLoop, FailedSwitchAnswers503AndRemembersTheModelThatRan) {
  Fixture f;
  LoopScript s;
  int loads_of_a = 0;
  s.load = [&loads_of_a](const std::string& path) -> Result<LoadedModel> {
    // The counter rises only for a, because the comparison before `&&` stops the other paths. a's
    // first load makes it 1 and succeeds; its second makes it 2 and fails, so both the switch and
    // the way back fail.
    if (path == "/m/b.gguf" || (path == "/m/a.gguf" && ++loads_of_a > 1)) return fail("out of memory");
    return loaded(path);
  };
  f.ctx->held_request.put(f.request(11));
  s.outcomes.push_back({ModelServerOutcome::Kind::Switch, std::nullopt, ModelFile{"/m/b.gguf", 0}});
  Engine options;
  ASSERT_TRUE(run_model_loop(*f.ctx, options, std::string("/m/a.gguf"), loop_hooks(s)));
  // a loads again after b failed, and fails too: the server waits unloaded.
  EXPECT_EQ(s.served, (std::vector<std::string>{"/m/a.gguf", ""}));
  const std::string answer = f.received(0);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"error":{"message":"loading b: out of memory","type":"server_error"}})"));
  EXPECT_TRUE(f.logged("loading /m/a.gguf: out of memory"));
  EXPECT_EQ(f.ctx->waiting->load(), 0u);
  // Remembered is a, the last model that served, and not b, which never came up. The statistics
  // below also keep a's name while they report it as unloaded.
  EXPECT_EQ(f.ctx->remembered_model.with([](auto& r) { return r; }), "/m/a.gguf");
  f.ctx->stats.with([](ServerStats& st) {
    EXPECT_TRUE(st.unloaded);
    EXPECT_EQ(st.model, "a");
  });
}

TEST(ModelLoop, IdleUnloadRemembersAndAFailedFirstLoadIsTheError) {
  Fixture f;
  f.ctx->auto_unload = std::chrono::seconds(30);
  LoopScript s;
  s.load = [](const std::string& path) { return loaded(path); };
  // The script returns the unload at once, so no 30 s pass here. The configured limit shows up
  // only in the logged text.
  s.outcomes.push_back({ModelServerOutcome::Kind::AutoUnloaded, std::nullopt, std::nullopt});
  Engine options;
  ASSERT_TRUE(run_model_loop(*f.ctx, options, std::string("/m/a.gguf"), loop_hooks(s)));
  EXPECT_TRUE(f.logged("unloaded /m/a.gguf after 30 s without a chat request"));
  EXPECT_EQ(f.ctx->remembered_model.with([](auto& r) { return r; }), "/m/a.gguf");
  EXPECT_TRUE(f.ctx->stats.with([](ServerStats& st) { return st.unloaded; }));

  LoopScript failing;
  // With no model served yet, a failed load is returned as the loop's error. The failed loads in
  // the tests above came after a first pass, and there the loop went on.
  failing.load = [](const std::string&) -> Result<LoadedModel> { return fail("broken file"); };
  auto r = run_model_loop(*f.ctx, options, std::string("/m/a.gguf"), loop_hooks(failing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "broken file");
}

TEST(ModelLoop, ALoadAskingForCalibrationCalibratesFirstOnTheGpuOnly) {
  struct Case {
    // The JSON that the load request left as its settings. The expected margins below are chosen
    // by searching this text for "300".
    const char* settings;
    bool gpu;
    bool fails;
    // Whether the calibration hook should be called at all. It needs a GPU and the JSON value
    // true: the string "yes" does not count.
    bool calibrates;
  };
  const Case cases[] = {
      {R"({"calibrate": true, "chunk": 512, "mtp": 2, "vram_margin": 300})", true, false, true},
      {R"({"calibrate": true})", false, false, false},  // the CPU has nothing to calibrate
      {R"({"calibrate": "yes"})", true, false, false},
      {R"({"calibrate": false})", true, false, false},
      {R"({"calibrate": true})", true, true, true},  // its error fails the load
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    Fixture f;
    auto [server, client] = socket_pair().value();
    LoopScript s;
    std::vector<std::string> loads;
    s.load = [&](const std::string& path) {
      loads.push_back(path);
      return loaded(path);
    };
    s.outcomes.push_back({ModelServerOutcome::Kind::Load, PendingLoad{"/m/c.gguf", std::move(server)}, {}});
    f.ctx->pending_load_options.put(*json_read(c.settings));
    ModelLoopHooks hooks = loop_hooks(s);
    std::vector<std::string> calls;
    // Records whether chunk and mtp are set rather than their values, since calibration must get
    // them unset. It also records the margins after they have been turned into numbers.
    hooks.calibrate = [&](const std::string& path, const Engine& e, std::vector<std::uint64_t> margins) -> Result<void> {
      calls.push_back(fmt::format("{} chunk={} mtp={} margins={}", path, e.chunk.has_value(), e.mtp.has_value(),
                                  fmt::join(margins, ",")));
      // The books already name the model being calibrated.
      EXPECT_EQ(f.ctx->stats.with([](ServerStats& st) { return st.model; }), "c");
      if (c.fails) return fail(Error("no successful measurement; calibration not written"));
      return {};
    };
    Engine options;
    options.kv = "f16";
    options.gpu = c.gpu;
    options.chunk = 1024;
    // Two devices and a single margin: the one value has to be spread over both, so "512" reaches
    // the hook as 512,512 and a setting of 300 as 300,300.
    options.device = {0, 1};
    options.vram_margin = {"512"};  // the option's default
    ASSERT_TRUE(run_model_loop(*f.ctx, options, std::nullopt, hooks));
    f.clients.push_back(std::move(client));
    const std::string answer = f.received(0);
    if (!c.calibrates) {
      EXPECT_TRUE(calls.empty());
    } else {
      // The searched knobs are left free, whatever the options or the settings pinned.
      const std::string margins = std::string(c.settings).find("300") != std::string::npos ? "300,300" : "512,512";
      ASSERT_EQ(calls, std::vector<std::string>{"/m/c.gguf chunk=false mtp=false margins=" + margins});
    }
    if (c.fails) {
      // A failed calibration ends the load before the file is opened for serving. There is no
      // model to go back to here, so `loads` stays empty.
      EXPECT_TRUE(loads.empty());
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
      EXPECT_NE(answer.find("no successful measurement; calibration not written"), std::string::npos) << answer;
      EXPECT_EQ(options.chunk, 1024u);  // the options of before the load are back
    } else {
      EXPECT_EQ(loads, std::vector<std::string>{"/m/c.gguf"});
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    }
  }
}

// Only the last extension is cut, so "a.b.gguf" gives "a.b", and a leading dot does not start one,
// so ".hidden" stays whole. A path without a file name, or one whose name is not valid UTF-8 such
// as the byte 0xff, gives the fallback name. An alias goes before the name taken from the path.
TEST(ModelLoop, NamesAndStems) {
  const std::pair<const char*, const char*> cases[] = {
      {"/m/a.b.gguf", "a.b"}, {"/m/.hidden", ".hidden"}, {"/m/..", ".."}, {"/m/plain", "plain"},
      {"/", "torvex"},       {"/m/\xff.gguf", "torvex"}, {"x.gguf", "x"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(model_stem_name(path), stem) << path;
  ServerContext ctx;
  EXPECT_EQ(served_model_name(ctx, "/m/a.gguf"), "a");
  ctx.alias = "nick";
  EXPECT_EQ(served_model_name(ctx, "/m/a.gguf"), "nick");
}

// A request thread's part on the job channel: the prefill, `steps` steps
// feeding back each answered token, then the release. The tokens answered.
std::vector<std::uint32_t> chat_on_slot(const JobSender& jobs, std::vector<std::uint32_t> prompt, int steps) {
  SlotLink link;
  link.jobs = jobs;
  std::vector<std::uint32_t> got;
  auto p = slot_prefill_chat(link, std::move(prompt), 0, 0);
  // A refused prefill holds no slot, so there is nothing to release and the empty result tells the
  // caller. A step that fails later leaves the loop below but still reaches the release.
  if (!p) return got;
  std::uint32_t token = 1;
  for (int i = 0; i < steps; ++i) {
    auto a = slot_step(link, token, false);
    if (!a) break;
    token = a->token;
    got.push_back(token);
  }
  (void)jobs.send(ReleaseJob{link.slot_index});
  return got;
}

TEST(EngineLoop, MoreRequestsThanSlotsWaitForAFreeSlotAndAllComplete) {
  Fixture f;
  ScriptSlots engine(2);
  LoadedModel m;
  m.path = "/m/a.gguf";
  EngineLoopContext loop;
  loop.ctx = f.ctx.get();
  loop.requests = &f.channel.second;
  loop.model = &m;
  // The bodies run on request threads, several at a time, and all write to the same map.
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<std::uint32_t>> answers;
  const RequestThreadBody body = [&](IncomingRequest in, JobSender jobs) {
    std::vector<std::uint32_t> got = chat_on_slot(jobs, {1, 2, 3}, 5);
    std::lock_guard lock(mutex);
    answers[in.request_number] = std::move(got);
  };
  // All five are queued before the loop starts, so three of them have to wait for one of the two
  // slots.
  for (std::uint64_t n = 1; n <= 5; ++n) ASSERT_TRUE(f.channel.first.send(f.request(n)));
  f.channel.first = RequestSender();  // the loop ends once the five have finished
  run_engine_loop(loop, engine, body);
  ASSERT_EQ(answers.size(), 5u);
  for (const auto& [n, got] : answers) EXPECT_EQ(got.size(), 5u) << "request " << n;
  EXPECT_EQ(loop.in_flight.load(), 0u);
  EXPECT_FALSE(loop.unloaded || loop.switch_target || loop.load_slot);
  // Five requests on two slots: had a prefill been tried with both slots
  // held, the script would have refused it and its request got no tokens.
  EXPECT_EQ(std::count_if(engine.log.begin(), engine.log.end(), [](const std::string& l) { return l.starts_with("release"); }),
            5);
  // Five releases and no slot still held: every slot that was given out came back.
  EXPECT_EQ(engine.held, (std::vector<bool>{false, false}));
}

// Once the server is stopping, the prefills still waiting for a slot are
// answered "server is stopping" without running; those that hold a slot go
// on to their end.
TEST(EngineLoop, AStopRefusesThePrefillsNotBegun) {
  Fixture f;
  ScriptSlots engine(2);
  LoadedModel m;
  m.path = "/m/a.gguf";
  EngineLoopContext loop;
  loop.ctx = f.ctx.get();
  loop.requests = &f.channel.second;
  loop.model = &m;
  std::atomic<int> prefilled{0}, refused{0}, finished{0};
  const RequestThreadBody body = [&](IncomingRequest, JobSender jobs) {
    SlotLink link;
    link.jobs = jobs;
    auto p = slot_prefill_chat(link, {1, 2, 3}, 0, 0);
    if (!p) {
      if (p.error().has_kind(ErrorKind::Stopping) && p.error().full() == "server is stopping, retry later") ++refused;
      return;
    }
    // The second successful prefill means that both slots are taken, so the stop arrives while the
    // remaining requests can get no slot.
    if (++prefilled == 2) f.stop = true;
    // Holds the slot until the others are answered (at most about 20 s).
    for (int i = 0; i < 2000 && refused.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This step comes after the stop. It must still succeed, which is what `finished` being 2
    // proves.
    if (slot_step(link, 1, false)) ++finished;
    (void)jobs.send(ReleaseJob{link.slot_index});
  };
  for (std::uint64_t n = 1; n <= 5; ++n) ASSERT_TRUE(f.channel.first.send(f.request(n)));
  // The channel's sender is still open, so it is the stop flag and not a closed channel that ends
  // this loop.
  run_engine_loop(loop, engine, body);
  EXPECT_EQ(prefilled.load(), 2);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(std::count_if(engine.log.begin(), engine.log.end(),
                          [](const std::string& l) { return l.starts_with("release"); }),
            2);
  EXPECT_TRUE(f.logged("stopped"));
}

// One turn's prefills on an engine whose batched path takes three: the
// jobs in the order of their keys' decoding slots and their waits, three
// in one batch while slots are free, the rest alone or later; a prompt past
// the context runs alone.
TEST(EngineLoop, PrefillsOfATurnShareABatchUpToTheCapacity) {
  ScriptSlots engine(5);
  engine.path.capacity = 3;
  engine.context = 8;
  SlotScheduler s = make_slot_scheduler(5);
  // Nothing is sent on this channel. The jobs go straight into `s.jobs`, so each `run_prefill`
  // call is one turn whose queue the test knows exactly.
  auto [tx, inbox] = make_job_channel();
  std::vector<ReplyReceiver<Result<PrefillAnswer>>> replies;
  // Keeps the receiving ends in the order of queueing, so `replies[i]` belongs to the job queued
  // at place i and the newest answers are at the end.
  const auto queue = [&](std::vector<std::uint32_t> ids, std::uint64_t key) {
    auto [reply, answer] = make_reply<Result<PrefillAnswer>>();
    replies.push_back(std::move(answer));
    s.jobs.push_back(ChatPrefillJob{std::move(ids), 0, 0, key, nullptr, std::move(reply), nullptr});
  };
  // Slot 4 decodes for key 1.
  engine.held[4] = true;
  s.decoding[4] = 1;
  s.slot_key[4] = 1;
  queue({1, 2}, 1);
  queue({1, 2, 3}, 2);
  queue({4}, 3);
  queue({5, 6, 7, 8}, 2);
  // Key 2 (nothing decoding), key 3 (nothing, key 2 now claimed), then key 1
  // before key 2's second prompt (equal loads: the longer wait).
  ASSERT_TRUE(run_prefill(s, engine, inbox));
  ASSERT_FALSE(engine.log.empty());
  // Each pair is slot and prompt length: key 2's three tokens on slot 0, key 3's one on slot 1,
  // key 1's two on slot 2. The fourth prompt is left over because the batch holds three, although
  // slot 3 is free.
  EXPECT_EQ(engine.log.back(), "batch 0:3 1:1 2:2");
  EXPECT_EQ(s.decoding, (std::vector<std::uint8_t>{1, 1, 1, 0, 1}));
  EXPECT_EQ(s.slot_key, (std::vector<std::uint64_t>{2, 3, 1, 0, 1}));
  for (std::size_t i = 0; i < 3; ++i) {
    auto answer = replies[i].wait();
    ASSERT_TRUE(answer && answer->has_value()) << i;
  }
  // One slot free: the last prompt alone, read chunk by chunk.
  ASSERT_TRUE(run_prefill(s, engine, inbox));
  // The number is the slot: the prompt of four tokens goes to slot 3, the last one free.
  EXPECT_EQ(engine.log.back(), "chunk 3");
  EXPECT_FALSE(run_prefill(s, engine, inbox));  // no job, no free slot

  // A prompt past the context opens a batch that nobody joins.
  for (std::uint64_t slot : {0, 1, 2, 3}) release_slot(s, engine, slot);
  engine.log.clear();
  // Nine tokens against a context of 8. The prompt {1} would fit a batch and slots are free, yet
  // it has to wait for the next turn.
  queue(std::vector<std::uint32_t>(9, 1), 5);
  queue({1}, 6);
  ASSERT_TRUE(run_prefill(s, engine, inbox));
  // One entry for each of the nine tokens, all on slot 0, the lowest slot after the release. The
  // short prompt then lands on slot 1.
  EXPECT_EQ(std::count(engine.log.begin(), engine.log.end(), "chunk 0"), 9);
  ASSERT_TRUE(run_prefill(s, engine, inbox));
  EXPECT_EQ(engine.log.back(), "chunk 1");
  // A batch that fails as a whole: every job gets the error.
  for (std::uint64_t slot : {0, 1}) release_slot(s, engine, slot);
  // Makes the two views disagree on purpose: the scheduler still counts slots 0 to 3 as free and
  // forms a batch, which the engine then refuses.
  engine.held.assign(5, true);  // the engine finds no free slot
  queue({1}, 7);
  queue({2}, 8);
  ASSERT_TRUE(run_prefill(s, engine, inbox));
  for (std::size_t i = replies.size() - 2; i < replies.size(); ++i) {
    auto answer = replies[i].wait();
    ASSERT_TRUE(answer && !answer->has_value()) << i;
    EXPECT_EQ(answer->error().message(), "no free slot: all 5 slot(s) are held");
  }
  // The claim on slot 0 is undone after the failure. If it stayed marked as decoding, the slot
  // would be lost to later prompts.
  EXPECT_EQ(s.decoding[0], 0);
}

TEST(EngineLoop, RequestThreadsRunTheRoutesOverASlotRunnerAndGiveTheSlotBack) {
  Fixture f;
  ScriptSlots engine(2);
  // The chat route of this test: a prefill and two steps through the
  // request's slot runner, then an answer; the slot is not released here.
  f.ctx->routes["POST /v1/chat/completions"] = [](RouteCall& c) -> Result<void> {
    // In engine mode the model handed to a route holds a `SlotLink` as its engine. `std::get`
    // throws if it holds anything else, which the request guard would turn into a 500 and the
    // check for 200 below would catch.
    auto& link = std::get<SlotLink>(c.model->runner->engine);
    TRY(slot_prefill_chat(link, {4, 5}, 0, 0));
    const StepAnswer a = TRY(slot_step(link, 9, true));
    const StepAnswer b = TRY(slot_step(link, a.token, true));
    // The remainder by 10 keeps the body to one digit, as the declared length of 1 requires.
    return send_all(c.socket, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n{}", b.token % 10));
  };
  LoadedModel m;
  m.path = "/m/a.gguf";
  m.name = "a";
  Engine options;
  EngineLoopContext loop;
  loop.ctx = f.ctx.get();
  loop.requests = &f.channel.second;
  loop.model = &m;
  loop.options = &options;
  for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(f.channel.first.send(f.request(n)));
  f.channel.first = RequestSender();
  // No body is passed, so the loop uses its own, which runs the routes. That is why this test sets
  // `loop.options`, unlike the others.
  run_engine_loop(loop, engine);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(f.received(i).starts_with("HTTP/1.1 200 OK")) << f.received(i);
  // The route above sends no release, so these three come from the request thread after its route
  // has returned.
  EXPECT_EQ(std::count_if(engine.log.begin(), engine.log.end(), [](const std::string& l) { return l.starts_with("release"); }),
            3);
  EXPECT_EQ(f.ctx->waiting->load(), 0u);
}

TEST(EngineLoop, SlotActionsOnABusySlotAreRefusedAndALoadEndsTheLoopAfterTheRunningRequests) {
  Fixture f;
  ScriptSlots engine(2);
  LoadedModel m;
  EngineLoopContext loop;
  loop.ctx = f.ctx.get();
  loop.requests = &f.channel.second;
  loop.model = &m;
  std::string busy, free_answer;
  const RequestThreadBody body = [&](IncomingRequest in, JobSender jobs) {
    SlotLink link;
    link.jobs = jobs;
    ASSERT_TRUE(slot_prefill_chat(link, {1}, 0, 0));
    const auto action = [&](std::uint64_t slot) {
      auto [tx, rx] = make_reply<Result<std::string>>();
      EXPECT_TRUE(jobs.send(SlotActionJob{slot, "erase", std::nullopt, std::nullopt, 0, std::move(tx)}));
      auto r = rx.wait();
      // Folds the three possible results into one text: the action's answer, its error message, or
      // "closed" when the reply channel ended without an answer.
      return r && *r ? **r : (r ? r->error().message() : std::string("closed"));
    };
    busy = action(link.slot_index);
    // With two slots, 1 minus the index is the other one: 0 gives 1 and 1 gives 0.
    free_answer = action(1 - link.slot_index);
    // A load arrives while this request runs: no request is taken any more
    // (request 2 comes after two steps, so after a turn that saw the load).
    f.ctx->pending_load.put(PendingLoad{"/m/next.gguf", std::move(in.socket)});
    ASSERT_TRUE(slot_step(link, 1, false));
    ASSERT_TRUE(slot_step(link, 1, false));
    ASSERT_TRUE(f.channel.first.send(f.request(2)));
    ASSERT_TRUE(slot_step(link, 1, false));
    (void)jobs.send(ReleaseJob{link.slot_index});
  };
  ASSERT_TRUE(f.channel.first.send(f.request(1)));
  // The sender stays open and the stop flag is clear, so the loop ends because of the pending
  // load, after the running request has released its slot.
  run_engine_loop(loop, engine, body);
  EXPECT_EQ(busy, "slot 0 is busy with a request");
  EXPECT_EQ(free_answer, "{}");
  ASSERT_TRUE(loop.load_slot);
  EXPECT_EQ(loop.load_slot->model_path, "/m/next.gguf");
  EXPECT_EQ(f.ctx->waiting->load(), 1u);  // request 2 waits for the next model
}

TEST(EngineLoop, IdleModelIsUnloadedAndANamedModelSwitches) {
  Fixture f;
  ScriptSlots engine(2);
  LoadedModel m;
  m.path = "/m/a.gguf";
  {
    // A limit of zero is reached at the first idle look, so the loop unloads without a wait and
    // without an injected clock.
    f.ctx->auto_unload = std::chrono::seconds(0);
    EngineLoopContext loop;
    loop.ctx = f.ctx.get();
    loop.requests = &f.channel.second;
    loop.model = &m;
    run_engine_loop(loop, engine, [](IncomingRequest, JobSender) {});
    EXPECT_TRUE(loop.unloaded);
  }
  // Cleared before the second part; with the zero limit still set, the loop could unload before it
  // takes the request.
  f.ctx->auto_unload.reset();
  f.ctx->model_switch = [](ServerContext&, const HttpRequest&, const std::optional<std::string>& loaded) {
    return loaded == "/m/a.gguf" ? std::optional<ModelFile>(ModelFile{"/m/b.gguf", 1}) : std::nullopt;
  };
  EngineLoopContext loop;
  loop.ctx = f.ctx.get();
  loop.requests = &f.channel.second;
  loop.model = &m;
  ASSERT_TRUE(f.channel.first.send(f.request(6)));
  // This body must not run: the request has to be held for b, not started on a. If it did start,
  // the failure would be reported from here.
  run_engine_loop(loop, engine, [](IncomingRequest, JobSender) { ADD_FAILURE() << "the request was served here"; });
  ASSERT_TRUE(loop.switch_target);
  EXPECT_EQ(loop.switch_target->path, "/m/b.gguf");
  auto held = f.ctx->held_request.take();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->request_number, 6u);
}

}  // namespace
}  // namespace torvex
