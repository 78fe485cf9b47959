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

// Private folders: every level made is 0700 even under an empty umask; a
// level already there keeps its mode; a file in the way is an error naming
// the folder asked for.
TEST_F(AtomicWrite, PrivateFoldersAreTheUsersOwn) {
  fs::create_directories(dir_ / "shared");
  fs::permissions(dir_ / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const mode_t mask = ::umask(0);
  const Result<void> made = create_private_folders((dir_ / "shared/a/b/").string());
  const Result<void> again = create_private_folders((dir_ / "shared/a/b").string());
  ::umask(mask);
  ASSERT_TRUE(made) << made.error().full();
  ASSERT_TRUE(again) << again.error().full();
  for (const char* d : {"shared/a", "shared/a/b"})
    EXPECT_EQ(fs::status(dir_ / d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  EXPECT_EQ(fs::status(dir_ / "shared").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(write_file_atomic((dir_ / "file").string(), bytes("x")));
  const std::string blocked = (dir_ / "file/below").string();
  const Result<void> r = create_private_folders(blocked);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("create " + blocked + ": ")) << r.error().full();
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

// Private files are the user's own whatever the umask, shared ones 0644
// (less the umask); a replaced file takes the new mode.
TEST_F(AtomicWrite, ModesFollowTheAccess) {
  const std::string path = (dir_ / "state.bin").string();
  const mode_t mask = ::umask(0);
  ASSERT_TRUE(write_file_atomic(path, bytes("shared")));
  const fs::perms shared = fs::status(path).permissions() & fs::perms::all;
  ASSERT_TRUE(write_file_atomic(path, bytes("private"), FileAccess::Private));
  const fs::perms mine = fs::status(path).permissions() & fs::perms::all;
  ::umask(mask);
  EXPECT_EQ(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(mine, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*read_file(path), "private");
}

// What is already in the folder stays as it is: a link at a fixed temporary
// name, a file of that name, a stale temporary of a crash.
TEST_F(AtomicWrite, LeavesLinksAndOtherTemporariesAlone) {
  const fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  ASSERT_TRUE(write_file_atomic((outside / "victim").string(), bytes("untouched")));
  fs::create_symlink(outside / "victim", dir_ / "a.tmp");
  fs::create_symlink(outside / "victim", dir_ / "a.bin.tmp");
  ASSERT_TRUE(write_file_atomic((dir_ / ".a.bin.00000000deadbeef.tmp").string(), bytes("stale")));
  ASSERT_TRUE(write_file_atomic((dir_ / "a.bin").string(), bytes("new")));
  EXPECT_EQ(*read_file((dir_ / "a.bin").string()), "new");
  EXPECT_EQ(*read_file((outside / "victim").string()), "untouched");
  EXPECT_TRUE(fs::is_symlink(dir_ / "a.tmp"));
  EXPECT_EQ(*read_file((dir_ / ".a.bin.00000000deadbeef.tmp").string()), "stale");
  EXPECT_EQ(names(), (std::vector<std::string>{".a.bin.00000000deadbeef.tmp", "a.bin", "a.bin.tmp", "a.tmp",
                                               "outside"}));
}

// A filler's error is returned naming the file; the old file stays and the
// temporary goes.
TEST_F(AtomicWrite, AFailedFillKeepsTheOldFile) {
  const std::string path = (dir_ / "cache.bin").string();
  ASSERT_TRUE(write_file_atomic(path, bytes("old")));
  auto r = write_file_atomic(path, FileAccess::Private, [](int fd) -> Result<void> {
    if (::write(fd, "half", 4) != 4) return fail("short write");
    return fail("disk full");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "write " + path + ": disk full");
  EXPECT_EQ(*read_file(path), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"cache.bin"});
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

TEST(LargePageRoom, WholeLargePagesOnTheirBoundaryZeroedAndWritable) {
  for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, kLargePage, 3 * kLargePage / 2 + 5}) {
    SCOPED_TRACE(bytes);
    auto room = LargePageRoom::make(bytes);
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(room->data()) % kLargePage, 0u);
    EXPECT_EQ(room->size() % kLargePage, 0u);
    EXPECT_GE(room->size(), std::max<std::size_t>(bytes, 1));
    EXPECT_LT(room->size(), std::max<std::size_t>(bytes, 1) + kLargePage);
    // Every byte of the room is there, zeroed, from the first to the last.
    EXPECT_EQ(room->data()[0], 0);
    EXPECT_EQ(room->data()[room->size() - 1], 0);
    room->data()[0] = 7;
    room->data()[room->size() - 1] = 9;
    LargePageRoom moved = std::move(*room);
    EXPECT_EQ(room->data(), nullptr);
    EXPECT_EQ(room->size(), 0u);
    EXPECT_EQ(moved.data()[0], 7);
    EXPECT_EQ(moved.data()[moved.size() - 1], 9);
  }
}

TEST(LargePageAllocator, LargeArraysOnLargePageBoundariesKeepTheirValuesAsTheyGrow) {
  std::vector<float, LargePageAllocator<float>> rows;
  rows.reserve(16);
  for (int i = 0; i < 16; ++i) rows.push_back(static_cast<float>(i));
  // Past a large page the array moves onto room of its own on a boundary.
  rows.reserve(kLargePage / sizeof(float) + 1);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(rows.data()) % kLargePage, 0u);
  rows.resize(kLargePage / sizeof(float) + 1, 2.5f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rows[i], static_cast<float>(i));
  EXPECT_EQ(rows.back(), 2.5f);
  // Copies and moves between sizes on either side of a large page.
  std::vector<float, LargePageAllocator<float>> copy = rows;
  EXPECT_EQ(copy, rows);
  copy.resize(8);
  copy.shrink_to_fit();
  EXPECT_EQ(copy[7], 7.0f);
}

}  // namespace
}  // namespace torvex
