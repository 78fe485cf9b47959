/*
 * Checks terminal-side helpers: coloured text, picking models from a repository listing, split
 * file names, projector files in a folder, lost-device errors and hosting settings. Table-driven
 * tests walk an array of cases and stream the input or expected text into the assertions, so a
 * failure tells which row broke. The cases are mostly independent, but three tests reach outside
 * their own variables. One writes a folder on disk, one lets a child process exit, and one changes
 * an environment variable that it must unset again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/device_lost.hpp"
#include "term/discovery.hpp"
#include "term/paint.hpp"

namespace torvex {
namespace {

TEST(Paint, ColourPieces) {
  EXPECT_EQ(bold_then_dim_with(false, "127.0.0.1:8080"), "127.0.0.1:8080");
  // The coloured form ends with reset plus dim (`0;2`), not a plain reset, so whatever is printed
  // next stays dim until something else resets it. `paint` below closes its own colour with `0`.
  EXPECT_EQ(bold_then_dim_with(true, "127.0.0.1:8080"), "\x1b[0;1m127.0.0.1:8080\x1b[0;2m");
  EXPECT_EQ(paint(false, "1", "Mode"), "Mode");
  EXPECT_EQ(paint(true, "2", "running:"), "\x1b[2mrunning:\x1b[0m");
  // The test runs with standard output redirected (or NO_COLOR set).
  EXPECT_EQ(chat_prompt(), "> ");
}

TEST(RepoListing, ModelsWithSplitSizes) {
  struct Case {
    std::vector<RepoEntry> listing;
    std::vector<std::pair<std::string, std::uint64_t>> models;
  };
  // A split model is listed once, under its first part, with the sizes added up: 100 + 50 gives
  // 150. If a part is missing, the model is left out, and a later part never stands for it. Names
  // with mmproj in them and the upper-case `BIG.GGUF` are left out too.
  const Case cases[] = {
      {{{"model-00001-of-00002.gguf", 100}, {"model-00002-of-00002.gguf", 50}}, {{"model-00001-of-00002.gguf", 150}}},
      {{{"model-00001-of-00002.gguf", 100}, {"other.gguf", 7}}, {{"other.gguf", 7}}},
      {{{"model-00002-of-00002.gguf", 50}}, {}},
      {{{"Q4/model.gguf", 10}, {"Q4/mmproj-model.gguf", 5}, {"x-mmproj.gguf", 1}, {"BIG.GGUF", 3}, {"readme.md", 1}},
       {{"Q4/model.gguf", 10}}},
      // More parts than entries: left out without looking the parts up.
      {{{"m-00001-of-00003.gguf", 1}, {"m-00002-of-00003.gguf", 1}}, {}},
      {{{"m-00001-of-00000.gguf", 1}}, {}},
      // A size sum that would overflow leaves the model out.
      {{{"m-00001-of-00002.gguf", UINT64_MAX}, {"m-00002-of-00002.gguf", 1}, {"a.gguf", 2}}, {{"a.gguf", 2}}},
      {{{"d/q-00001-of-00002.gguf", 1}, {"d/q-00002-of-00002.gguf", 2}}, {{"d/q-00001-of-00002.gguf", 3}}},
  };
  for (const auto& c : cases) {
    auto got = list_repo_models(c.listing);
    // The fatal size check must come before the loop, which indexes both lists by `got.size()`.
    // The message reads `front()`, so a row needs at least one listing entry.
    ASSERT_EQ(got.size(), c.models.size()) << c.listing.front().path;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, c.models[i].first);
      EXPECT_EQ(got[i].size, c.models[i].second);
    }
  }
}

TEST(ShardName, Parts) {
  auto s = shard_name("dir/model-00003-of-00010.gguf");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stem, "dir/model");
  EXPECT_EQ(s->part, 3u);
  EXPECT_EQ(s->count, 10u);
  // The part number takes five digits, so `0001` is refused, and the extension must be lower case.
  // The stem above keeps its folder, which keeps equal names in different folders apart.
  EXPECT_FALSE(shard_name("model-0001-of-00010.gguf"));
  EXPECT_FALSE(shard_name("model-00001-of-00010.GGUF"));
  EXPECT_FALSE(shard_name("model.gguf"));
}

TEST(ProjectorFolder, YieldsProjectorGgufsOnly) {
  // The process id keeps test processes that run side by side out of each other's folder. The
  // `remove_all` below clears what an earlier process with the same id may have left.
  auto dir = std::filesystem::path(::testing::TempDir()) / ("torvex_mmproj_dir." + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Two names qualify. The extension may be in either case here, but `.ggufx`, `.bin` and a bare
  // `.gguf` fail, and so does the name starting with byte FF, which is not valid UTF-8.
  for (const char* name : {"model.gguf", "mmproj-model.GGUF", "vision-mmproj.gguf", "mmproj.bin", ".gguf",
                           "mmproj-x.ggufx", "\xff-mmproj.gguf"})
    std::ofstream(dir / name) << "x";
  FolderListing listing{std::filesystem::directory_iterator(dir)};
  std::vector<std::string> got;
  while (auto p = next_gguf_in_dir(listing)) got.push_back(std::filesystem::path(*p).filename().string());
  // A directory iterator gives entries in no specified order, so the names are sorted before they
  // are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"mmproj-model.GGUF", "vision-mmproj.gguf"}));
  EXPECT_FALSE(is_mmproj_file_name("mmpro"));
  EXPECT_TRUE(is_mmproj_file_name("a/b/mmproj"));
}

TEST(DeviceLost, CauseChains) {
  struct Case {
    ErrorKind kind;
    std::int64_t code;
    bool lost;
  };
  // A code counts only together with its kind: -4 means lost for `VulkanResult` but not for
  // `Plain`, and 700 for `CudaDriver` but not for `Io`. `GpuLost` needs no code. Neighbours such
  // as 708 and 713 make sure that codes are matched one by one, not as a range.
  const Case cases[] = {
      {ErrorKind::GpuLost, 0, true},        {ErrorKind::VulkanResult, -4, true}, {ErrorKind::VulkanResult, -3, false},
      {ErrorKind::CudaDriver, 700, true},   {ErrorKind::CudaDriver, 701, false}, {ErrorKind::CudaDriver, 708, false},
      {ErrorKind::CudaDriver, 709, true},   {ErrorKind::CudaDriver, 713, false}, {ErrorKind::CudaDriver, 714, true},
      {ErrorKind::CudaDriver, 719, true},   {ErrorKind::CudaDriver, 720, false}, {ErrorKind::CudaDriver, 214, true},
      {ErrorKind::CudaDriver, 2, false},    {ErrorKind::Plain, -4, false},       {ErrorKind::Io, 700, false},
  };
  for (const auto& c : cases) {
    // Three causes deep.
    Error e = Error("driver", c.kind, c.code).context("launch rms_norm").context("layer 3").context("decode");
    EXPECT_EQ(is_device_lost(e), c.lost) << c.code;
    Error copy = device_lost_error(e);
    // The copy carries the whole chain in its own message, outermost context first, and still
    // answers `is_device_lost` as the original did.
    EXPECT_EQ(copy.message(), "decode: layer 3: launch rms_norm: driver");
    EXPECT_EQ(is_device_lost(copy), c.lost) << c.code;
    EXPECT_FALSE(exit_if_device_lost(Error("plain")));
  }
  EXPECT_EQ(model_gone_error().full(), "model gone");
  EXPECT_EQ(panicked_error().full(), "panicked");
}

TEST(DeviceLost, ExitsWithStatusOne) {
  // The call runs in a child process, so its exit does not end the test run. The text is a regular
  // expression matched against the child's standard error, hence the escaped brackets. The lost
  // kind sits below a context and must be found through it.
  EXPECT_EXIT(exit_if_device_lost(Error("GPU device lost", ErrorKind::GpuLost).context("request 3")),
              ::testing::ExitedWithCode(1),
              "the GPU device is lost and this process cannot use it again: exiting with status 1 \\(restart the server\\)");
}

}  // namespace
}  // namespace torvex

#include "term/hosting.hpp"

namespace torvex {
namespace {

TEST(HostingChecks, FirstFailureInOrder) {
  struct Case {
    std::optional<std::uint64_t> auto_unload;
    std::uint64_t parallel;
    std::optional<KeyFileFacts> key_file;
    bool admin;
    std::optional<std::uint64_t> max_per_key;
    std::string error;  // empty: accepted
  };
  // Rows with several bad values fix the order of the checks: auto-unload, parallel, admin key
  // among the customer keys, empty key file, max-per-key. The third row breaks three settings and
  // reports only the first. A key file without keys is accepted when there is an admin key, as the
  // second row shows.
  const Case cases[] = {
      {1, 255, std::nullopt, false, 1, ""},
      {std::nullopt, 1, KeyFileFacts{false, false}, true, std::nullopt, ""},
      {0, 0, std::nullopt, false, 0, "--auto-unload must be at least 1 second"},
      {std::nullopt, 0, std::nullopt, false, 0, "--parallel 0: 1 to 255 slots"},
      {std::nullopt, 256, KeyFileFacts{true, true}, false, std::nullopt, "--parallel 256: 1 to 255 slots"},
      {std::nullopt, 1, KeyFileFacts{true, false}, false, 0, "the admin key is also a customer key"},
      {std::nullopt, 1, KeyFileFacts{false, false}, false, 0, "the key file has no keys"},
      {std::nullopt, 1, std::nullopt, false, 0, "--max-per-key must be at least 1"},
  };
  for (const auto& c : cases) {
    Hosting h;
    h.auto_unload = c.auto_unload;
    h.parallel = c.parallel;
    h.max_per_key = c.max_per_key;
    h.max_waiting = 0;  // never refused at start
    auto r = check_hosting(h, c.admin, c.key_file);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().full(), c.error);
    }
  }
}

TEST(HostingChecks, AllowedHostsFromTheEnvironment) {
  EXPECT_EQ(allowed_hosts_from_text(" a.lan ,, b.lan\t"), (std::vector<std::string>{"a.lan", "b.lan"}));
  Hosting h;
  setenv("TORVEX_ALLOWED_HOSTS", " x.lan , ,y.lan ", 1);
  EXPECT_EQ(allowed_hosts(h), (std::vector<std::string>{"x.lan", "y.lan"}));
  // Hosts set in the struct win over the environment and are not trimmed, so the leading space
  // survives.
  h.allowed_hosts = {" kept as given"};
  EXPECT_EQ(allowed_hosts(h), std::vector<std::string>{" kept as given"});
  // The variable has to go before the last check, or it would supply hosts again once the list is
  // cleared. It would also leak into later tests of the same process.
  unsetenv("TORVEX_ALLOWED_HOSTS");
  h.allowed_hosts.clear();
  EXPECT_TRUE(allowed_hosts(h).empty());
}

}  // namespace
}  // namespace torvex
