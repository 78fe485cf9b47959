// The serve command through the built executable on a tiny model, talked to
// with curl as a user would.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/built_paths.hpp"
#include "gguf/model_file.hpp"
#include "http/socket.hpp"
#include "json/json.hpp"
#include "process/process.hpp"
#include "serve/mixed_load.hpp"
#include "serve/server_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/shared_data.hpp"
#include "support/tiny_model.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using test::curl;
using test::post_json;
using test::Server;

class ServeE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixture::TempDir();
    fixture::TinyModelOptions o;
    o.n_layer = 2;
    model_ = new std::string(fixture::write_tiny_model(*dir_, o, "tiny.v2"));
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
  }
  static std::vector<std::string> env(std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"PATH=/nonexistent", "TORVEX_WARMUP=0"});
    return test::exe_env(dir_->path(), extra);
  }
  static std::unique_ptr<Server> start(std::vector<std::string> args, std::vector<std::string> extra_env = {},
                                       const std::string& tag = "server") {
    std::vector<std::string> full = {"serve", "--addr", "127.0.0.1:0"};
    full.insert(full.end(), args.begin(), args.end());
    auto s = std::make_unique<Server>(torvex::test::built(TORVEX_EXE), dir_->path(), full, env(extra_env), tag);
    EXPECT_NE(s->port(), 0) << s->err();
    return s;
  }
  static std::unique_ptr<Server> with_model(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--model", *model_});
    auto s = start(args);
    EXPECT_TRUE(s->wait_for_err("loaded tiny.v2\n")) << s->err();
    return s;
  }
  static JsonValue json(const std::string& text) {
    auto v = json_read(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : JsonValue();
  }
  static std::string message(const test::HttpAnswer& a) {
    JsonValue v = json(a.body);
    const JsonValue* e = v.find("error");
    const JsonValue* m = e ? e->find("message") : nullptr;
    return m && m->as_string() ? *m->as_string() : "<" + a.body + ">";
  }
  static std::string type(const test::HttpAnswer& a) {
    JsonValue v = json(a.body);
    const JsonValue* e = v.find("error");
    const JsonValue* t = e ? e->find("type") : nullptr;
    return t && t->as_string() ? *t->as_string() : "";
  }

  static fixture::TempDir* dir_;
  static std::string* model_;
};
fixture::TempDir* ServeE2e::dir_ = nullptr;
std::string* ServeE2e::model_ = nullptr;

TEST_F(ServeE2e, StartUpLinesHealthAndDrainOnSigterm) {
  auto s = with_model();
  const std::string err = s->err();
  const std::size_t listening = err.find("listening on http://127.0.0.1:" + std::to_string(s->port()) + "/ (models folder: " +
                                         dir_->path() + "/.local/share/pelmoro_torvex/models)");
  const std::size_t loading = err.find("loading " + *model_);
  const std::size_t tmpl = err.find("chat template: ");
  const std::size_t loaded = err.find("loaded tiny.v2");
  EXPECT_NE(listening, std::string::npos) << err;
  EXPECT_LT(listening, loading);
  EXPECT_LT(loading, tmpl);
  EXPECT_LT(tmpl, loaded);

  auto health = curl({s->url("/health")});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"slots":1,"status":"ok","waiting":0})");

  // A request still open when the signal comes is answered before the exit.
  Socket open_conn = connect_loopback(static_cast<std::uint16_t>(s->port())).value();
  // Waits until the server counts it (at most 600 looks, a hang guard).
  for (int i = 0; i < 600 && curl({s->url("/health")}).body.find("\"waiting\":1") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->signal(SIGTERM);
  const std::string req =
      "POST /tokenize HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
      "{\"content\":\"a\"}";
  ASSERT_TRUE(send_all(open_conn, req).has_value());
  std::string answer;
  std::uint8_t buf[4096];
  while (true) {
    auto n = recv_some(open_conn, buf);
    if (!n || *n == 0) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  EXPECT_EQ(s->wait(), 0) << s->err();
  EXPECT_NE(s->err().find("stopped"), std::string::npos);
}

// On the stop signal the chat requests that wait behind a running one are
// answered 503 at once; the running one is answered before the exit.
TEST_F(ServeE2e, StopRefusesWaitingRequestsAndFinishesTheRunningOne) {
  // One prompt token per chunk: the first request's prefill takes seconds.
  auto s = start({"--model", *model_, "--ctx", "16384"}, {"TORVEX_CPU_PREFILL_CHUNK=1"});
  ASSERT_TRUE(s->wait_for_err("loaded tiny.v2\n")) << s->err();
  std::string words;
  for (int i = 0; i < 1300; ++i) words += "lorem ipsum ";
  test::HttpAnswer running;
  std::thread first([&] {
    running = post_json(s->url("/v1/chat/completions"),
                        fmt::format(R"({{"messages":[{{"role":"user","content":"{}"}}],"max_tokens":2}})", words));
  });
  ASSERT_TRUE(s->wait_for_err("request: POST /v1/chat/completions")) << s->err();
  std::vector<test::HttpAnswer> waiting(4);
  std::vector<std::thread> clients;
  for (auto& w : waiting)
    clients.emplace_back([&] {
      w = post_json(s->url("/v1/chat/completions"), R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":2})");
    });
  // Waits until the server holds all five (at most 600 looks, a hang guard).
  for (int i = 0; i < 600 && curl({s->url("/health")}).body.find("\"waiting\":5") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->signal(SIGTERM);
  for (auto& c : clients) c.join();
  for (const test::HttpAnswer& w : waiting) {
    EXPECT_EQ(w.status, 503) << w.body;
    EXPECT_NE(w.head.find("Retry-After: 5"), std::string::npos) << w.head;
    EXPECT_EQ(message(w), "server is stopping, retry later");
  }
  first.join();
  EXPECT_EQ(running.status, 200) << running.body << s->err();
  EXPECT_EQ(s->wait(), 0) << s->err();
  const std::string err = s->err();
  std::size_t refused = 0;
  for (std::size_t at = 0; (at = err.find("the server is stopping, answered 503", at)) != std::string::npos; ++at)
    ++refused;
  EXPECT_EQ(refused, 4u) << err;
}

// Sixteen clients at once on the main engine, each with a request that is
// answered, one that its client leaves at once (a long prompt, so some are
// cut in the prefill) and one refused: usage.json books, per key, exactly
// the requests that reached the engine, with the tokens of the usage log. A
// key name with control characters is logged escaped.
TEST_F(ServeE2e, MixedLoadIsBookedAlikeInUsageFileAndLog) {
  fixture::TempDir home;
  const std::string keys = home.file("keys.txt");
  const std::string odd = "e\x1b[31mv\x07" "e";
  std::ofstream(keys) << "alice alice-key-0123456789\n" << odd << " eve-key-0123456789ab\n";
  const std::string usage_log = home.file("usage.log");
  Server s(torvex::test::built(TORVEX_EXE), home.path(),
           {"serve", "--addr", "127.0.0.1:0", "--model", *model_, "--api-keys", keys, "--usage-log", usage_log},
           test::exe_env(home.path(), {"PATH=/nonexistent", "TORVEX_WARMUP=0"}));
  ASSERT_TRUE(s.wait_for_err("loaded tiny.v2\n")) << s.err();
  std::string words;
  for (int i = 0; i < 300; ++i) words += "lorem ipsum ";
  test::MixedLoad load;
  load.good_body = R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":4})";
  load.cut_body = fmt::format(R"({{"messages":[{{"role":"user","content":"{}"}}],"max_tokens":8}})", words);
  const auto reached = test::run_mixed_load(
      s, {{"alice", "alice-key-0123456789"}, {odd, "eve-key-0123456789ab"}}, load);
  const test::Books books = test::read_books(home.path(), usage_log, 32);
  test::expect_books_agree(books, reached);
  const std::string err = s.err();
  EXPECT_NE(err.find("request: POST /v1/chat/completions key=e\\u{1b}[31mv\\u{7}e model="), std::string::npos) << err;
  EXPECT_NE(err.find("done: key=e\\u{1b}[31mv\\u{7}e model="), std::string::npos) << err;
  EXPECT_EQ(err.find("\x1b[31m"), std::string::npos) << err;
}

TEST_F(ServeE2e, HealthWithoutModelAndStatsMembers) {
  auto s = start({});
  auto health = curl({s->url("/health")});
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, R"({"status":"no model"})");

  auto stats = curl({s->url("/api/stats")});
  ASSERT_EQ(stats.status, 200);
  JsonValue v = json(stats.body);
  std::vector<std::string> names;
  for (const auto& [k, _] : *v.as_object()) names.push_back(k);
  const std::vector<std::string> want = {"backend",       "busy",     "cached_tokens", "completion_tokens", "ctx",
                                         "device",        "drafts",   "experts",       "live_tokens",       "loading",
                                         "model",         "prompt_tokens", "ram_cap",  "recent",            "requests",
                                         "slots",         "system",   "unloaded",      "uptime_s",          "vram"};
  EXPECT_EQ(names, want);
  EXPECT_TRUE(v.find("system")->find("threads") != nullptr);
  EXPECT_TRUE(v.find("model")->is_null());
  // The members come out in byte order in the text itself.
  EXPECT_TRUE(stats.body.starts_with(R"({"backend":"","busy":0,"cached_tokens":0,)")) << stats.body;

  // No model: the token routes answer 503.
  auto tok = post_json(s->url("/tokenize"), R"({"content":"a"})");
  EXPECT_EQ(tok.status, 503);
  EXPECT_EQ(message(tok), "no model loaded");
  EXPECT_EQ(type(tok), "server_error");
}

// A pipe given as the model (no writer) is refused at once, without
// waiting on it: a model given at start that does not load ends the command.
TEST_F(ServeE2e, APipeAsTheModelIsRefusedAtOnce) {
  const std::string pipe = dir_->path() + "/slow.gguf";
  ::unlink(pipe.c_str());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto s = start({"--model", pipe});
  EXPECT_EQ(s->wait(), 1) << s->err();
  EXPECT_NE(s->err().find("loading " + pipe + ": "), std::string::npos) << s->err();
  EXPECT_NE(s->err().find("not a regular file"), std::string::npos) << s->err();
  ::unlink(pipe.c_str());
}

// A FIFO given as a file of keys or state is refused at once, naming it,
// and never waited on (no writer ever comes): as the key file at start, as
// the usage totals of `stats`, as the MCP configuration on GET /api/mcp.
TEST_F(ServeE2e, PipesAsKeyAndStateFilesAreRefusedAtOnce) {
  const std::string folder = dir_->path() + "/pipes";
  std::filesystem::create_directories(folder + "/pelmoro_torvex");
  const std::string keys = folder + "/keys.fifo", usage = folder + "/pelmoro_torvex/usage.json",
                    mcp = folder + "/mcp.fifo";
  for (const std::string& p : {keys, usage, mcp}) {
    ::unlink(p.c_str());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  }
  {
    test::Child child(torvex::test::built(TORVEX_EXE), dir_->path(), {"serve", "--addr", "127.0.0.1:0", "--api-keys", keys}, env(), "pipe");
    ASSERT_TRUE(child.wait_for_err("not a regular file", std::chrono::seconds(20))) << child.err();
    EXPECT_EQ(child.wait(), 1);
    EXPECT_NE(child.err().find(keys), std::string::npos) << child.err();
  }
  {
    test::Child child(torvex::test::built(TORVEX_EXE), dir_->path(), {"stats"}, env({"XDG_DATA_HOME=" + folder}), "pipe");
    ASSERT_TRUE(child.wait_for_err("not a regular file", std::chrono::seconds(20))) << child.err();
    EXPECT_EQ(child.wait(), 1);
    EXPECT_NE(child.err().find(usage), std::string::npos) << child.err();
  }
  auto s = start({"--mcp", mcp}, {"TORVEX_API_KEY=admin-secret"});
  auto status = curl({"-H", "Authorization: Bearer admin-secret", s->url("/api/mcp")});
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_NE(status.body.find(mcp + ": not a regular file"), std::string::npos) << status.body;
}

TEST_F(ServeE2e, AnIdleModelIsUnloadedAndTheNextChatRequestLoadsItAgain) {
  auto s = with_model({"--auto-unload", "1"});
  ASSERT_TRUE(s->wait_for_err("unloaded " + *model_ + " after 1 s without a chat request\n")) << s->err();

  auto health = curl({s->url("/health")});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","unloaded":true,"waiting":0})");
  JsonValue stats = json(curl({s->url("/api/stats")}).body);
  EXPECT_EQ(stats.find("unloaded")->as_bool(), true);
  EXPECT_EQ(stats.find("loading")->as_bool(), false);
  EXPECT_EQ(*stats.find("model")->as_string(), "tiny.v2");
  // Token routes need the model itself, and do not load it.
  EXPECT_EQ(post_json(s->url("/tokenize"), R"({"content":"a"})").status, 503);
  EXPECT_EQ(s->err().find("loaded tiny.v2\n"), s->err().rfind("loaded tiny.v2\n"));

  // A chat request brings it back with the same options, then is routed.
  auto chat = post_json(s->url("/v1/chat/completions"), R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":1})");
  EXPECT_NE(chat.status, 503) << chat.body;
  const std::string err = s->err();
  const std::size_t unloaded = err.find("unloaded " + *model_);
  const std::size_t again = err.find("loading " + *model_, unloaded);
  ASSERT_NE(again, std::string::npos) << err;
  EXPECT_NE(err.find("loaded tiny.v2\n", again), std::string::npos) << err;
}

TEST_F(ServeE2e, MetricsReadByPrometheusParser) {
  auto s = with_model();
  const std::string script = dir_->path() + "/metrics.py";
  std::ofstream(script) << "import sys, urllib.request\n"
                           "from prometheus_client.parser import text_string_to_metric_families\n"
                           "text = urllib.request.urlopen(sys.argv[1]).read().decode()\n"
                           "for f in text_string_to_metric_families(text):\n"
                           "    for s in f.samples:\n"
                           "        print(f.type, s.name, int(s.value))\n";
  const auto [status, out] = test::run_command("/usr/bin/python3 " + script + " " + s->url("/metrics"));
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("gauge torvex_up 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("gauge torvex_slots 1\n"), std::string::npos);
  EXPECT_NE(out.find("gauge torvex_waiting 0\n"), std::string::npos);
  EXPECT_NE(out.find("counter torvex_requests_total 0\n"), std::string::npos);
  EXPECT_NE(out.find("gauge torvex_ram_cap_bytes "), std::string::npos);
  EXPECT_EQ(out.find("vram"), std::string::npos);
  EXPECT_EQ(out.find("expert"), std::string::npos);
}

TEST_F(ServeE2e, RouterChecksInOrder) {
  auto s = with_model();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
    std::string type;
  };
  const std::vector<Case> cases = {
      // The body type is checked before the route exists.
      {{"-X", "POST", "-H", "Content-Type: text/plain", "-d", "x", s->url("/nothing")},
       415, "Content-Type must be application/json", "invalid_request_error"},
      {{"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}", s->url("/nothing")},
       404, "no route POST /nothing", "not_found"},
      // A known path with another method: 405 (its Allow header below).
      {{s->url("/tokenize")}, 405, "/tokenize does not take GET; use POST", "invalid_request_error"},
      {{"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}", s->url("/Tokenize")},
       404, "no route POST /Tokenize", "not_found"},
      {{"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}", s->url("/slots")},
       404, "no route POST /slots", "not_found"},
      {{"-X", "DELETE", s->url("/tokenize")}, 405, "/tokenize does not take DELETE; use POST", "invalid_request_error"},
      {{"-X", "DELETE", s->url("/nothing")}, 404, "no route DELETE /nothing", "not_found"},
      {{"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}", s->url("/health")}, 405,
       "/health does not take POST; use GET", "invalid_request_error"},
      {{"-X", "PUT", s->url("/api/download?x=1")}, 405, "/api/download does not take PUT; use GET, POST",
       "invalid_request_error"},
      // Names the hub would refuse are refused before any work.
      {{"-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"repo":"no repo"})", s->url("/api/hf/files")},
       400, R"(repo "no repo": give a repository name as owner/name (letters, digits, "-", "." and "_"))",
       "invalid_request_error"},
      {{"-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"repo":"org/repo","file":"../x"})",
        s->url("/api/download")},
       400, R"(file "../x": give the path of a .gguf file in the repository (no empty, "." or ".." parts))",
       "invalid_request_error"},
      // A GET of a front route the front did not answer stays a 404.
      {{s->url("/health?x=1")}, 404, "no route GET /health?x=1", "not_found"},
      {{"-H", "Host: evil.example", s->url("/api/models")}, 403,
       "bad Host header: name this host with --allowed-hosts, or set --api-key", "forbidden"},
  };
  for (const Case& c : cases) {
    auto a = curl(c.args);
    EXPECT_EQ(a.status, c.status) << c.args.back() << " " << a.body;
    EXPECT_EQ(message(a), c.message);
    EXPECT_EQ(type(a), c.type);
  }
  const std::vector<std::pair<std::string, std::string>> allow = {
      {"/tokenize", "Allow: POST\r\n"}, {"/api/download", "Allow: GET, POST\r\n"}, {"/v1/models", "Allow: GET\r\n"}};
  for (const auto& [path, header] : allow) {
    auto a = curl({"-X", "PATCH", s->url(path)});
    EXPECT_EQ(a.status, 405) << path;
    EXPECT_NE((a.head + "\r\n").find(header), std::string::npos) << a.head;
  }
  // Two Content-Length headers that disagree: which body was meant is unknown.
  auto twice = curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", "Content-Length: 2", "-H",
                     "Content-Length: 15", "--data-binary", R"({"content":"a"})", s->url("/tokenize")});
  EXPECT_EQ(twice.status, 400) << twice.body;
  EXPECT_EQ(message(twice), "two different Content-Length values");
  // A local Host name with a trailing dot and port passes; a query is routed.
  auto local = post_json(s->url("/tokenize?x=1"), R"({"content":"a"})", {"-H", "Host: LOCALHOST.:8080"});
  EXPECT_EQ(local.status, 200) << local.body;
}

TEST_F(ServeE2e, KeysDecideWhatACallerMayUse) {
  const std::string keys = dir_->path() + "/keys.txt";
  std::ofstream(keys) << "alice alice-key-0123456789\n";
  auto s = start({"--model", *model_, "--api-key", "admin-key-0123456789", "--api-keys", keys});
  ASSERT_TRUE(s->wait_for_err("loaded tiny.v2\n")) << s->err();
  const std::vector<std::string> customer = {"-H", "Authorization: Bearer alice-key-0123456789"};

  auto load = post_json(s->url("/api/load"), "{}", customer);
  EXPECT_EQ(load.status, 403);
  EXPECT_EQ(type(load), "permission_error");
  EXPECT_EQ(message(load),
            "this key may use only /v1/chat/completions, /v1/messages (and count_tokens), /v1/models, /tokenize and "
            "/detokenize");
  // The same key passes the permission step with a GET of /tokenize and gets the 405.
  auto get = curl({"-H", customer[1], s->url("/tokenize")});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(message(get), "/tokenize does not take GET; use POST");
  // With keys the Host is not compared.
  auto tok = post_json(s->url("/tokenize"), R"({"content":"a"})",
                       {"-H", "Host: evil.example", "-H", "x-api-key: alice-key-0123456789"});
  EXPECT_EQ(tok.status, 200) << tok.body;
  auto none = post_json(s->url("/tokenize"), R"({"content":"a"})");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(type(none), "invalid_api_key");
  // /metrics with a customer key goes to the router, which refuses it.
  auto metrics = curl({"-H", customer[1], s->url("/metrics")});
  EXPECT_EQ(metrics.status, 403);
  auto admin_metrics = curl({"-H", "Authorization: Bearer admin-key-0123456789", s->url("/metrics")});
  EXPECT_EQ(admin_metrics.status, 200);
  // /props tells a customer the model's name, the admin also its path.
  JsonValue props = json(curl({"-H", customer[1], s->url("/props")}).body);
  EXPECT_EQ(*props.find("model_alias")->as_string(), "tiny.v2");
  EXPECT_TRUE(props.find("model_path")->is_null());
  JsonValue admin_props = json(curl({"-H", "Authorization: Bearer admin-key-0123456789", s->url("/props")}).body);
  EXPECT_EQ(*admin_props.find("model_path")->as_string(), *model_);
  // How many connections wait is told to the admin only.
  EXPECT_EQ(curl({s->url("/health")}).body, R"({"slots":1,"status":"ok"})");
  EXPECT_EQ(curl({"-H", customer[1], s->url("/health")}).body, R"({"slots":1,"status":"ok"})");
  EXPECT_EQ(curl({"-H", "Authorization: Bearer admin-key-0123456789", s->url("/health")}).body,
            R"({"slots":1,"status":"ok","waiting":0})");
}

TEST_F(ServeE2e, TokenRoutes) {
  auto s = with_model();
  GgufFile file = open_model_gguf(*model_).value();
  ModelTokenizer tok = load_tokenizer(file).value();

  // Ids equal the tokenizer module's on the shared test texts, and they
  // decode back.
  std::ifstream vectors(test::shared_data_dir() / "tokenizer-vectors" / "vectors.jsonl");
  std::string line;
  int checked = 0;
  while (checked < 8 && std::getline(vectors, line)) {
    const JsonValue v = json(line);
    const std::string text = *v.find("text")->as_string();
    JsonValue body = JsonValue::object();
    body.set("content", text);
    auto a = post_json(s->url("/tokenize"), json_compact(body));
    ASSERT_EQ(a.status, 200) << a.body;
    const JsonValue answer = json(a.body);
    std::vector<std::uint32_t> ids;
    for (const JsonValue& id : *answer.find("tokens")->as_array()) ids.push_back(static_cast<std::uint32_t>(*id.as_u64()));
    EXPECT_EQ(ids, tok.encode(text).value()) << text;
    JsonValue back = JsonValue::object();
    back.set("tokens", *answer.find("tokens"));
    auto d = post_json(s->url("/detokenize"), json_compact(back));
    EXPECT_EQ(json(d.body).find("content")->as_string() ? *json(d.body).find("content")->as_string() : "", text);
    ++checked;
  }
  EXPECT_EQ(checked, 8);

  // A character of several bytes split over byte tokens: pieces as byte arrays.
  auto pieces = post_json(s->url("/tokenize"), R"({"content":"a€","with_pieces":true})");
  ASSERT_EQ(pieces.status, 200);
  const JsonValue pieces_answer = json(pieces.body);
  const JsonValue& list = *pieces_answer.find("tokens");
  bool saw_bytes = false;
  for (const JsonValue& t : *list.as_array()) {
    const JsonValue& piece = *t.find("piece");
    if (piece.is_array()) {
      saw_bytes = true;
      for (const JsonValue& b : *piece.as_array()) EXPECT_GE(*b.as_u64(), 0x80u);
    }
  }
  EXPECT_TRUE(saw_bytes) << pieces.body;
  EXPECT_TRUE(pieces.body.starts_with(R"({"tokens":[{"id":)")) << pieces.body;

  // The vocabulary boundary.
  const std::uint64_t n = tok.vocab_size();
  auto last = post_json(s->url("/detokenize"), fmt::format(R"({{"tokens":[{}]}})", n - 1));
  EXPECT_EQ(last.status, 200) << last.body;
  auto past = post_json(s->url("/detokenize"), fmt::format(R"({{"tokens":[{}]}})", n));
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(message(past), fmt::format("tokens: {} is not a token id", n));

  struct Case {
    std::string route, body;
    int status;
    std::string answer_or_message;
  };
  const std::vector<Case> cases = {
      {"/tokenize", R"({"content":5})", 400, "content: a string is required"},
      {"/tokenize", R"([1])", 400, "content: a string is required"},
      {"/tokenize", R"({"content":"a","add_special":"true"})", 400, "add_special: not a boolean"},
      {"/tokenize", R"({"content":5,"with_pieces":1})", 400, "content: a string is required"},
      {"/tokenize", R"({"content":"a","with_pieces":1})", 400, "with_pieces: not a boolean"},
      {"/tokenize", R"({"content":"a","add_special":null})", 200,
       fmt::format(R"({{"tokens":[{}]}})", tok.encode("a").value().at(0))},
      {"/detokenize", R"({"tokens":[-1]})", 400, "tokens: -1 is not a token id"},
      {"/detokenize", R"({"tokens":[1.5]})", 400, "tokens: 1.5 is not a token id"},
      {"/detokenize", R"({"tokens":["a"]})", 400, R"(tokens: "a" is not a token id)"},
      {"/detokenize", R"({"tokens":5})", 400, "tokens: an array of ids is required"},
      {"/detokenize", R"({"tokens":{}})", 400, "tokens: an array of ids is required"},
      {"/detokenize", R"({})", 200, R"({"content":""})"},
      {"/detokenize", R"({"tokens":null})", 200, R"({"content":""})"},
      {"/detokenize", R"([])", 200, R"({"content":""})"},
      {"/detokenize", fmt::format(R"({{"tokens":[{}]}})", fixture::tiny_token_id("<|im_end|>")), 200,
       R"({"content":"<|im_end|>"})"},
  };
  for (const Case& c : cases) {
    auto a = post_json(s->url(c.route), c.body);
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.body << " " << a.body;
    if (c.status == 200) EXPECT_EQ(a.body, c.answer_or_message) << c.body;
    else {
      EXPECT_EQ(message(a), c.answer_or_message) << c.body;
      EXPECT_EQ(type(a), "invalid_request_error");
    }
  }
  // Not JSON at all: the reader's own message.
  auto bad = post_json(s->url("/tokenize"), "{");
  EXPECT_EQ(bad.status, 400);
}

TEST_F(ServeE2e, SlotRouteOrder) {
  {
    auto s = with_model();
    auto a = post_json(s->url("/slots/x?action=erase"), "{}");
    EXPECT_EQ(a.status, 501);
    EXPECT_EQ(message(a), "slot save and restore need --slot-save-path");
    EXPECT_EQ(type(a), "not_supported_error");
  }
  const std::string slots = dir_->path() + "/slots";
  {
    auto s = start({"--slot-save-path", slots});
    auto a = post_json(s->url("/slots/x?action=erase"), "{}");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(message(a), "no model loaded");
  }
  auto s = with_model({"--slot-save-path", slots});
  struct Case {
    std::string target, body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/slots/x?action=save", "{}", 400, "bad slot id in /slots/x"},
      {"/slots/-1", "{}", 400, "bad slot id in /slots/-1"},
      {"/slots/18446744073709551616", "{}", 400, "bad slot id in /slots/18446744073709551616"},
      {"/slots/0", "{}", 400, "action must be save, restore or erase, not "},
      {"/slots/+0?x=1&action=SAVE", "{}", 400, "action must be save, restore or erase, not SAVE"},
      {"/slots/0?action=save", R"({"filename":"../a"})", 400, "bad filename ../a: a plain file name, no folders"},
      {"/slots/0?action=restore", R"({"filename":"a/b"})", 400, "bad filename a/b: a plain file name, no folders"},
      {"/slots/0?action=save", "{}", 400, "bad filename : a plain file name, no folders"},
      {"/slots/0?x=1&action=save", R"({"filename":"ok.bin"})", 501,
       "slot save and restore are not available for this model"},
      {"/slots/18446744073709551615?action=erase", "{}", 501, "slot save and restore are not available for this model"},
  };
  for (const Case& c : cases) {
    auto a = post_json(s->url(c.target), c.body);
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body;
    EXPECT_EQ(message(a), c.message) << c.target;
  }
}

TEST_F(ServeE2e, OpenWithTheAddressTakenExitsZero) {
  auto first = start({}, {}, "first");
  const std::string addr = "127.0.0.1:" + std::to_string(first->port());
  test::Child second(torvex::test::built(TORVEX_EXE), dir_->path(), {"serve", "--addr", addr, "--open"}, env(), "second");
  EXPECT_EQ(second.wait(), 0) << second.err();
  EXPECT_NE(second.err().find("could not open a browser"), std::string::npos) << second.err();
  // Without --open the taken address is the command's error.
  test::Child third(torvex::test::built(TORVEX_EXE), dir_->path(), {"serve", "--addr", addr}, env(), "third");
  EXPECT_EQ(third.wait(), 1);
  EXPECT_NE(third.err().find("error: "), std::string::npos) << third.err();
}

TEST_F(ServeE2e, StartUpRefusalsAndWarnings) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--auto-unload", "0"}, "--auto-unload must be at least 1 second"},
      {{"--parallel", "256"}, "--parallel 256: 1 to 255 slots"},
      {{"--parallel", "0"}, "--parallel 0: 1 to 255 slots"},
      {{"--api-key", ""}, "empty API key"},
      {{"--max-per-key", "0"}, "--max-per-key must be at least 1"},
      {{"--usage-log", "/nonexistent/dir/log"}, "opening /nonexistent/dir/log"},
      {{"--api-keys", dir_->path() + "/lookup-keys.txt", "--lookup-cache-dynamic", dir_->path() + "/lookup.bin"},
       "--lookup-cache-dynamic keeps one lookup cache for every conversation, so it is not taken with --api-keys, "
       "whose keys are kept apart"},
  };
  std::ofstream(dir_->path() + "/lookup-keys.txt") << "alice alice-key-0123456789\n";
  for (const Case& c : cases) {
    std::vector<std::string> args = {"serve", "--addr", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    test::Child child(torvex::test::built(TORVEX_EXE), dir_->path(), args, env(), "refusal");
    EXPECT_EQ(child.wait(), 1) << c.error;
    EXPECT_NE(child.err().find("error: " + c.error), std::string::npos) << child.err();
  }
  auto s = start({"--cors-origin", "*"});
  EXPECT_NE(s->err().find("warning: --cors-origin * without API keys"), std::string::npos) << s->err();
  test::Child open(torvex::test::built(TORVEX_EXE), dir_->path(), {"serve", "--addr", "0.0.0.0:0"}, env(), "open");
  EXPECT_TRUE(open.wait_for_err("listening on")) << open.err();
  EXPECT_NE(open.err().find("warning: no API key on 0.0.0.0:"), std::string::npos) << open.err();
  open.signal(SIGTERM);
  EXPECT_EQ(open.wait(), 0);
}

// True while `pid` is a live process (a zombie counts as gone).
bool process_alive(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

TEST_F(ServeE2e, StdioMcpServersGetNoSecretsAndEndWithTheServer) {
  // A server that ignores SIGTERM and its helper; the configuration hands
  // over one TORVEX_ variable by name.
  const std::string report = dir_->path() + "/mcp_report.json";
  const std::string config = dir_->path() + "/mcp_stubborn.json";
  std::ofstream(config) << R"({"mcpServers": {"s": {"command": "/usr/bin/python3", "args": [")" << torvex::test::built(TORVEX_SOURCE_DIR)
                        << R"(/tests/mcp/scripted_stdio_server.py", "stubborn"], "env": {"MCP_REPORT": ")" << report
                        << R"(", "TORVEX_GIVEN": "by name"}}}})";
  auto s = start({"--mcp", config},
                 {"TORVEX_API_KEY=admin-secret", "HF_TOKEN=hub-secret", "TORVEX_MCP_TIMEOUT=30", "MCP_KEPT=plain"});
  auto status = curl({"-H", "Authorization: Bearer admin-secret", s->url("/api/mcp")});
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_NE(status.body.find("\"error\":null"), std::string::npos) << status.body;

  JsonValue r = json(test::file_text(report));
  const JsonValue* env = r.find("env");
  ASSERT_TRUE(env && env->is_object()) << test::file_text(report);
  EXPECT_EQ(env->find("TORVEX_API_KEY"), nullptr);
  EXPECT_EQ(env->find("HF_TOKEN"), nullptr);
  EXPECT_EQ(env->find("TORVEX_MCP_TIMEOUT"), nullptr);
  ASSERT_NE(env->find("TORVEX_GIVEN"), nullptr);
  EXPECT_EQ(*env->find("TORVEX_GIVEN")->as_string(), "by name");
  ASSERT_NE(env->find("MCP_KEPT"), nullptr);
  std::vector<long> pids;
  for (const JsonValue& p : *r.find("pids")->as_array()) pids.push_back(static_cast<long>(p.as_number()->u));
  ASSERT_EQ(pids.size(), 2u);
  for (long pid : pids) EXPECT_TRUE(process_alive(pid)) << pid;

  s->signal(SIGTERM);
  EXPECT_EQ(s->wait(), 0) << s->err();
  // A killed process is gone a moment after its signal (a hang guard of
  // 10 s, not a time limit).
  for (long pid : pids) {
    for (int i = 0; i < 200 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(process_alive(pid)) << pid << s->err();
  }
}

// Without a home (HOME unset or empty) no folder is taken from the current
// directory: an mcp.json planted where the folders would then lie is never
// run by a plain GET /api/mcp, and the configuration looked for is the
// password database's home's.
TEST_F(ServeE2e, WithoutHomeNothingIsTakenFromTheCurrentFolder) {
  int round = 0;
  for (const bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "HOME empty" : "HOME unset");
    const std::string cwd = dir_->path() + fmt::format("/homeless{}", round++);
    const std::string planted = cwd + "/.local/share/pelmoro_torvex";
    std::filesystem::create_directories(planted);
    const std::string marker = cwd + "/ran";
    std::ofstream(planted + "/mcp.json") << R"({"mcpServers": {"s": {"command": "/usr/bin/touch", "args": [")" << marker
                                         << R"("]}}})";
    std::vector<std::string> environment;
    for (const std::string& e : env({"TORVEX_API_KEY=admin-secret"}))
      if (!e.starts_with("HOME=")) environment.push_back(e);
    if (empty) environment.push_back("HOME=");
    test::Server s("/bin/sh", dir_->path(),
                   {"-c", "cd \"$1\" && exec \"$0\" serve --addr 127.0.0.1:0", torvex::test::built(TORVEX_EXE), cwd}, environment,
                   "homeless");
    ASSERT_NE(s.port(), 0) << s.err();
    auto status = curl({"-H", "Authorization: Bearer admin-secret", s.url("/api/mcp")});
    ASSERT_EQ(status.status, 200) << status.body;
    const JsonValue answer = json(status.body);
    const std::string path = *answer.find("path")->as_string();
    EXPECT_TRUE(path.starts_with('/')) << path;
    EXPECT_FALSE(path.starts_with(cwd)) << path;
    EXPECT_FALSE(std::filesystem::exists(marker)) << s.err();
    EXPECT_EQ(s.err().find("(models folder: .local"), std::string::npos) << s.err();
  }
}

// Sixteen connections of one address that never finish their head do not
// keep a health check or the admin of that address out: the newer request
// takes the place of the oldest slow one, which is answered 503.
TEST_F(ServeE2e, SlowHeadsDoNotKeepHealthOrTheAdminOut) {
  auto s = start({}, {"TORVEX_API_KEY=admin-secret"});
  std::vector<Socket> slow;
  for (int i = 0; i < 16; ++i) {
    slow.push_back(connect_loopback(static_cast<std::uint16_t>(s->port())).value());
    ASSERT_TRUE(send_all(slow.back(), "GET /health HTTP/1.1\r\n"));
  }
  // The health route answers (without a model: 503 "no model"), not the
  // front's "server busy".
  EXPECT_EQ(curl({s->url("/health")}).body, R"({"status":"no model"})") << s->err();
  EXPECT_EQ(curl({"-H", "Authorization: Bearer admin-secret", s->url("/api/stats")}).status, 200) << s->err();
  EXPECT_TRUE(s->wait_for_err("gave its place to a newer connection of its address, answered 503")) << s->err();
}

// The children end also when the server cannot stop them the orderly way:
// on a second stop signal (which ends the server at once) and on a crash.
TEST_F(ServeE2e, StdioMcpServersEndWhenTheServerEndsAbruptly) {
  struct Case {
    const char* name;
    std::vector<int> signals;
    int status;
  };
  const Case cases[] = {
      {"second SIGTERM", {SIGTERM, SIGTERM}, -1},
      {"crash", {SIGSEGV}, -1},
      {"abort", {SIGABRT}, -1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = dir_->path() + fmt::format("/mcp_abrupt{}.json", round);
    const std::string config = dir_->path() + fmt::format("/mcp_abrupt{}_config.json", round);
    ++round;
    std::ofstream(config) << R"({"mcpServers": {"s": {"command": "/usr/bin/python3", "args": [")" << torvex::test::built(TORVEX_SOURCE_DIR)
                          << R"(/tests/mcp/scripted_stdio_server.py", "stubborn"], "env": {"MCP_REPORT": ")" << report
                          << R"("}}}})";
    auto s = start({"--mcp", config}, {"TORVEX_API_KEY=admin-secret", "TORVEX_MCP_TIMEOUT=30"});
    auto status = curl({"-H", "Authorization: Bearer admin-secret", s->url("/api/mcp")});
    ASSERT_EQ(status.status, 200) << status.body;
    JsonValue r = json(test::file_text(report));
    std::vector<long> pids;
    for (const JsonValue& p : *r.find("pids")->as_array()) pids.push_back(static_cast<long>(p.as_number()->u));
    ASSERT_EQ(pids.size(), 2u);
    for (long pid : pids) ASSERT_TRUE(process_alive(pid)) << pid;
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      // Each signal is seen before the next is sent (two pending ones would
      // merge into one): a stopping server refuses new connections.
      if (i > 0)
        for (int k = 0; k < 500 && curl({s->url("/health")}).status != 503; ++k)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::kill(s->pid(), c.signals[i]);
    }
    EXPECT_EQ(s->wait(), c.status) << s->err();
    // A hang guard of 10 s, not a time limit.
    for (long pid : pids) {
      for (int i = 0; i < 200 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(process_alive(pid)) << pid << s->err();
      if (process_alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
}

// Standard error a pipe whose reader went away: the log lines that follow
// are dropped and the server keeps answering.
TEST_F(ServeE2e, KeepsAnsweringWhenTheLogReaderGoes) {
  const std::string fifo = dir_->path() + "/stderr.fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ChildCommand command{torvex::test::built(TORVEX_EXE), {"serve", "--addr", "127.0.0.1:0"}, {}, false};
  for (const std::string& e : env()) {
    const std::size_t eq = e.find('=');
    command.env_add.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  auto child = spawn_child(command, {ChildStream::null(), ChildStream::null(), ChildStream::file(fifo)});
  ASSERT_TRUE(child.has_value()) << child.error().full();
  std::string seen;
  int port = 0;
  for (int i = 0; i < 3000 && port == 0; ++i) {  // a hang guard of 30 s
    char buf[4096];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    port = test::listening_port(seen);
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(reader);  // the log's reader goes away
  ASSERT_NE(port, 0) << seen;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (int round = 0; round < 3; ++round) {
    // A malformed request is logged before its answer.
    auto connected = connect_loopback(static_cast<std::uint16_t>(port));
    ASSERT_TRUE(connected.has_value()) << "the server is gone";
    Socket s = std::move(*connected);
    ASSERT_TRUE(send_all(s, "GET\r\n\r\n").has_value());
    std::string answer;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = recv_some(s, buf);
      if (!n || *n == 0) break;
      answer.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << answer;
    EXPECT_EQ(curl({base + "/health"}).status, 503);
  }
  auto running = child->poll();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value()) << running->value().text();
  auto ended = child->terminate(std::chrono::seconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->success()) << ended->text();
}

// Resident memory of a process in KiB (0 when unreadable).
std::uint64_t resident_kib(pid_t pid) {
  const std::string status = test::file_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// Forty clients without a key send the head of an 8 MiB post and all of
// its body but the last byte, and hold their connections: they are answered
// before their bodies are read, so the server's memory stays where it was,
// and with --max-waiting 5 /health and the admin key are still answered.
TEST_F(ServeE2e, KeylessLargePostsHoldNoMemoryAndStarveNobody) {
  const std::string admin = "admin-key-0123456789";
  auto s = start({"--model", *model_, "--api-key", admin, "--max-waiting", "5"});
  ASSERT_TRUE(s->wait_for_err("loaded tiny.v2\n")) << s->err();
  const std::vector<std::string> key = {"-H", "Authorization: Bearer " + admin};
  ASSERT_EQ(post_json(s->url("/tokenize"), R"({"content":"warm"})", key).status, 200);
  const std::uint64_t idle = resident_kib(s->pid());
  ASSERT_GT(idle, 0u);

  constexpr int kClients = 40;
  constexpr std::size_t kBody = 8'388'608;
  const std::string head = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      kBody);
  const std::string body(kBody - 1, 'x');
  std::vector<Socket> held(kClients);
  std::vector<std::string> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      auto c = connect_loopback(static_cast<std::uint16_t>(s->port()));
      if (!c) return;
      (void)set_send_timeout(*c, std::chrono::seconds(20));
      (void)set_recv_timeout(*c, std::chrono::seconds(20));
      if (send_all(*c, head)) (void)send_all(*c, body);  // fails once the server has closed
      std::uint8_t buf[4096];
      for (;;) {
        auto n = recv_some(*c, buf);
        if (!n || *n == 0) break;
        answers[i].append(reinterpret_cast<const char*>(buf), *n);
      }
      held[i] = std::move(*c);  // held open until the end of the test
    });
  }
  for (auto& t : clients) t.join();
  for (const std::string& a : answers)
    EXPECT_TRUE(a.starts_with("HTTP/1.1 401 Unauthorized") || a.starts_with("HTTP/1.1 503 Service Unavailable"))
        << a.substr(0, 200);

  const std::uint64_t loaded = resident_kib(s->pid());
  EXPECT_LE(loaded, idle + 20 * 1024) << "idle " << idle << " KiB, with the clients " << loaded << " KiB";
  EXPECT_EQ(curl({s->url("/health")}).status, 200);
  EXPECT_EQ(curl({key[0], key[1], s->url("/v1/models")}).status, 200);
  EXPECT_EQ(post_json(s->url("/tokenize"), R"({"content":"a"})", key).status, 200);
}

// curl's post with "Expect: 100-continue" gets its 100 once the key passed,
// then the answer; without the key only the refusal.
TEST_F(ServeE2e, ExpectContinueIsAnswered) {
  const std::string admin = "admin-key-0123456789";
  auto s = start({"--model", *model_, "--api-key", admin});
  ASSERT_TRUE(s->wait_for_err("loaded tiny.v2\n")) << s->err();
  const std::string file = dir_->path() + "/large-body.json";
  std::ofstream(file) << R"({"content":")" << std::string(200'000, 'a') << R"("})";
  const auto run = [&](const std::string& auth) {
    return test::run_command(fmt::format(
        "curl -sS -v --max-time 60 -o /dev/null -H 'Expect: 100-continue' -H 'Content-Type: application/json' {} "
        "--data-binary @'{}' '{}' 2>&1",
        auth, file, s->url("/tokenize")));
  };
  const test::CommandOutput with_key = run("-H 'Authorization: Bearer " + admin + "'");
  EXPECT_NE(with_key.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << with_key.out;
  EXPECT_NE(with_key.out.find("< HTTP/1.1 200 OK"), std::string::npos) << with_key.out;
  const test::CommandOutput without = run("");
  EXPECT_EQ(without.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << without.out;
  EXPECT_NE(without.out.find("< HTTP/1.1 401 Unauthorized"), std::string::npos) << without.out;
  // An HTTP/1.0 client is never sent an interim answer.
  const test::CommandOutput old = run("--http1.0 -H 'Authorization: Bearer " + admin + "'");
  EXPECT_EQ(old.out.find("< HTTP/1.1 100 Continue"), std::string::npos) << old.out;
  EXPECT_NE(old.out.find("< HTTP/1.1 200 OK"), std::string::npos) << old.out;
}

// What the server records of a request (the usage totals, their lock, the
// --usage-log lines) is the user's own, and so are the folders it makes for
// them, whatever the umask lets through.
TEST_F(ServeE2e, UsageRecordsAndTheirFoldersAreTheUsersOwn) {
  namespace fs = std::filesystem;
  const std::string data = dir_->path() + "/private-data/share";
  const std::string log = dir_->path() + "/usage-private.log";
  fs::remove_all(dir_->path() + "/private-data");
  fs::remove(log);
  const mode_t mask = ::umask(0);
  auto s = start({"--model", *model_, "--usage-log", log}, {"XDG_DATA_HOME=" + data});
  ::umask(mask);
  ASSERT_TRUE(s->wait_for_err("loaded tiny.v2\n")) << s->err();
  auto chat = post_json(s->url("/v1/chat/completions"), R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":1})");
  ASSERT_EQ(chat.status, 200) << chat.body;
  const std::string usage = data + "/pelmoro_torvex/usage.json";
  // Written after the answer went out.
  for (int i = 0; i < 600 && !fs::exists(usage); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(usage)) << s->err();
  const fs::perms file = fs::perms::owner_read | fs::perms::owner_write;
  for (const std::string& f : {usage, usage + ".lock", log})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, file) << f;
  for (const std::string& d : {dir_->path() + "/private-data", data, data + "/pelmoro_torvex"})
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
}

TEST_F(ServeE2e, StatsCommandPrintsTheUsageFile) {
  fixture::TempDir home;
  const std::vector<std::string> e = {"NO_COLOR=1", "HOME=" + home.path(), "PATH=/nonexistent"};
  test::Child empty(torvex::test::built(TORVEX_EXE), home.path(), {"stats"}, e, "stats");
  EXPECT_EQ(empty.wait(), 0);
  const std::string path = home.path() + "/.local/share/pelmoro_torvex/usage.json";
  EXPECT_EQ(empty.out(), "no requests recorded yet in " + path + "\n");

  std::filesystem::create_directories(home.path() + "/.local/share/pelmoro_torvex");
  std::ofstream(path) << R"({"keys":{"open":{"requests":2,"prompt_tokens":12345,"cached_tokens":0,
    "completion_tokens":100,"prefill_ms":1000.0,"decode_ms":2000.0,"first":86400,"last":1700000000}},
    "models":{"tiny":{"requests":2,"prompt_tokens":12345,"cached_tokens":0,"completion_tokens":100,
    "prefill_ms":1000.0,"decode_ms":2000.0,"first":86400,"last":1700000000}}})";
  test::Child full(torvex::test::built(TORVEX_EXE), home.path(), {"stats"}, e, "stats");
  EXPECT_EQ(full.wait(), 0) << full.err();
  const std::string want =
      "model  requests    prompt    cached    output     total  prefill tok/s  decode tok/s  first       last      \n"
      "tiny          2     12.3k         0       100     12.4k        12345.0          50.0  1970-01-02  2023-11-14\n"
      "\n"
      "key   requests    prompt    cached    output     total  prefill tok/s  decode tok/s  first       last      \n"
      "open         2     12.3k         0       100     12.4k        12345.0          50.0  1970-01-02  2023-11-14\n"
      "\n"
      "(" + path + ")\n";
  EXPECT_EQ(full.out(), want);

  std::ofstream(path) << "";
  test::Child broken(torvex::test::built(TORVEX_EXE), home.path(), {"stats"}, e, "stats");
  EXPECT_EQ(broken.wait(), 1);
  EXPECT_NE(broken.err().find("in " + path), std::string::npos) << broken.err();
}

}  // namespace
}  // namespace torvex
