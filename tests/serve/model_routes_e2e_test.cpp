// Model loading and switching through the built executable, talked to with
// curl: loads by id and by path, a failed load, switches by a chat request's
// "model", and the reload after an automatic unload.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/built_paths.hpp"
#include "json/json.hpp"
#include "serve/server_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using test::curl;
using test::post_json;
using test::Server;

class ModelRoutesE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new fixture::TempDir();
    models_ = new fixture::TempDir();
    fixture::TinyModelOptions o;
    o.n_layer = 1;
    fixture::write_tiny_model(*models_, o, "alpha");
    fixture::write_tiny_model(*models_, o, "beta");
    outside_ = new std::string(fixture::write_tiny_model(*home_, o, "gamma"));
    std::ofstream(models_->file("broken.gguf")) << "GGUF but nothing a model needs";
  }
  static void TearDownTestSuite() {
    delete outside_;
    delete models_;
    delete home_;
  }
  static std::unique_ptr<Server> start(std::vector<std::string> args) {
    std::vector<std::string> full = {"serve", "--addr", "127.0.0.1:0", "--models-dir", models_->path()};
    full.insert(full.end(), args.begin(), args.end());
    auto s = std::make_unique<Server>(torvex::test::built(TORVEX_EXE), home_->path(), full,
                                      std::vector<std::string>{"NO_COLOR=1", "HOME=" + home_->path(),
                                                               "PATH=/nonexistent", "TORVEX_NO_UPDATE_CHECK=1",
                                                               "TORVEX_WARMUP=0"});
    EXPECT_NE(s->port(), 0) << s->err();
    return s;
  }
  static JsonValue json(const std::string& text) {
    auto v = json_read(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : JsonValue();
  }
  static std::string chat(const std::string& model) {
    return R"({"model":")" + model + R"(","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";
  }
  static std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  static fixture::TempDir* home_;
  static fixture::TempDir* models_;
  static std::string* outside_;
};
fixture::TempDir* ModelRoutesE2e::home_ = nullptr;
fixture::TempDir* ModelRoutesE2e::models_ = nullptr;
std::string* ModelRoutesE2e::outside_ = nullptr;

// A FIFO (which has no writer) and a device are refused without being read
// or waited on, by path and, for a FIFO listed in the models folder, by the
// model opener; the server goes on serving chat requests.
TEST_F(ModelRoutesE2e, NonRegularFilesAreRefusedAtOnce) {
  fixture::TempDir folder, elsewhere;
  fixture::TinyModelOptions o;
  o.n_layer = 1;
  fixture::write_tiny_model(folder, o, "alpha");
  ASSERT_EQ(::mkfifo(folder.file("pipe.gguf").c_str(), 0600), 0);
  const std::string outside_fifo = elsewhere.file("pipe.gguf");
  ASSERT_EQ(::mkfifo(outside_fifo.c_str(), 0600), 0);
  Server s(torvex::test::built(TORVEX_EXE), home_->path(), {"serve", "--addr", "127.0.0.1:0", "--models-dir", folder.path()},
           {"NO_COLOR=1", "HOME=" + home_->path(), "PATH=/nonexistent", "TORVEX_NO_UPDATE_CHECK=1", "TORVEX_WARMUP=0"});
  ASSERT_NE(s.port(), 0) << s.err();
  const std::string hi = R"({"max_tokens":1,"messages":[{"role":"user","content":"hi"}]})";
  ASSERT_EQ(post_json(s.url("/api/load"), R"({"model":"alpha.gguf"})").status, 200) << s.err();

  for (const std::string& path : {outside_fifo, std::string("/dev/zero"), std::string("/dev/tty")}) {
    SCOPED_TRACE(path);
    auto refused = post_json(s.url("/api/load"), R"({"path":")" + path + R"("})");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(*json(refused.body).find("error")->find("message")->as_string(),
              path + ": not a GGUF model file that can be read (give the full path of a .gguf file)");
    auto next = post_json(s.url("/v1/chat/completions"), hi);
    EXPECT_EQ(next.status, 200) << next.body << s.err();
  }

  auto by_id = post_json(s.url("/api/load"), R"({"model":"pipe.gguf"})");
  EXPECT_EQ(by_id.status, 500) << by_id.body;
  EXPECT_NE(by_id.body.find("not a regular file"), std::string::npos) << by_id.body;
  ASSERT_EQ(post_json(s.url("/api/load"), R"({"model":"alpha.gguf"})").status, 200) << s.err();
  auto after = post_json(s.url("/v1/chat/completions"), hi);
  EXPECT_EQ(after.status, 200) << after.body << s.err();
}

TEST_F(ModelRoutesE2e, LoadsByIdAndPathAndSurvivesAFailedLoad) {
  auto s = start({});
  auto list = curl({s->url("/api/models")});
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> ids;
  const JsonValue first = json(list.body);
  for (const JsonValue& m : *first.find("models")->as_array()) ids.push_back(*m.find("id")->as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"alpha.gguf", "beta.gguf", "broken.gguf"}));

  auto broken = post_json(s->url("/api/load"), R"({"model":"broken.gguf"})");
  EXPECT_EQ(broken.status, 500) << broken.body;
  EXPECT_NE(broken.body.find(R"("type":"server_error")"), std::string::npos);
  auto health = curl({s->url("/health")});
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, R"({"status":"no model"})");

  auto load = post_json(s->url("/api/load"), R"({"model":"alpha.gguf","options":{"ctx":512}})");
  EXPECT_EQ(load.status, 200) << load.body << s->err();
  EXPECT_EQ(load.body, R"({"loaded":"alpha"})");
  auto props = json(curl({s->url("/props")}).body);
  EXPECT_EQ(*props.find("model_alias")->as_string(), "alpha");
  EXPECT_EQ(props.find("default_generation_settings")->find("n_ctx")->as_u64(), 512u);

  auto by_path = post_json(s->url("/api/load"), R"({"path":")" + *outside_ + R"("})");
  EXPECT_EQ(by_path.status, 200) << by_path.body;
  EXPECT_EQ(by_path.body, R"({"loaded":"gamma"})");
  list = curl({s->url("/api/models")});
  const JsonValue after = json(list.body);
  const JsonValue models = *after.find("models");
  ASSERT_EQ(models.size(), 4u) << list.body;
  EXPECT_EQ(*(*models.as_array())[3].find("id")->as_string(), *outside_);
  EXPECT_EQ((*models.as_array())[3].find("loaded")->as_bool(), true);

  // The open server's caller is the admin: the other local models follow
  // the loaded one, each once.
  auto v1 = json(curl({s->url("/v1/models")}).body);
  std::vector<std::string> listed;
  for (const JsonValue& m : *v1.find("data")->as_array()) listed.push_back(*m.find("id")->as_string());
  EXPECT_EQ(listed, (std::vector<std::string>{"gamma", "alpha", "beta", "broken"}));
}

TEST_F(ModelRoutesE2e, ChatRequestsSwitchByStemOrIdForTheAdminOnly) {
  const std::string keys = home_->path() + "/keys.txt";
  std::ofstream(keys) << "alice alice-key-0123456789\n";
  auto s = start({"--model", models_->file("alpha.gguf"), "--api-key", "admin-key-0123456789", "--api-keys", keys});
  ASSERT_TRUE(s->wait_for_err("loaded alpha\n")) << s->err();
  const std::vector<std::string> admin = {"-H", "Authorization: Bearer admin-key-0123456789"};
  const std::vector<std::string> alice = {"-H", "Authorization: Bearer alice-key-0123456789"};

  post_json(s->url("/v1/chat/completions"), chat("beta"), alice);
  post_json(s->url("/v1/chat/completions"), chat("nothing-like-it"), admin);
  post_json(s->url("/v1/chat/completions"), chat("alpha"), admin);
  EXPECT_EQ(count(s->err(), "loaded "), 1u) << s->err();

  post_json(s->url("/v1/chat/completions"), chat("beta"), admin);
  EXPECT_TRUE(s->wait_for_err("loaded beta\n")) << s->err();
  post_json(s->url("/v1/chat/completions"), chat("alpha.gguf"), admin);
  EXPECT_EQ(count(s->err(), "loaded alpha\n"), 2u) << s->err();

  // A customer sees only the loaded model; the admin the others too.
  auto v1 = json(curl({"-H", alice[1], s->url("/v1/models")}).body);
  EXPECT_EQ(v1.find("data")->size(), 1u);
  v1 = json(curl({"-H", admin[1], s->url("/v1/models")}).body);
  EXPECT_EQ(v1.find("data")->size(), 3u);
}

TEST_F(ModelRoutesE2e, AChatRequestReloadsAfterAnAutomaticUnload) {
  auto s = start({"--model", models_->file("alpha.gguf"), "--auto-unload", "1"});
  ASSERT_TRUE(s->wait_for_err("unloaded ")) << s->err();
  auto health = curl({s->url("/health")});
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find(R"("unloaded":true)"), std::string::npos) << health.body;
  post_json(s->url("/v1/chat/completions"), chat("alpha"));
  EXPECT_EQ(count(s->err(), "loaded alpha\n"), 2u) << s->err();
}

TEST_F(ModelRoutesE2e, ABrokenFileIsListedWithItsErrorAndNeverTakesTheLoadedModelsPlace) {
  fixture::TempDir dir;
  fixture::TinyModelOptions o;
  o.n_layer = 1;
  const std::string alpha = fixture::write_tiny_model(dir, o, "alpha");
  const std::string good = test::file_text(alpha);
  std::string strange = good;  // an architecture this program does not know
  for (std::size_t at = strange.find("qwen35"); at != std::string::npos; at = strange.find("qwen35", at))
    strange.replace(at, 6, "qwen99");
  struct Broken {
    const char* name;
    std::string bytes;
    const char* error;  // a part of the listed error
  };
  const Broken broken[] = {
      {"text", "GGUF is just a text here", "unsupported GGUF version"},
      {"empty", "", "GGUF truncated"},
      {"cut", good.substr(0, good.size() - 100), "lies past the end of the file"},
      {"strange", strange, "unsupported architecture 'qwen99'"},
  };
  for (const Broken& b : broken) std::ofstream(dir.file(std::string(b.name) + ".gguf"), std::ios::binary) << b.bytes;

  auto s = start({"--models-dir", dir.path(), "--model", alpha});
  ASSERT_TRUE(s->wait_for_err("loaded alpha\n")) << s->err();
  const JsonValue list = json(curl({s->url("/api/models")}).body);
  std::map<std::string, const JsonValue*> by_id;
  for (const JsonValue& m : *list.find("models")->as_array()) by_id[*m.find("id")->as_string()] = &m;
  ASSERT_EQ(by_id.size(), 5u);
  EXPECT_EQ(by_id["alpha.gguf"]->find("error"), nullptr);
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    const JsonValue* error = by_id[std::string(b.name) + ".gguf"]->find("error");
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->as_string()->find(b.error), std::string::npos) << *error->as_string();
    EXPECT_EQ(error->as_string()->find(dir.path()), std::string::npos) << "the row names the file already";

    // Neither a load nor a chat request's switch lets go of alpha.
    auto load = post_json(s->url("/api/load"), R"({"model":")" + std::string(b.name) + R"(.gguf","options":{"ctx":512}})");
    EXPECT_EQ(load.status, 500) << load.body;
    EXPECT_NE(load.body.find(b.error), std::string::npos) << load.body;
    auto sw = post_json(s->url("/v1/chat/completions"), chat(b.name));
    EXPECT_EQ(sw.status, 503) << sw.body;
    EXPECT_NE(sw.body.find("loading " + std::string(b.name) + ": "), std::string::npos) << sw.body;
    auto health = curl({s->url("/health")});
    EXPECT_EQ(health.status, 200) << health.body;
    auto props = json(curl({s->url("/props")}).body);
    EXPECT_EQ(*props.find("model_alias")->as_string(), "alpha");
    // The refused load's options are not left for the next load.
    EXPECT_NE(props.find("default_generation_settings")->find("n_ctx")->as_u64(), 512u);
  }
  EXPECT_EQ(post_json(s->url("/v1/chat/completions"), chat("alpha")).status, 200);
  EXPECT_EQ(count(s->err(), "loading "), count(s->err(), "not loading ") + 1) << s->err();
}

TEST_F(ModelRoutesE2e, FrontServesThePageAndTheKatexFiles) {
  const std::string page = test::file_text(std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/src/serve/web/chat.html");
  auto s = start({});
  auto root = curl({s->url("/")});
  EXPECT_EQ(root.head, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nX-Frame-Options: DENY\r\n"
                       "Content-Security-Policy: frame-ancestors 'none'\r\nContent-Length: " +
                           std::to_string(page.size()) + "\r\nConnection: close");
  EXPECT_TRUE(root.body == page);

  std::ifstream manifest(std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/src/serve/web/katex.manifest");
  int files = 0;
  for (std::string line; std::getline(manifest, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    ASSERT_EQ(f.size(), 4u) << line;
    SCOPED_TRACE(f[0]);
    ++files;
    auto a = curl({s->url("/katex/" + f[0])});
    EXPECT_EQ(a.head, "HTTP/1.1 200 OK\r\nContent-Type: " + f[1] +
                          "\r\nCache-Control: max-age=31536000, immutable\r\nContent-Length: " + f[2] +
                          "\r\nConnection: close");
    EXPECT_EQ(std::to_string(a.body.size()), f[2]);
    EXPECT_TRUE(a.body == test::file_text(std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/clients/node_modules/katex/dist/" +
                                          f[0]));
  }
  EXPECT_EQ(files, 22);
  // With a query, an unknown name, or an unlisted Host on an open server the
  // front does not answer.
  EXPECT_EQ(curl({s->url("/katex/katex.min.js?v=1")}).status, 404);
  EXPECT_EQ(curl({s->url("/katex/fonts/KaTeX_Main-Regular.woff")}).status, 404);
  auto foreign = curl({"-H", "Host: evil.example", s->url("/")});
  EXPECT_NE(foreign.status, 200);
  EXPECT_EQ(foreign.body.find("<!doctype"), std::string::npos);
}

TEST_F(ModelRoutesE2e, AKeyedServerGivesThePageWithoutAKey) {
  // The MCP routes reach the configured tool servers: a scripted stdio server.
  const std::string config = home_->file("mcp.json");
  std::ofstream(config) << R"({"mcpServers":{"script":{"command":"/usr/bin/python3","args":[")" << torvex::test::built(TORVEX_SOURCE_DIR)
                        << R"(/tests/mcp/scripted_stdio_server.py"]}}})";
  auto s = start({"--api-key", "admin-key-0123456789", "--mcp", config});
  auto root = curl({"-H", "Host: anything.example", s->url("/")});
  EXPECT_EQ(root.status, 200);
  EXPECT_TRUE(root.body.starts_with("<!doctype html>"));
  EXPECT_EQ(curl({s->url("/api/models")}).status, 401);
  const std::vector<std::string> admin = {"-H", "Authorization: Bearer admin-key-0123456789"};
  auto mcp = curl({admin[0], admin[1], s->url("/api/mcp")});
  EXPECT_EQ(mcp.status, 200);
  auto status = json_read(mcp.body);
  ASSERT_TRUE(status) << mcp.body;
  EXPECT_TRUE(status->find("error")->is_null()) << mcp.body;
  EXPECT_EQ(*status->find("path")->as_string(), config);
  const JsonValue& server = (*status->find("servers")->as_array())[0];
  EXPECT_EQ(*server.find("name")->as_string(), "script");
  EXPECT_NE(mcp.body.find(R"("name":"echo")"), std::string::npos) << mcp.body;
  auto call = post_json(s->url("/api/mcp/call"), R"({"server":"script","tool":"echo","arguments":{"x":1}})", admin);
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(call.body, R"({"content":"{\"x\": 1}","is_error":false})");
  // A server that is not configured is the client's fault; a tool server
  // that dies during the call is not.
  call = post_json(s->url("/api/mcp/call"), "not json", admin);
  EXPECT_EQ(call.status, 404);
  EXPECT_EQ(call.body, R"({"error":{"message":"no MCP server ","type":"not_found"}})");
  call = post_json(s->url("/api/mcp/call"), R"({"server":"script","tool":"exit"})", admin);
  EXPECT_EQ(call.status, 502) << call.body;
}

}  // namespace
}  // namespace torvex
