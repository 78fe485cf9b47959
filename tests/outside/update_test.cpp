// Versions, the release feed and the replacement of an executable, against
// the loopback HTTPS fixture and a copy of an executable in a temporary folder.
#include "outside/update.hpp"

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "https_fixture.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

// A path that can't be opened reads as an empty string, so a missing file fails a content check by
// its text instead of by an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two hex digits per byte, with the leading zero kept, give the 64 lower-case characters that
// publish() puts after "sha256:".
std::string sha256_hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

TEST(Versions, ParseAndCompare) {
  // Repeated leading "v" letters are skipped and a plus sign before a number is accepted, so
  // "+1.+2" parses to 1, 2.
  EXPECT_EQ(parse_version("vv1.6.0"), (std::vector<std::uint64_t>{1, 6, 0}));
  EXPECT_EQ(parse_version("+1.+2"), (std::vector<std::uint64_t>{1, 2}));
  // Empty parts, suffixes, a minus sign, a lone sign and a capital V are refused. The last entry
  // is 2^64, one more than a 64-bit part can hold, and must fail instead of wrapping to 0.
  for (const char* bad : {"V1.6.0", "1.5.1-beta", "1..2", "", "v", "1.-2", "+", "1.0-rc1", "18446744073709551616"})
    EXPECT_FALSE(parse_version(bad)) << bad;
  for (const char* newer : {"1.5.1", "v1.6", "2", "1.5.0.1", "vv1.6.0"}) EXPECT_TRUE(is_newer_release(newer)) << newer;
  // "1.5" counts as equal to 1.5.0, and text that does not parse is never newer.
  for (const char* not_newer : {"1.5.0", "v1.5.0", "1.4.9", "1.5", "1.5.1-beta", "V1.6.0"})
    EXPECT_FALSE(is_newer_release(not_newer)) << not_newer;
}

TEST(Versions, PackageManagedPaths) {
  for (const char* yes : {"/usr/bin/pelmorotorvex", "/opt/x/pelmorotorvex",
                          "C:\\Users\\me\\AppData\\Local\\Microsoft\\WinGet\\Packages\\x\\p.exe", "C:\\Users\\me\\SCOOP\\Apps\\p\\p.exe"})
    EXPECT_TRUE(is_package_managed(yes)) << yes;
  // The system folder has to stand at the start of the path and be followed by something: "/usr"
  // alone and "/tmp/usr/x" don't count.
  for (const char* no : {"/home/me/bin/pelmorotorvex", "/usr", "/tmp/usr/x"}) EXPECT_FALSE(is_package_managed(no)) << no;
  EXPECT_EQ(sibling_with_extension("/a/pelmorotorvex.exe", "new"), "/a/pelmorotorvex.new");
  EXPECT_EQ(sibling_with_extension("/a/pelmorotorvex", "old"), "/a/pelmorotorvex.old");
}

// One HTTPS server and one data folder serve the whole suite, while each test gets its own folder
// and executable. The feed is shared and overwritten, so a test has to write the feed it needs
// before calling run_update.
class Update : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("torvex_update_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(root_);
    ca_ = fixture::make_test_authority(root_ / "ca");
    server_ = new fixture::LoopbackServer(fixture::start_https_fixture(ca_, root_ / "data"));
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(root_);
  }
  void SetUp() override {
    ASSERT_GT(server_->port, 0);
    at_ = fixture::endpoints_for(*server_, ca_);
    dir_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    exe_ = dir_ / "pelmorotorvex";
    fixture::write_text(exe_, "old program");
    // An unusual mode, so that a test can tell whether the replacement took over the permissions
    // of the old file.
    fs::permissions(exe_, fs::perms(0750));
    ctx_.at = at_;
    ctx_.executable = exe_;
    ctx_.say = [this](std::string_view line) { said_.emplace_back(line); };
  }
  // Publishes a release whose asset holds `content`; `json_extra` replaces
  // the asset's size and digest members when given.
  void publish(const std::string& tag, const std::string& content, const std::string& asset_json = "") {
    fixture::write_text(root_ / "data/assets/pelmorotorvex-linux-x86_64", content);
    const std::string asset =
        asset_json.empty() ? fmt::format(R"("size": {}, "digest": "sha256:{}")", content.size(), sha256_hex(content)) : asset_json;
    // The first asset has only a name, so the right one has to be found by name and not by
    // position. Doubled braces are fmt's escape for literal ones.
    fixture::write_text(root_ / "data/feed.json",
                        fmt::format(R"({{"tag_name": "{}", "assets": [{{"name": "other"}}, {{"name": "pelmorotorvex-linux-x86_64",
                                    "browser_download_url": "{}/assets/pelmorotorvex-linux-x86_64", {}}}]}})",
                                    tag, at_.hub, asset));
  }
  void expect_unchanged() {
    EXPECT_EQ(read_file(exe_), "old program");
    EXPECT_FALSE(fs::exists(dir_ / "pelmorotorvex.new"));
  }
  static inline fs::path root_;
  static inline fixture::TestAuthority ca_;
  static inline fixture::LoopbackServer* server_ = nullptr;
  OutsideEndpoints at_;
  fs::path dir_, exe_;
  UpdateContext ctx_;
  std::vector<std::string> said_;
};

TEST_F(Update, ReplacesTheExecutableWithVerifiedBytes) {
  // 3,000,000 bytes show as "3.0 MB" in the progress line, which counts a megabyte as 10^6 bytes.
  const std::string program(3'000'000, 'n');
  publish("v1.6.0", program);
  // A stale ".new" that is a link: removed, never written through.
  fixture::write_text(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", dir_ / "pelmorotorvex.new");
  auto r = run_update(false, ctx_);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_file(exe_), program);
  EXPECT_EQ(read_file(dir_ / "pelmorotorvex.old"), "old program");
  EXPECT_EQ(read_file(dir_ / "victim"), "keep");
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(said_, (std::vector<std::string>{"downloading PelmoroTorvex v1.6.0 (3.0 MB)",
                                             "updated 1.5.0 -> v1.6.0: " + exe_.string()}));
}

TEST_F(Update, NewestAndCheckOnly) {
  publish("v1.5.0", "x");
  ASSERT_TRUE(run_update(false, ctx_));
  publish("1.4.9", "x");
  ASSERT_TRUE(run_update(true, ctx_));
  // With no assets listed, a check-only run still succeeds, because it needs just the tag.
  fixture::write_text(root_ / "data/feed.json", R"({"tag_name": "1.6", "assets": []})");
  ASSERT_TRUE(run_update(true, ctx_));
  ASSERT_EQ(said_.size(), 3u);
  EXPECT_EQ(said_[0], "PelmoroTorvex 1.5.0 is the newest release");
  EXPECT_EQ(said_[1], said_[0]);
  EXPECT_TRUE(said_[2].starts_with("PelmoroTorvex 1.6 is out (this is 1.5.0): ")) << said_[2];
  expect_unchanged();
}

// The cases share one folder, so a file left over from one refusal would make the following checks
// fail too.
TEST_F(Update, RefusedReleasesChangeNothing) {
  const std::string program = "new program";
  struct Case {
    std::string content;
    std::string asset;  // "" = correct size and digest
    // The first case serves 10 bytes where 11 are announced, the second has the right size but the
    // digest of other text, the third has no digest. The fourth names the right asset without a
    // size, which is reported as having no binary.
    std::string error;
  } cases[] = {
      {program.substr(0, program.size() - 1), fmt::format(R"("size": {}, "digest": "sha256:{}")", program.size(), sha256_hex(program)),
       "received 10 of 11 bytes; nothing was changed"},
      {program, fmt::format(R"("size": {}, "digest": "sha256:{}")", program.size(), sha256_hex("other")),
       "the download of pelmorotorvex-linux-x86_64 does not match its published checksum; nothing was changed"},
      {program, fmt::format(R"("size": {})", program.size()),
       "release v2 publishes no checksum for pelmorotorvex-linux-x86_64; nothing was changed"},
      {program, R"("digest": "sha256:00")", "release v2 has no binary for this platform; build it from source or see " + at_.releases_page},
  };
  for (const auto& c : cases) {
    publish("v2", c.content, c.asset);
    auto r = run_update(false, ctx_);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().full(), c.error);
    expect_unchanged();
  }
}

TEST_F(Update, FailedMoveIsRolledBack) {
  publish("v2", "new program");
  int calls = 0;
  // Only the second rename fails, the one that puts the new binary in place. Other calls reach the
  // real function, so the old program can be moved back afterwards.
  ctx_.rename = [&](const char* from, const char* to) {
    if (++calls == 2) {
      errno = EACCES;
      return -1;
    }
    return ::rename(from, to);
  };
  auto r = run_update(false, ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("put the new binary at " + exe_.string() + ": ")) << r.error().full();
  EXPECT_EQ(read_file(exe_), "old program");
}

TEST_F(Update, FeedFailures) {
  fixture::write_text(root_ / "data/feed.json", R"({"name": "no tag"})");
  auto r = run_update(false, ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "the release has no tag");
  OutsideEndpoints other = at_;
  // The server's certificate does not chain to this other authority, so the request fails before
  // the tagless feed is read. Only message() is compared, which leaves the wording of the TLS
  // cause open.
  other.ca_file = ca_.other_ca;
  ctx_.at = other;
  r = run_update(true, ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ask GitHub for the latest release");
  EXPECT_TRUE(said_.empty());
}

TEST_F(Update, BackgroundCheckSwitch) {
  OutsideEndpoints unreachable = at_;
  // Nothing is expected to listen on this loopback port, so a check that does start cannot reach
  // the real feed.
  unreachable.release_api = "https://127.0.0.1:1";
  ::setenv("TORVEX_NO_UPDATE_CHECK", "1", 1);
  EXPECT_FALSE(start_update_check(unreachable));
  // Only the value "1" switches the check off; "0", "true" and an empty value leave it on.
  for (const char* on : {"true", "0", ""}) {
    ::setenv("TORVEX_NO_UPDATE_CHECK", on, 1);
    EXPECT_TRUE(start_update_check(unreachable)) << on;
  }
  ::unsetenv("TORVEX_NO_UPDATE_CHECK");
}

}  // namespace
}  // namespace torvex
