// Split-file names, the model list of a flat file list, and the models of a
// folder on disk.
#include "term/model_lists.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace torvex {
namespace {

namespace fs = std::filesystem;

TEST(ShardName, GrammarTable) {
  struct Case {
    const char* name;
    bool split;
    const char* stem;
    std::uint32_t index, count;
  };
  // The match is anchored at the end of the name: a dash, five digits, `-of-`, five digits and a
  // lower-case `.gguf`. What stands before it is the stem, folders included, and it may be empty.
  // So `a-00001-of-00002-of-00003.gguf` gives up `-00002-of-00003.gguf` and keeps `a-00001-of` as
  // its stem.
  const Case cases[] = {
      {"model-00001-of-00003.gguf", true, "model", 1, 3},
      {"sub/dir/model-00002-of-00003.gguf", true, "sub/dir/model", 2, 3},
      {"-00001-of-00002.gguf", true, "", 1, 2},
      {"a-00001-of-00002-of-00003.gguf", true, "a-00001-of", 2, 3},
      {"m-99999-of-99999.gguf", true, "m", 99999, 99999},
      {"model-0001-of-00003.gguf", false, "", 0, 0},
      {"model-00001-of-3.gguf", false, "", 0, 0},
      {"model-00001-of-00003.GGUF", false, "", 0, 0},
      {"model-x0001-of-00003.gguf", false, "", 0, 0},
      {"model00001-of-00003.gguf", false, "", 0, 0},
      {"model.gguf", false, "", 0, 0},
      {".gguf", false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = shard_name(c.name);
    ASSERT_EQ(s.has_value(), c.split);
    // Rows with `split` false hold placeholder stem and numbers, so they end here once the missing
    // result is confirmed.
    if (!s) continue;
    EXPECT_EQ(s->stem, c.stem);
    EXPECT_EQ(s->part, c.index);
    EXPECT_EQ(s->count, c.count);
  }
}

TEST(ModelFileList, WhichEntriesAreModels) {
  struct Case {
    const char* what;
    std::vector<RepoEntry> in;
    std::vector<std::pair<std::string, std::uint64_t>> out;
  };
  // Five below the maximum: adding the second shard's 10 would wrap to 4. The set must be left out
  // rather than listed with that tiny size.
  const std::uint64_t big = UINT64_MAX - 5;
  // A split set becomes one entry under its first shard's path, at the place that shard has in the
  // input, with the sizes summed. A repeated name replaces the earlier size instead of adding to
  // it: 10 + 5 = 15, not 35. The `mmproj` test looks at the last path component, so a folder of
  // that name does not exclude the model inside it.
  const Case cases[] = {
      {"complete set summed", {{"m-00001-of-00002.gguf", 10}, {"m-00002-of-00002.gguf", 20}},
       {{"m-00001-of-00002.gguf", 30}}},
      {"second shard first in the input",
       {{"m-00002-of-00002.gguf", 20}, {"a.gguf", 1}, {"m-00001-of-00002.gguf", 10}},
       {{"a.gguf", 1}, {"m-00001-of-00002.gguf", 30}}},
      {"missing shard", {{"m-00001-of-00002.gguf", 10}}, {}},
      {"only the second shard", {{"m-00002-of-00002.gguf", 20}, {"x.txt", 1}}, {}},
      {"zero count", {{"m-00000-of-00000.gguf", 20}}, {}},
      {"count above the number of entries", {{"m-00001-of-00003.gguf", 1}, {"m-00002-of-00003.gguf", 1}}, {}},
      {"sum overflows", {{"m-00001-of-00002.gguf", big}, {"m-00002-of-00002.gguf", 10}}, {}},
      {"later size of a repeated name counts",
       {{"m-00001-of-00002.gguf", 10}, {"m-00002-of-00002.gguf", 20}, {"m-00002-of-00002.gguf", 5}},
       {{"m-00001-of-00002.gguf", 15}}},
      {"projectors left out",
       {{"mmproj-model-f16.gguf", 1}, {"model-mmproj.gguf", 1}, {"folder/mmproj.gguf", 1}, {"mmproj/model.gguf", 7}},
       {{"mmproj/model.gguf", 7}}},
      {"other files left out", {{"README.md", 1}, {"model.bin", 1}, {"model.GGUF", 1}, {"z.gguf", 2}, {"b.gguf", 3}},
       {{"z.gguf", 2}, {"b.gguf", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::uint64_t>> got;
    for (const ListedModel& m : model_file_list(c.in)) got.emplace_back(m.path, m.size);
    // The vectors are compared in order, so this also pins that the input order is kept: `z.gguf`
    // stays before `b.gguf`.
    EXPECT_EQ(got, c.out);
  }
}

// Gives each test its own folder. The process id and the test name are part of the path, so tests
// running in parallel processes do not see each other's files.
class ModelFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("torvex_model_lists_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a folder left by an interrupted run could carry this same name.
    // Clearing it first keeps stale models out of the listing.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void file(const std::string& rel, std::size_t bytes) {
    fs::create_directories((root_ / rel).parent_path());
    // The stream is a temporary: it closes at the end of this statement, so the full size is on
    // disk before a listing reads it.
    std::ofstream(root_ / rel, std::ios::binary) << std::string(bytes, 'x');
  }
  std::vector<std::pair<std::string, std::uint64_t>> listed() {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const LocalModel& m : list_model_files(root_)) {
      // Checking here that each path is the root joined with the name lets the tests compare names
      // and sizes alone.
      EXPECT_EQ(m.path, root_ / m.name);
      out.emplace_back(m.name, m.size);
    }
    return out;
  }
  fs::path root_;
};

// `sub/deeper/c.gguf` lies two folders down and is listed; `deepest/d.gguf` lies three down and is
// not. Byte order puts `B` (0x42) before `a` (0x61), which a case-insensitive sort would swap.
TEST_F(ModelFolder, TwoLevelsDeepSortedByBytes) {
  file("a.gguf", 1);
  file("B.gguf", 2);
  file("sub/b.gguf", 3);
  file("sub/deeper/c.gguf", 4);
  file("sub/deeper/deepest/d.gguf", 5);
  file("sub/mmproj-x.gguf", 6);
  file("notes.txt", 7);
  using L = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(listed(), (L{{"B.gguf", 2}, {"a.gguf", 1}, {"sub/b.gguf", 3}, {"sub/deeper/c.gguf", 4}}));
}

// The two x shards merge to 10 + 20 = 30, while y lacks its first shard and drops out. Links to
// folders are followed, so one file on disk shows up twice, once under each folder name.
TEST_F(ModelFolder, SplitSetsAndLinks) {
  file("x-00001-of-00002.gguf", 10);
  file("x-00002-of-00002.gguf", 20);
  file("y-00002-of-00002.gguf", 20);
  file("real/z.gguf", 3);
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  using L = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(listed(), (L{{"linked/z.gguf", 3}, {"real/z.gguf", 3}, {"x-00001-of-00002.gguf", 30}}));
}

// A root that does not exist and a root that is a regular file both give an empty list, not an
// exception.
TEST_F(ModelFolder, MissingFolderIsEmpty) {
  EXPECT_TRUE(list_model_files(root_ / "absent").empty());
  file("plain", 1);
  EXPECT_TRUE(list_model_files(root_ / "plain").empty());
}

std::vector<std::string> names(const std::vector<LocalModel>& models) {
  std::vector<std::string> out;
  for (const LocalModel& m : models) out.push_back(m.name);
  return out;
}

// The listed name is `hf/`, then the folder name without `models--` and with each further `--`
// turned into a slash, then the file's path inside the chosen snapshot. Thus `models--a--b--c`
// becomes `hf/a/b/c`.
TEST_F(ModelFolder, HubCacheSnapshots) {
  // refs/main names the snapshot (a trailing line break does not matter).
  file("models--org--repo/snapshots/abc/m.gguf", 4);
  file("models--org--repo/snapshots/old/stale.gguf", 4);
  fs::create_directories(root_ / "models--org--repo/refs");
  std::ofstream(root_ / "models--org--repo/refs/main") << "abc\n";
  // Without refs/main the newest snapshot counts.
  file("models--a--b--c/snapshots/s1/one.gguf", 1);
  file("models--a--b--c/snapshots/s2/two.gguf", 2);
  // The times are set by hand because folders made in quick succession may share a timestamp. This
  // has to come after the files are written, since adding a file to a folder updates the folder's
  // own time.
  fs::last_write_time(root_ / "models--a--b--c/snapshots/s1", fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(root_ / "models--a--b--c/snapshots/s2", fs::file_time_type::clock::now() - std::chrono::hours(1));
  // No snapshots, and a folder that is not a repository, contribute nothing.
  fs::create_directories(root_ / "models--empty--repo");
  file("datasets--x--y/snapshots/s/d.gguf", 1);
  std::vector<std::string> got = names(hub_cache_models(root_));
  std::sort(got.begin(), got.end());  // repositories come in folder order
  EXPECT_EQ(got, (std::vector<std::string>{"hf/a/b/c/two.gguf", "hf/org/repo/m.gguf"}));
  for (const LocalModel& m : hub_cache_models(root_)) {
    if (m.name == "hf/org/repo/m.gguf") {
      EXPECT_EQ(m.path, root_ / "models--org--repo/snapshots/abc/m.gguf");
    }
  }
  EXPECT_TRUE(hub_cache_models(root_ / "absent").empty());
}

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // Keeps the old value before changing it, as a copy because `setenv` may invalidate what
  // `getenv` returned. An unset variable is kept as `nullopt`, distinct from one set to the empty
  // string.
  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    // Undone newest first, because a variable may be set several times. `HF_HUB_CACHE` is saved
    // three times in the test below, and the value from before the test is the one that must be
    // written last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first, it->second->c_str(), 1);
      else ::unsetenv(it->first);
    }
  }

 private:
  // Names are held as bare pointers, so they must outlive the guard; string literals do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(ModelFolder, CachedModelsFromTheEnvironment) {
  file("home/.cache/huggingface/hub/models--o--r/snapshots/s/h.gguf", 1);
  file("home/.cache/llama.cpp/l.gguf", 2);
  file("hfhome/hub/models--o--r2/snapshots/s/h2.gguf", 1);
  file("xdg/llama.cpp/sub/x.gguf", 3);
  EnvGuard env;
  env.set("HOME", (root_ / "home").string());
  // Cleared so that the settings of the machine running the tests cannot redirect the lookup; what
  // remains is the default location under `HOME`.
  for (const char* n : {"USERPROFILE", "XDG_CACHE_HOME", "HF_HUB_CACHE", "HF_HOME", "LLAMA_CACHE"}) env.set(n, std::nullopt);
  EXPECT_EQ(names(cached_model_list()), (std::vector<std::string>{"hf/o/r/h.gguf", "llama.cpp/l.gguf"}));
  // An empty HF_HUB_CACHE leaves the choice to HF_HOME; XDG_CACHE_HOME moves the llama.cpp cache.
  env.set("HF_HUB_CACHE", "");
  env.set("HF_HOME", (root_ / "hfhome").string());
  env.set("XDG_CACHE_HOME", (root_ / "xdg").string());
  EXPECT_EQ(names(cached_model_list()), (std::vector<std::string>{"hf/o/r2/h2.gguf", "llama.cpp/sub/x.gguf"}));
  // The more specific variables win although `HF_HOME` and `XDG_CACHE_HOME` are still set. They
  // name the cache folder itself, whereas the other two name a parent to which `hub` or
  // `llama.cpp` is added.
  env.set("LLAMA_CACHE", (root_ / "home/.cache/llama.cpp").string());
  env.set("HF_HUB_CACHE", (root_ / "home/.cache/huggingface/hub").string());
  EXPECT_EQ(names(cached_model_list()), (std::vector<std::string>{"hf/o/r/h.gguf", "llama.cpp/l.gguf"}));
}

}  // namespace
}  // namespace torvex
