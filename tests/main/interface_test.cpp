// The interface command: its answers, arguments and remembered models, and
// the whole questionnaire run through the executable on piped input.
#include "support/built_paths.hpp"
#include "main/interface_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

// The input is written and the write end closed before the first question, so no writer runs
// alongside. What counts is how far each question reads: whatever follows the answered line must
// still be in the pipe.
TEST(Interface, QuestionsReadNoFurtherThanTheirLine) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Three parts: an answer with blanks on both sides, an empty line, and a tail without a newline
  // that no question asks for.
  const std::string input = "  two words \n\nrest for the child";
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  ::testing::internal::CaptureStdout();
  // Outer blanks are dropped and the inner one stays.
  EXPECT_EQ(ask_question(false, p[0], "q", "d").value(), "two words");
  // The empty second line selects the default given in the call, here "1".
  EXPECT_EQ(ask_question(false, p[0], "number", "1").value(), "1");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "q [d]: number [1]: ");
  std::string rest(64, '\0');
  // This reads the descriptor directly. Had a question buffered past its newline, part of the 18
  // bytes of the tail would be missing here.
  rest.resize(static_cast<std::size_t>(::read(p[0], rest.data(), rest.size())));
  EXPECT_EQ(rest, "rest for the child");
  ::close(p[0]);
  // With the write end closed and nothing written, a read reports end of input at once instead of
  // blocking. That has to be an error, unlike an empty line, which takes the default.
  int e[2];
  ASSERT_EQ(::pipe(e), 0);
  ::close(e[1]);
  ::testing::internal::CaptureStdout();
  auto r = ask_question(false, e[0], "path", "");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "no answer (end of input)");
  ::close(e[0]);
}

TEST(Interface, NumbersAndArguments) {
  // A leading plus is accepted, but needs digits after it: "+" alone is among the refused texts
  // below.
  EXPECT_EQ(parse_menu_number("+3"), 3u);
  for (const char* bad : {"+", "-", "-1", "1.5", "", "x"}) EXPECT_FALSE(parse_menu_number(bad)) << bad;
  // The second answer picks the command: 1 gives chat, 2 serve with --open, 3 serve without it, 4
  // bench. Device "0" adds no --device while "0,1" does, and an unset context length adds no
  // --ctx. The address appears only with serve, and so does the models folder: the bench case is
  // given "/d" and leaves it out.
  struct Case {
    InterfaceAnswers a;
    std::optional<std::string> dir;
    std::vector<std::string> args;
  } cases[] = {
      {{"/m.gguf", 1, true, "0", {}, "127.0.0.1:8080"}, {}, {"chat", "--model", "/m.gguf", "--gpu"}},
      {{"/m.gguf", 2, true, "0", {}, "127.0.0.1:8080"},
       "/d",
       {"serve", "--model", "/m.gguf", "--gpu", "--addr", "127.0.0.1:8080", "--open", "--models-dir", "/d"}},
      {{"/m.gguf", 3, true, "0,1", 8192, "0.0.0.0:9"},
       {},
       {"serve", "--model", "/m.gguf", "--gpu", "--device", "0,1", "--ctx", "8192", "--addr", "0.0.0.0:9"}},
      {{"/m.gguf", 4, false, "", {}, "127.0.0.1:8080"}, "/d", {"bench", "--model", "/m.gguf"}},
  };
  for (const auto& c : cases) EXPECT_EQ(interface_arguments(c.a, c.dir), c.args);
}

TEST(Interface, RememberedModelsStayUniqueAndAtMostTen) {
  std::vector<std::string> earlier;
  // Twelve earlier paths, /m0 to /m11, with the newly used /m3 among them. It moves to the front
  // and its old entry goes; the nine that follow are /m0 to /m9 without /m3, so /m10 and /m11 fall
  // off the end.
  for (int i = 0; i < 12; ++i) earlier.push_back("/m" + std::to_string(i));
  const std::string text = remembered_models_text("/m3", earlier);
  EXPECT_EQ(text, "/m3\n/m0\n/m1\n/m2\n/m4\n/m5\n/m6\n/m7\n/m8\n/m9");
  fixture::TempDir dir;
  const std::string file = dir.path() + "/real.gguf";
  std::ofstream(file) << "x";
  fs::create_directory(dir.path() + "/folder");
  // One entry ends in a carriage return and newline, one names a folder and one names nothing.
  // Only the existing file comes back, without the carriage return.
  std::ofstream(dir.path() + "/list.txt") << file << "\r\n" << dir.path() << "/folder\n/nonexistent\n";
  EXPECT_EQ(read_remembered_models(dir.path() + "/list.txt"), std::vector<std::string>{file});
}

class InterfaceRun : public ::testing::Test {
 protected:
  // Runs the executable with `input` as its whole standard input. `extra` holds NAME=value entries
  // for one case.
  test::Outcome run(const std::vector<std::string>& args, const std::string& input,
                    const std::vector<std::string>& extra = {}) {
    // Home, cache and data all lie in the test's own folder, so the remembered models of the user
    // running the tests are neither read nor changed.
    std::vector<std::string> env = {"NO_COLOR=1", "HOME=" + dir_.path(), "XDG_CACHE_HOME=" + dir_.path() + "/cache",
                                    "XDG_DATA_HOME=" + dir_.path() + "/data", "TORVEX_NO_UPDATE_CHECK=1"};
    // No Vulkan driver of the machine reaches the child unless a case names
    // one: the child opens the back end to tell whether a GPU opens.
    if (std::none_of(extra.begin(), extra.end(), [](const std::string& e) { return e.starts_with("VK_ICD_FILENAMES="); }))
      env.push_back("VK_ICD_FILENAMES=" + dir_.path() + "/no-driver.json");
    env.insert(env.end(), extra.begin(), extra.end());
    return test::run_exe(torvex::test::built(TORVEX_EXE), dir_.path(), args, env, input);
  }
  // The framework builds a new fixture object for each test, so tests share no remembered models.
  // Two runs within one test do share this folder and its cache.
  fixture::TempDir dir_;
};

// The input is nothing but empty lines, so each question asked takes its default: the first listed
// model, chat, and no GPU.
TEST_F(InterfaceRun, DefaultsRunTheChildAndEndWithItsStatus) {
  const std::string models = dir_.path() + "/models";
  fs::create_directories(models + "/sub");
  // The 11 characters give the "11 B" in the list. The text is no valid model, so the child fails
  // soon after it starts.
  std::ofstream(models + "/sub/broken.gguf") << "not a model";
  std::ofstream(models + "/readme.txt") << "x";
  test::Outcome r = run({"interface", "--models-dir", models}, "\n\n\n\n\n");
  // The command prints and stores the resolved path, which differs from the one built here when
  // the temporary folder lies behind a symbolic link.
  const std::string path = fs::canonical(models + "/sub/broken.gguf").string();
  // Sizes in the unit that shows them; the GPU is not the default where no
  // back end opens (no driver reaches this child).
  EXPECT_NE(r.out.find("   1  sub/broken.gguf     11 B\n   2  another folder or .gguf file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("run on the GPU (y/n) [n]: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nrunning: pelmorotorvex chat --model " + path + "\n\n"), std::string::npos) << r.out;
  // The child ran and failed; its status is this command's.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  // The choice is remembered although the child failed. The file holds the bare path, with no
  // newline after a single entry.
  EXPECT_EQ(test::file_text(dir_.path() + "/cache/pelmoro_torvex/interface-models.txt"), path);
}

// One entry per CUDA device the driver lists (the test driver with two, whose
// devices do not open), and the GPU as the default once a device opens
// (lavapipe admitted).
TEST_F(InterfaceRun, DevicesAreCountedAndAnOpeningDeviceIsTheDefault) {
  const std::string models = dir_.path() + "/models";
  fs::create_directories(models);
  std::ofstream(models + "/m.gguf") << "not a model";
  const std::string path = fs::canonical(models + "/m.gguf").string();
  // The third line answers the GPU question with y; the other lines are empty. The default stays n
  // because the listed devices do not open, yet both are still offered by number, and accepting
  // "0,1" puts --device on the command line.
  test::Outcome r = run({"interface", "--models-dir", models}, "\n\ny\n\n\n",
                        {"LD_LIBRARY_PATH=" + torvex::test::built(FAKE_CUDA_DIR),
                         "FAKECU_DEVICES=8 6 101376 84 none First GPU;8 6 101376 84 none Second GPU",
                         "FAKECU_FAIL=cuDevicePrimaryCtxRetain 999 0"});
  EXPECT_NE(r.out.find("run on the GPU (y/n) [n]: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GPUs to use, by number (such as 0,1) [0,1]: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nrunning: pelmorotorvex chat --model " + path + " --gpu --device 0,1\n\n"), std::string::npos)
      << r.out;

  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver of the suite";
  // Naming the driver file in `extra` keeps run() from adding its own entry for a driver that does
  // not exist.
  r = run({"interface", "--models-dir", models}, "\n\n\n\n\n",
          {std::string("VK_ICD_FILENAMES=") + std::getenv("VK_ICD_FILENAMES"), "TORVEX_VK_ALLOW_CPU=1",
           "LP_NUM_THREADS=2"});
  EXPECT_NE(r.out.find("run on the GPU (y/n) [y]: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nrunning: pelmorotorvex chat --model " + path + " --gpu\n\n"), std::string::npos) << r.out;
}

TEST_F(InterfaceRun, TypedPathsModesAndRetries) {
  fs::create_directories(dir_.path() + "/my models");
  std::ofstream(dir_.path() + "/my models/a.gguf") << "x";
  fs::create_directories(dir_.path() + "/empty");
  // Line by line: a quoted path that does not exist, a folder without models, a quoted path with a
  // space, mode 7 (refused), mode 3, no GPU, a length that is no number, then +4096, and an empty
  // line for the default address. The ~ stands for HOME, also inside quotes. Each refused answer
  // leads to the same question again, so it uses up one more line.
  const std::string input = "\"~/nowhere\"\n" + dir_.path() + "/empty\n'~/my models/a.gguf'\n7\n3\nNo\nlots\n+4096\n\n";
  test::Outcome r = run({"interface", "--models-dir", dir_.path() + "/empty"}, input);
  EXPECT_NE(r.out.find(dir_.path() + "/nowhere: not a file or a folder\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(dir_.path() + "/empty: no .gguf files\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a number from 1 to 4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a number of tokens, such as 8192\n"), std::string::npos) << r.out;
  // The path is quoted in the printed command because it holds a space. The plus of +4096 is gone,
  // and mode 3 adds no --open.
  EXPECT_NE(r.out.find("running: pelmorotorvex serve --model \"" + dir_.path() + "/my models/a.gguf\" --ctx 4096 --addr "
                       "127.0.0.1:8080 --models-dir " + dir_.path() + "/empty\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 1) << r.err;
  // Out of answers before the end: the command's own error.
  r = run({"interface", "--models-dir", dir_.path() + "/empty"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error: no answer (end of input)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace torvex
