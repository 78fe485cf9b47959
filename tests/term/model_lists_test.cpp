// Split-file names, the model list of a flat file list, and the models of a
// folder on disk.
#include "term/model_lists.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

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
  const std::uint64_t big = UINT64_MAX - 5;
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
    EXPECT_EQ(got, c.out);
  }
}

class ModelFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("torvex_model_lists_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void file(const std::string& rel, std::size_t bytes) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << std::string(bytes, 'x');
  }
  std::vector<std::pair<std::string, std::uint64_t>> listed() {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const LocalModel& m : list_model_files(root_)) {
      EXPECT_EQ(m.path, root_ / m.name);
      out.emplace_back(m.name, m.size);
    }
    return out;
  }
  fs::path root_;
};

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

TEST_F(ModelFolder, SplitSetsAndLinks) {
  file("x-00001-of-00002.gguf", 10);
  file("x-00002-of-00002.gguf", 20);
  file("y-00002-of-00002.gguf", 20);
  file("real/z.gguf", 3);
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  using L = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(listed(), (L{{"linked/z.gguf", 3}, {"real/z.gguf", 3}, {"x-00001-of-00002.gguf", 30}}));
}

TEST_F(ModelFolder, MissingFolderIsEmpty) {
  EXPECT_TRUE(list_model_files(root_ / "absent").empty());
  file("plain", 1);
  EXPECT_TRUE(list_model_files(root_ / "plain").empty());
}

}  // namespace
}  // namespace torvex
