// The chat page in headless Chromium: writes the tiny model and runs the
// Node test script of tests/clients against the built executable.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/built_paths.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TEST(ChatPage, InChromium) {
  fixture::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/models");
  fixture::TinyModelOptions o;
  o.n_layer = 1;
  const std::string model = fixture::write_tiny_model(dir, o, "tiny");
  std::filesystem::rename(model, dir.path() + "/models/tiny.gguf");
  // A 26-byte text named like a model: listed with its error, never loaded.
  std::ofstream(dir.path() + "/models/broken.gguf") << "GGUF, but only a text file";
  std::string cmd = "cd " + quoted(std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/clients") +
                    " && TORVEX_EXE=" + quoted(torvex::test::built(TORVEX_EXE)) + " TORVEX_MODELS=" + quoted(dir.path() + "/models");
  for (const char* pass : {"TORVEX_SCREENSHOTS", "TORVEX_PAGE_PERF"})
    if (const char* v = std::getenv(pass)) cmd += std::string(" ") + pass + "=" + quoted(v);
  cmd += " node --test --test-concurrency=1 chat_page.test.mjs 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  if (std::getenv("TORVEX_PAGE_PERF")) std::printf("%s", out.c_str());
}

}  // namespace
}  // namespace torvex
