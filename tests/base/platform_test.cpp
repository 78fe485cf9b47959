#include "base/platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace torvex {
namespace {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "torvex_atomic_XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(dir_)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  fs::path dir_;
};

// Files of state and keys are read only when they are regular files: a FIFO
// (which would block the read until a writer comes), a folder or a device is
// refused at once, naming the path; a missing file keeps its errno.
TEST_F(AtomicWrite, ReadRegularFileRefusesWhatIsNoRegularFile) {
  const std::string plain = (dir_ / "plain.txt").string();
  ASSERT_TRUE(write_file_atomic(plain, bytes("state")));
  EXPECT_EQ(read_regular_file(plain).value(), "state");
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      {fifo, "open " + fifo + ": not a regular file"},
      {dir_.string(), "open " + dir_.string() + ": "},
      {"/dev/null", "open /dev/null: not a regular file"},
  };
  for (const Case& c : cases) {
    auto r = read_regular_file(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().full().starts_with(c.message)) << r.error().full();
  }
  auto missing = read_regular_file((dir_ / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().back().code, ENOENT);
}

TEST_F(AtomicWrite, ReplacesTheWholeFileAndLeavesNoTemporary) {
  const std::string path = (dir_ / "state.json").string();
  const std::string longer(100000, 'x');
  ASSERT_TRUE(write_file_atomic(path, bytes(longer)));
  ASSERT_TRUE(write_file_atomic(path, bytes("short")));
  auto text = read_file(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "short");  // nothing of the longer file survives
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
  ASSERT_TRUE(write_file_atomic(path, bytes("")));
  EXPECT_EQ(*read_file(path), "");
}

TEST_F(AtomicWrite, PathsWithoutAFolderPartWriteIntoTheWorkingFolder) {
  // The folder synced after the rename is then the working folder.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  auto r = write_file_atomic("plain.txt", bytes("here"));
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*read_file((dir_ / "plain.txt").string()), "here");
  EXPECT_EQ(names(), std::vector<std::string>{"plain.txt"});
}

TEST_F(AtomicWrite, AMissingFolderFailsNamingTheFile) {
  const std::string path = (dir_ / "absent" / "x.json").string();
  auto r = write_file_atomic(path, bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find(path), std::string::npos) << r.error().full();
  EXPECT_TRUE(names().empty());
}

TEST_F(AtomicWrite, ARenameOntoAFolderFailsAndRemovesTheTemporary) {
  fs::create_directory(dir_ / "taken");
  fs::create_directory(dir_ / "taken" / "inside");
  auto r = write_file_atomic((dir_ / "taken").string(), bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("rename"), std::string::npos) << r.error().full();
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace torvex
