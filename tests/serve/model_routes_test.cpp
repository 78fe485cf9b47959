// The model-management routes and the model switch on a server context of
// their own: routes run through the router over socket pairs, the outside
// services replaced by the test's own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/text.hpp"
#include "serve/front_routes.hpp"
#include "serve/front_fixture.hpp"
#include "serve/model_routes.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_projector.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

struct Routes {
  fixture::TempDir dir;
  std::shared_ptr<ServerContext> ctx = std::make_shared<ServerContext>();
  std::vector<Socket> clients;
  std::vector<std::string> log;
  std::mutex log_mutex;
  Engine options;
  bool handed = false;  // the last route handed its socket over

  Routes() {
    ctx->listen_host = "127.0.0.1";
    ctx->models_dir = dir.path() + "/models";
    fs::create_directories(ctx->models_dir + "/sub");
    for (const char* name : {"alpha.gguf", "beta.gguf", "sub/gamma.v2.gguf"})
      std::ofstream(ctx->models_dir + "/" + name) << "GGUF and more";
    ctx->log = [this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      log.emplace_back(line);
    };
    install_model_routes(*ctx);
  }
  std::string path(std::string_view name) const { return ctx->models_dir + "/" + std::string(name); }
  HttpRequest request(std::string method, std::string target, std::string body, std::string auth = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.path = std::move(target);
    req.host = "localhost";
    req.json_body = true;
    req.body = std::move(body);
    req.authorization = std::move(auth);
    return req;
  }
  // Routes one request; the answer the client end read.
  std::string route(HttpRequest req, std::optional<PendingLoad>* pending_out = nullptr) {
    auto [server, client] = socket_pair().value();
    std::optional<PendingLoad> pending;
    auto r = route_request(server, std::move(req), nullptr, options, *ctx, 1, pending);
    EXPECT_TRUE(r) << r.error().full();
    // A handed-over socket is answered by the serve loop; here it closes.
    handed = pending && pending->socket.valid();
    if (pending) pending->socket.close();
    if (pending_out) *pending_out = std::move(pending);
    server.close();
    std::string text;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = recv_some(client, buf);
      if (!n || *n == 0) break;
      text.append(reinterpret_cast<const char*>(buf), *n);
    }
    return text;
  }
  static std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
};

TEST(ModelRoutes, LoadWithCalibrateAndNoOptionsStoresOnlyTheFlag) {
  Routes r;
  std::optional<PendingLoad> pending;
  const std::string answer =
      r.route(r.request("POST", "/api/load", R"({"model":"beta.gguf","calibrate":true})"), &pending);
  EXPECT_EQ(answer, "");  // answered by the serve loop once loaded
  ASSERT_TRUE(pending);
  EXPECT_TRUE(r.handed);
  EXPECT_EQ(pending->model_path, r.path("beta.gguf"));
  EXPECT_EQ(json_compact(r.ctx->pending_load_options.take()), R"({"calibrate":true})");
}

TEST(ModelRoutes, LoadRefusalsLeaveTheStateAlone) {
  Routes r;
  r.ctx->pending_load_options.put(JsonValue("earlier"));
  // Inside the models folder the refusal says what is wrong ...
  const std::string text = r.path("notes.txt");
  std::ofstream(text) << "hello";
  const std::string tiny = r.path("tiny.bin");
  std::ofstream(tiny) << "GG";
  const std::string fifo = r.path("fifo.gguf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // ... outside it a missing file, a FIFO, a device and a file that is no
  // model get the same answer.
  const std::string outside_text = r.dir.path() + "/notes.txt";
  std::ofstream(outside_text) << "hello";
  const std::string outside_fifo = r.dir.path() + "/fifo.gguf";
  ASSERT_EQ(::mkfifo(outside_fifo.c_str(), 0600), 0);
  const auto same = [](const std::string& p) {
    return p + ": not a GGUF model file that can be read (give the full path of a .gguf file)";
  };
  struct Case {
    std::string body;
    std::string status;
    std::string message;
  };
  const Case cases[] = {
      {R"({"model":"alpha.gguf","options":{"ctx":255}})", "400 Bad Request",
       "ctx must be a whole number from 256 to 1048576"},
      {R"({"model":"alpha.gguf","options":{"kv":"q3"}})", "400 Bad Request", "kv must be f16, q8, q4 or q2"},
      {R"({"path":"rel/x.gguf"})", "400 Bad Request", "rel/x.gguf: give the full path of the file"},
      {R"({"path":")" + text + R"("})", "400 Bad Request", text + ": not a GGUF file"},
      {R"({"path":")" + tiny + R"("})", "400 Bad Request", tiny + ": file shorter than 4 bytes"},
      {R"({"path":")" + fifo + R"("})", "400 Bad Request", fifo + ": not a regular file"},
      {R"({"path":")" + outside_text + R"("})", "400 Bad Request", same(outside_text)},
      {R"({"path":")" + outside_fifo + R"("})", "400 Bad Request", same(outside_fifo)},
      {R"({"path":")" + r.dir.path() + R"(/missing.gguf"})", "400 Bad Request", same(r.dir.path() + "/missing.gguf")},
      {R"({"path":"/dev/null"})", "400 Bad Request", same("/dev/null")},
      {R"({"path":")" + r.ctx->models_dir + R"(/../notes.txt"})", "400 Bad Request",
       same(r.ctx->models_dir + "/../notes.txt")},
      {R"({"model":"nope"})", "404 Not Found", "no model nope in " + r.ctx->models_dir},
      {"not json", "404 Not Found", "no model  in " + r.ctx->models_dir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<PendingLoad> pending;
    const std::string answer = r.route(r.request("POST", "/api/load", c.body), &pending);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer;
    auto body = json_read(Routes::body_of(answer));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body->find("error")->find("message")->as_string(), c.message);
    EXPECT_FALSE(pending);
  }
  EXPECT_EQ(json_compact(r.ctx->pending_load_options.take()), R"("earlier")");
}

TEST(ModelRoutes, LoadByPathListsTheFileByItsWholePath) {
  Routes r;
  const std::string outside = r.dir.path() + "/elsewhere.gguf";
  std::ofstream(outside) << "GGUF1234";
  std::optional<PendingLoad> pending;
  r.route(r.request("POST", "/api/load", R"({"path":")" + outside + R"(","options":{"ctx":512}})"), &pending);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->model_path, outside);
  EXPECT_EQ(json_compact(r.ctx->pending_load_options.take()), R"({"ctx":512})");
  // Given twice, listed once; after the models folder's own models.
  r.route(r.request("POST", "/api/load", R"({"path":")" + outside + R"("})"), &pending);
  const auto entries = list_models(*r.ctx);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].id, "alpha.gguf");
  EXPECT_EQ(entries[2].id, "sub/gamma.v2.gguf");
  EXPECT_EQ(entries[3].id, outside);
  EXPECT_EQ(entries[3].bytes, 8u);
}

TEST(ModelRoutes, ModelListShowsLoadedImageAndOptions) {
  Routes r;
  // A projector beside the models of the folder itself.
  fs::copy_file(fixture::write_tiny_projector(r.dir, fixture::TinyProjectorOptions{}), r.path("mmproj-beta.gguf"));
  r.options.ctx = 8192;
  r.options.vram_margin = {"512", "256"};
  r.options.kv = "q8";
  r.ctx->stats.with([](ServerStats& s) { s.ctx_train = 32768; });
  r.ctx->loading_mark.put(ModelFile{r.path("beta.gguf"), 0});
  const std::string answer = r.route(r.request("GET", "/api/models", ""));
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
  const std::string bytes = std::to_string(fs::file_size(r.path("alpha.gguf")));
  EXPECT_EQ(Routes::body_of(answer),
            R"({"dir":")" + r.ctx->models_dir + R"(","models":[{"bytes":)" + bytes +
                R"(,"id":"alpha.gguf","image":true,"loaded":false},{"bytes":)" + bytes +
                R"(,"id":"beta.gguf","image":true,"loaded":true},{"bytes":)" + bytes +
                R"(,"id":"sub/gamma.v2.gguf","image":false,"loaded":false}],"options":{"cache_ram":4096,)"
                R"("calibrated":null,"chunk":null,"ctx":8192,"ctx_train":32768,"gpu":false,"kv":"q8","mtp":null,)"
                R"("vram_margin":"512,256"}})");
}

TEST(ModelRoutes, DownloadsOneAtATime) {
  Routes r;
  std::mutex gate;
  gate.lock();
  std::atomic<bool> ran{false};
  r.ctx->outside.download_hub_file = [&](const std::string& repo, const std::string& file, const std::string& dir,
                                         SharedDownload& d) -> Result<void> {
    EXPECT_EQ(repo, "org/repo");
    EXPECT_EQ(file, "m.gguf");
    EXPECT_EQ(dir, r.ctx->models_dir);
    {
      std::lock_guard lock(d.mutex);
      d.progress.total = 10;
      d.progress.done = 10;
    }
    std::lock_guard wait(gate);
    ran = true;
    return fail("disk full");
  };
  // Cancel with nothing running is marked; the next start clears it.
  std::string a = r.route(r.request("POST", "/api/download/cancel", "{}"));
  EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK"));
  EXPECT_NE(a.find(R"("cancel":true)"), std::string::npos) << a;
  a = r.route(r.request("POST", "/api/download", R"({"repo":"org/repo","file":"m.gguf"})"));
  EXPECT_TRUE(a.starts_with("HTTP/1.1 202 Accepted")) << a;
  EXPECT_EQ(Routes::body_of(a),
            R"({"cancel":false,"done":0,"error":null,"file":"m.gguf","repo":"org/repo","running":true,"total":0})");
  a = r.route(r.request("POST", "/api/download", R"({"repo":"other/repo","file":"x.gguf"})"));
  EXPECT_TRUE(a.starts_with("HTTP/1.1 409 Conflict")) << a;
  EXPECT_NE(a.find("a download is already running"), std::string::npos);
  gate.unlock();
  for (int i = 0; i < 20000; ++i) {  // a hang guard, not a timing assertion
    {
      std::lock_guard lock(r.ctx->download->mutex);
      if (!r.ctx->download->progress.running) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ran);
  a = r.route(r.request("GET", "/api/download", ""));
  EXPECT_EQ(Routes::body_of(a), R"({"cancel":false,"done":10,"error":"disk full","file":"m.gguf","repo":"org/repo",)"
                                R"("running":false,"total":10})");
  std::lock_guard lock(r.log_mutex);
  EXPECT_NE(std::find(r.log.begin(), r.log.end(), "download org/repo m.gguf: disk full"), r.log.end());
}

TEST(ModelRoutes, HubFileListAndItsFailure) {
  Routes r;
  std::string a = r.route(r.request("POST", "/api/hf/files", R"({"repo":"org/repo"})"));
  EXPECT_TRUE(a.starts_with("HTTP/1.1 502 Bad Gateway")) << a;
  EXPECT_NE(a.find(R"("type":"server_error")"), std::string::npos);
  r.ctx->outside.hub_file_list = [](const std::string& repo) -> Result<std::vector<ListedModel>> {
    if (repo != "org/repo") return fail("no repo {}", repo);
    return std::vector<ListedModel>{{"b.gguf", 2}, {"a.gguf", 1}};
  };
  a = r.route(r.request("POST", "/api/hf/files", R"({"repo":"org/repo"})"));
  EXPECT_EQ(Routes::body_of(a), R"({"files":[{"bytes":2,"file":"b.gguf"},{"bytes":1,"file":"a.gguf"}]})");
}

// Bad names are the client's fault, answered 400 before the hub is asked or
// a download starts.
TEST(ModelRoutes, BadRepositoryAndFileNamesAreRefusedFirst) {
  Routes r;
  int asked = 0;
  r.ctx->outside.hub_file_list = [&](const std::string&) -> Result<std::vector<ListedModel>> {
    ++asked;
    return std::vector<ListedModel>{};
  };
  r.ctx->outside.download_hub_file = [&](const std::string&, const std::string&, const std::string&,
                                         SharedDownload&) -> Result<void> {
    ++asked;
    return {};
  };
  for (const std::string repo : {R"(7)", R"("")", R"("org")", R"("org/repo/x")", R"("../x")", R"("org/..")",
                                 R"("org/re po")"}) {
    SCOPED_TRACE(repo);
    const std::string a = r.route(r.request("POST", "/api/hf/files", R"({"repo":)" + repo + "}"));
    EXPECT_TRUE(a.starts_with("HTTP/1.1 400 Bad Request")) << a;
    EXPECT_NE(a.find("give a repository name as owner/name"), std::string::npos) << a;
  }
  struct Case {
    std::string repo, file;
  };
  for (const Case& c : std::vector<Case>{{"org/repo", "../x"},
                                         {"org/repo", "../x.gguf"},
                                         {"org/repo", "sub/../m.gguf"},
                                         {"org/repo", "sub//m.gguf"},
                                         {"org/repo", "m.bin"},
                                         {"org/repo", ""},
                                         {"org", "m.gguf"},
                                         {"../x", "m.gguf"}}) {
    SCOPED_TRACE(c.repo + " " + c.file);
    JsonValue body = JsonValue::object();
    body.set("file", c.file);
    body.set("repo", c.repo);
    const std::string a = r.route(r.request("POST", "/api/download", json_compact(body)));
    EXPECT_TRUE(a.starts_with("HTTP/1.1 400 Bad Request")) << a;
    std::lock_guard lock(r.ctx->download->mutex);
    EXPECT_FALSE(r.ctx->download->progress.running);
    EXPECT_EQ(r.ctx->download->progress.repo, "");
  }
  EXPECT_EQ(asked, 0);
  // A good pair still starts.
  EXPECT_TRUE(r.route(r.request("POST", "/api/download", R"({"repo":"org/repo","file":"sub/m.gguf"})"))
                  .starts_with("HTTP/1.1 202 Accepted"));
  for (int i = 0; i < 20000; ++i) {  // the download thread ends before the routes go (a hang guard)
    {
      std::lock_guard lock(r.ctx->download->mutex);
      if (!r.ctx->download->progress.running) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(asked, 1);
}

TEST(ModelSwitch, WhoAndWhatSwitches) {
  Routes r;
  const std::string admin = "Bearer admin-key-0123456789";
  const std::string alice = "Bearer alice-key-0123456789";
  r.ctx->keys = std::make_shared<KeyStore>(
      ApiKeys{"admin-key-0123456789", {CustomerKey{"alice", "alice-key-0123456789"}}});
  const std::optional<std::string> loaded = r.path("alpha.gguf");
  struct Case {
    std::string body;
    std::string auth;
    std::optional<std::string> target;
  };
  const Case cases[] = {
      {R"({"model":"alpha"})", admin, std::nullopt},
      {R"({"model":"alpha.gguf"})", admin, std::nullopt},  // the loaded model by id
      {R"({"model":"beta"})", admin, r.path("beta.gguf")},
      {R"({"model":"beta.gguf"})", admin, r.path("beta.gguf")},
      {R"({"model":"gamma.v2"})", admin, r.path("sub/gamma.v2.gguf")},
      {R"({"model":"sub/gamma.v2.gguf"})", admin, r.path("sub/gamma.v2.gguf")},
      {R"({"model":"zzz"})", admin, std::nullopt},
      {R"({"model":null})", admin, std::nullopt},
      {R"({"messages":[]})", admin, std::nullopt},
      {R"({"model":"beta","model":"beta"})", admin, std::nullopt},
      {R"({"m\u006fdel":"beta","x":{"model":"alpha"}})", admin, r.path("beta.gguf")},
      {R"({"model":"beta","m\u006fdel":"beta"})", admin, std::nullopt},
      {R"({"x":{"model":"alpha"},"model":"beta"})", admin, r.path("beta.gguf")},
      {R"({"model":"beta"})", alice, std::nullopt},
      {R"({"model":"beta"})", "", std::nullopt},
      {R"(["beta"])", admin, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " " + c.auth);
    auto got = requested_model_switch(*r.ctx, r.request("POST", "/v1/chat/completions", c.body, c.auth), loaded);
    ASSERT_EQ(got.has_value(), c.target.has_value());
    if (got) {
      EXPECT_EQ(got->path, *c.target);
    }
  }
  // Not a chat route: no switch.
  EXPECT_FALSE(requested_model_switch(*r.ctx, r.request("POST", "/tokenize", R"({"model":"beta"})", admin), loaded));
  // With --alias the served name is the alias; the stem still names the model.
  r.ctx->alias = "house";
  EXPECT_FALSE(requested_model_switch(*r.ctx, r.request("POST", "/v1/chat/completions", R"({"model":"house"})", admin),
                                      loaded));
  // Without a loaded model the named one loads.
  auto none = requested_model_switch(*r.ctx, r.request("POST", "/v1/chat/completions", R"({"model":"alpha"})", admin),
                                     std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->path, r.path("alpha.gguf"));
}

TEST(FrontContent, ClientModelListAndProps) {
  Routes r;
  const KeyIdentity admin{"admin", 0, true};
  const KeyIdentity alice{"alice", 7, false};
  EXPECT_EQ(json_compact(client_models_json(*r.ctx, alice, 5)), R"({"data":[],"object":"list"})");
  EXPECT_EQ(json_compact(props_json(*r.ctx, admin)),
            R"({"build_info":"pelmorotorvex 1.5.0","default_generation_settings":{"n_ctx":0,"params":{}},)"
            R"("model_alias":"","model_path":"","n_ctx_train":null,"role":"model","total_slots":1})");
  r.ctx->stats.with([&](ServerStats& s) {
    s.model = "alpha";
    s.model_path = r.path("alpha.gguf");
    s.ctx = 4096;
    s.slots = 2;
  });
  EXPECT_EQ(json_compact(client_models_json(*r.ctx, alice, 5)),
            R"({"data":[{"created":5,"id":"alpha","meta":{"n_ctx":4096,"n_ctx_train":null},"object":"model",)"
            R"("owned_by":"torvex"}],"object":"list"})");
  const JsonValue all = client_models_json(*r.ctx, admin, 5);
  std::vector<std::string> ids;
  for (const JsonValue& m : *all.find("data")->as_array()) ids.push_back(*m.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha", "beta", "gamma.v2"}));
  EXPECT_EQ(json_compact(props_json(*r.ctx, admin)),
            R"({"build_info":"pelmorotorvex 1.5.0","default_generation_settings":{"n_ctx":4096,"params":{}},)"
            R"("model_alias":"alpha","model_path":")" +
                r.path("alpha.gguf") + R"(","n_ctx_train":null,"role":"model","total_slots":2})");
  // A customer sees the name, never the path; with no name loaded, nothing.
  EXPECT_EQ(json_compact(props_json(*r.ctx, alice)),
            R"({"build_info":"pelmorotorvex 1.5.0","default_generation_settings":{"n_ctx":4096,"params":{}},)"
            R"("model_alias":"alpha","model_path":null,"n_ctx_train":null,"role":"model","total_slots":2})");
  r.ctx->stats.with([&](ServerStats& s) { s.model.reset(); });
  const std::string bare = json_compact(props_json(*r.ctx, alice));
  EXPECT_NE(bare.find(R"("model_alias":null,"model_path":null)"), std::string::npos) << bare;
}

TEST(FrontContent, McpCallOutcomes) {
  Routes r;
  std::vector<std::string> seen;
  r.ctx->outside.run_chat_tool_call = [&](const std::string& server, const std::string& tool, const JsonValue& args) {
    seen.push_back(server + "|" + tool + "|" + json_compact(args));
    if (server == "files") {
      JsonValue ok = JsonValue::object();
      ok.set("content", "text");
      ok.set("is_error", false);
      return ToolCallOutcome{ok, std::nullopt, false};
    }
    if (server == "down") return ToolCallOutcome{std::nullopt, Error("broken pipe").context("calling down"), false};
    return ToolCallOutcome{std::nullopt, Error(fmt::format("no MCP server {}", torvex::quoted(server))), true};
  };
  fixture::Front front(ApiKeys{"admin-key-0123456789", {}});
  front.hooks->answer = [&](FrontRoute route, FrontCall& call) { return answer_front_content(*r.ctx, route, call); };
  const auto post = [](std::string_view body) {
    return fmt::format("POST /api/mcp/call HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                       "Authorization: Bearer admin-key-0123456789\r\n"
                       "Content-Length: {}\r\n\r\n{}",
                       body.size(), body);
  };
  EXPECT_EQ(front.exchange(post(R"({"server":"files","tool":"read","arguments":{"p":1}})"), nullptr, 3),
            fixture::front_json_answer("200 OK", R"({"content":"text","is_error":false})"));
  EXPECT_EQ(front.exchange(post(R"({"server":"down","tool":"t","arguments":[1]})"), nullptr, 4),
            fixture::front_json_answer("502 Bad Gateway", fixture::error_body("calling down: broken pipe", "server_error")));
  EXPECT_EQ(front.exchange(post("[]"), nullptr, 5),
            fixture::front_json_answer("404 Not Found", fixture::error_body("no MCP server \"\"", "not_found")));
  EXPECT_EQ(seen, (std::vector<std::string>{"files|read|{\"p\":1}", "down|t|{}", "||{}"}));
  EXPECT_TRUE(front.log->has("request 4: mcp down t: calling down: broken pipe"));
  EXPECT_TRUE(front.log->has("request 5: mcp  "));
}

}  // namespace
}  // namespace torvex
