// The hub client and the download against the loopback HTTPS fixture.
#include "outside/hub.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/file.h>

#include "https_fixture.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

// Deterministic filler: the same n and seed give the same string again, so tests rebuild the
// expected contents instead of storing them. A smaller n yields a prefix of a larger one:
// bytes(100, 23) is the first 100 bytes of bytes(300, 23), which is how a plausible half-finished
// download is made.
std::string bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  // Unsigned 32-bit arithmetic wraps by definition, so no seed can overflow into undefined
  // behaviour here or in the loop.
  std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat quickly: with an odd
    // factor and an odd increment the lowest bit just flips at every step.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Lower-case hex, two digits per byte with leading zeros kept, so 64 characters. It computes the
// digest independently of the download code, both for the pinned listing and for the expected
// error text.
std::string sha256_hex(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// A full 40-digit commit. Part names show its first 12 digits, while the hash in the name covers
// all 40.
const std::string kRevA = "0123456789abcdef0123456789abcdef01234567";

// A missing file reads as an empty string rather than an error, so comparing against non-empty
// expected bytes also proves that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HubNames, RepositoryNames) {
  for (const char* ok : {"org/model", "Org.Name/model_v2-GGUF", "a/b"}) EXPECT_TRUE(is_hub_repo_name(ok)) << ok;
  // The last literal is split after \xB3 because a hex escape swallows all the hex digits after
  // it, and the "de" of "del" would count as such.
  for (const char* bad : {"org", "/model", "org/", "./model", "org/..", "org/a/b", "org/mo del", "org/m\xC3\xB3" "del"})
    EXPECT_FALSE(is_hub_repo_name(bad)) << bad;
}

TEST(HubNames, SavedAndPartialNames) {
  struct Case {
    const char* rfilename;
    const char* saved;  // nullptr: not saved
  } cases[] = {
      {"model.gguf", "model.gguf"},   {"dir/../evil.gguf", "evil.gguf"}, {"q4/m.gguf", "m.gguf"},
      {"c:evil.gguf", nullptr},       {".hidden.gguf", nullptr},         {"a\\b.gguf", nullptr},
      {"x\x01.gguf", nullptr},        {"x\xC2\x85.gguf", nullptr},       {".gguf", nullptr},
      {"model.GGUF", nullptr},        {"dir/", nullptr},                 {"m\xC3\xA9.gguf", "m\xC3\xA9.gguf"},
  };
  // Only the part after the last slash is saved, so dir/../evil.gguf passes here as evil.gguf; it
  // is the URL path check below that refuses it. Bytes outside ASCII are not refused as such: C3
  // A9, a letter, is kept, while C2 85, a control character in UTF-8, is not. The suffix match is
  // case-sensitive.
  for (const auto& c : cases) {
    const auto s = saved_file_name(c.rfilename);
    if (c.saved) EXPECT_EQ(s, c.saved) << c.rfilename;
    else EXPECT_FALSE(s) << c.rfilename;
  }
  // Known FNV-1a values pin the hash itself. The expected part names below are built with the same
  // function, so without these two lines a changed hash would go unnoticed and part files already
  // on disk would no longer be found.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  // The visible prefix is the local file name; the hash is taken over repo, slash and path in the
  // repo. Two repos offering the same m.gguf therefore get separate part files in one folder.
  EXPECT_EQ(partial_file_name("m.gguf", "o/r", std::nullopt, "m.gguf"), fmt::format("m.gguf.{:016x}.part", fnv1a64("o/r/m.gguf")));
  EXPECT_NE(partial_file_name("m.gguf", "o/r", std::nullopt, "m.gguf"), partial_file_name("m.gguf", "o/s", std::nullopt, "m.gguf"));
  // A commit goes into the name: parts of two commits never meet.
  EXPECT_EQ(partial_file_name("m.gguf", "o/r", kRevA, "m.gguf"),
            fmt::format("m.gguf.{:016x}.0123456789ab.part", fnv1a64("o/r/m.gguf@" + kRevA)));
  EXPECT_NE(partial_file_name("m.gguf", "o/r", kRevA, "m.gguf"),
            partial_file_name("m.gguf", "o/r", std::string(40, 'f'), "m.gguf"));
  // The slash stays as a separator while the space and the plus are percent-encoded within each
  // segment.
  EXPECT_EQ(hub_url_path("sub dir/a+b.gguf"), "sub%20dir/a%2Bb.gguf");
  for (const char* bad : {"dir/../evil.gguf", "./a.gguf", "a//b.gguf", "/a.gguf"}) EXPECT_FALSE(hub_url_path(bad)) << bad;
}

// The server, certificates and data folder are made once and shared by the tests of this suite;
// each test gets its own models folder. The server's request log is shared too and keeps growing,
// so a test notes the log size first and then looks only at entries from that index on.
class Hub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test runs at the same time apart. Ids get reused, so a folder left by
    // an earlier run is deleted before use.
    root_ = fs::temp_directory_path() / ("torvex_hub_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    ca_ = fixture::make_test_authority(root_ / "ca");
    data_ = root_ / "data";
    const std::string split = R"({"rfilename": "m-00001-of-00003.gguf", "size": 100}, {"rfilename": "m-00002-of-00003.gguf", "size": 200},)"
                              R"( {"rfilename": "m-00003-of-00003.gguf", "size": 300})";
    // A listing file is named after its repo with the slash turned into two underscores: org/split
    // is org__split.json.
    fixture::write_text(data_ / "listings/org__split.json", R"({"siblings": [{"rfilename": "README.md", "size": 9}, )" + split + "]}");
    fixture::write_text(data_ / "listings/org__mixed.json", R"({"siblings": [{"rfilename": "README.md"},
        {"rfilename": "model-Q4_K_M.gguf", "size": 5}, {"rfilename": "model-Q8_0-00001-of-00002.gguf", "size": 10},
        {"rfilename": "model-Q8_0-00002-of-00002.gguf", "size": 20}, {"rfilename": "mmproj-model-f16.gguf", "size": 1},
        {"size": 3}, 7, {"rfilename": "neg.gguf", "size": -1}, {"rfilename": "frac.gguf", "size": 2.5},
        {"rfilename": "whole.gguf", "size": 5.0}]})");
    fixture::write_text(data_ / "listings/org__array.json", "[]");
    fixture::write_text(data_ / "listings/org__nosiblings.json", "{}");
    fixture::write_text(data_ / "listings/org__empty.json", R"({"siblings": []})");
    fixture::write_text(data_ / "listings/gated__repo.json", R"({"siblings": []})");
    // Listed sizes against the files written below: one.gguf and big.gguf agree, unsized.gguf has
    // no size at all, and liar.gguf is listed with 100 bytes but holds 300.
    const std::string one = R"({"siblings": [{"rfilename": "q4/one.gguf", "size": 300}, {"rfilename": "big.gguf", "size": 3145728},
        {"rfilename": "dir/../evil.gguf", "size": 1}, {"rfilename": "c:evil.gguf", "size": 1}, {"rfilename": "unsized.gguf"},
        {"rfilename": "liar.gguf", "size": 100}]})";
    for (const char* owner : {"plain", "norange", "short", "redirhttp", "redirhost", "cancel", "gated"})
      fixture::write_text(data_ / "listings" / (std::string(owner) + "__r.json"), one);
    fixture::write_text(data_ / "listings/org__split.json", R"({"siblings": [{"rfilename": "README.md", "size": 9}, )" + split + "]}");
    // Each part has its own length and seed, so swapped or repeated parts cannot compare equal.
    // The lengths 100, 200 and 300 add up to the 600 expected as the model's size.
    for (int i = 1; i <= 3; ++i)
      fixture::write_text(data_ / "files" / fmt::format("m-{:05}-of-00003.gguf", i), bytes(static_cast<std::size_t>(i * 100), i));
    fixture::write_text(data_ / "files/q4/one.gguf", bytes(300, 7));
    fixture::write_text(data_ / "files/big.gguf", bytes(3145728, 8));
    fixture::write_text(data_ / "files/unsized.gguf", bytes(50, 9));
    fixture::write_text(data_ / "files/liar.gguf", bytes(300, 10));
    // A repository that names its commit and the SHA-256 of its files; the
    // commit's own one.gguf differs from the moving revision's.
    fixture::write_text(data_ / ("files@" + kRevA) / "one.gguf", bytes(300, 21));
    fixture::write_text(data_ / ("files@" + kRevA) / "bad.gguf", bytes(300, 22));
    fixture::write_text(data_ / "files/one.gguf", bytes(300, 23));
    // Doubled braces are fmt's escape for literal JSON braces. one.gguf is listed with its real
    // digest; bad.gguf gets 64 times the letter e, which its bytes do not hash to.
    fixture::write_text(data_ / "listings/pinned__r.json",
                        fmt::format(R"({{"sha": "{}", "siblings": [{{"rfilename": "one.gguf", "size": 300, "lfs": )"
                                    R"({{"sha256": "{}", "size": 300}}}}, {{"rfilename": "bad.gguf", "size": 300, )"
                                    R"("lfs": {{"sha256": "{}"}}}}]}})",
                                    kRevA, sha256_hex(bytes(300, 21)), std::string(64, 'e')));
    server_ = new fixture::LoopbackServer(fixture::start_https_fixture(ca_, data_));
  }
  static void TearDownTestSuite() {
    // The server object goes first, since the folder removed next holds the data and certificate
    // files it was started with.
    delete server_;
    fs::remove_all(root_);
  }
  // Runs before each test. HF_TOKEN is cleared because some tests set it and leave it set, and the
  // environment outlives a single test. A failed port check here keeps the test body from running.
  void SetUp() override {
    ASSERT_GT(server_->port, 0);
    ::unsetenv("HF_TOKEN");
    // A proxy configured on the developer's machine could otherwise receive the requests meant for
    // the loopback server.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    at_ = fixture::endpoints_for(*server_, ca_);
    // The folder is only named here, not created, so tests that write nothing into it first also
    // check that a download makes its own target folder.
    models_ = root_ / ("models_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(models_);
  }
  // Fetches the server's log as a JSON array with one entry per request, oldest first; the tests
  // read path, range, auth and host from it. This call is itself a request and may appear in later
  // logs, so callers filter by path. It sends no token.
  JsonValue requests() {
    HttpGetOptions o;
    o.ca_file = ca_.ca;
    auto r = http_get(at_.hub + "/log", o);
    EXPECT_TRUE(r);
    return *json_read(std::string(r->body.begin(), r->body.end()));
  }
  // The Range header of the last file request, "" when none was made since `from`.
  std::string last_range(std::size_t from) {
    // Three outcomes: "" when no file was requested, "(none)" when a file was requested without a
    // Range header, otherwise the header's value. With several file requests the last one wins.
    const JsonValue log = requests();
    std::string range;
    for (std::size_t i = from; i < log.size(); ++i) {
      const JsonValue& e = (*log.as_array())[i];
      // File requests are told from listing and log requests by "/resolve/" in their path.
      if (e.find("path")->as_string()->find("/resolve/") != std::string::npos)
        range = e.find("range")->is_string() ? *e.find("range")->as_string() : "(none)";
    }
    return range;
  }
  // The caller owns the SharedDownload, because tests read its progress or set its cancel flag
  // around the call.
  Result<void> download(const std::string& repo, const std::string& file, SharedDownload& p) {
    return download_hub_file(repo, file, models_, p, at_);
  }
  static inline fs::path root_, data_;
  static inline fixture::TestAuthority ca_;
  static inline fixture::LoopbackServer* server_ = nullptr;
  OutsideEndpoints at_;
  fs::path models_;
};

TEST_F(Hub, ListingSizesAndModels) {
  auto files = hub_repo_files("org/mixed", at_);
  ASSERT_TRUE(files) << files.error().full();
  // The object without a name and the bare 7 are dropped. A missing, negative or fractional size
  // becomes 0, and so does 5.0, since a size must be written as a whole number. Order follows the
  // listing.
  std::vector<HubFile> want = {{"README.md", 0}, {"model-Q4_K_M.gguf", 5}, {"model-Q8_0-00001-of-00002.gguf", 10},
                               {"model-Q8_0-00002-of-00002.gguf", 20}, {"mmproj-model-f16.gguf", 1}, {"neg.gguf", 0},
                               {"frac.gguf", 0}, {"whole.gguf", 0}};
  EXPECT_EQ(*files, want);
  // The README drops out and the three parts fold into one entry, named by the first part and
  // sized 100 + 200 + 300 = 600.
  auto models = hub_file_list("org/split", at_);
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].path, "m-00001-of-00003.gguf");
  EXPECT_EQ((*models)[0].size, 600u);
  // An empty siblings array is a valid repo without files; a missing array is the "no file list"
  // error tested below.
  auto empty = hub_repo_files("org/empty", at_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(Hub, ListingErrors) {
  struct Case {
    std::string repo;
    std::string message;
  } cases[] = {
      {"org/array", "no file list"},
      {"org/nosiblings", "no file list"},
      {"org", "org is not a Hugging Face repo name (owner/name)"},
      {"org/absent", "Hugging Face repo org/absent (check the name; a private or gated repo needs HF_TOKEN)"},
      {"gated/repo", "Hugging Face repo gated/repo (check the name; a private or gated repo needs HF_TOKEN)"},
  };
  // A malformed name is rejected with its own message, while an absent repo and a gated one share
  // a text that mentions both causes.
  for (const auto& c : cases) {
    auto r = hub_repo_files(c.repo, at_);
    ASSERT_FALSE(r) << c.repo;
    EXPECT_EQ(r.error().message(), c.message);
  }
  ::setenv("HF_TOKEN", "tok", 1);
  EXPECT_TRUE(hub_repo_files("gated/repo", at_));
  // The token is sent unchanged and never shows in an error.
  ::setenv("HF_TOKEN", " tok", 1);
  auto r = hub_repo_files("gated/repo", at_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full().find(" tok"), std::string::npos);
  // Two spaces: one separates the scheme from the token, the other belongs to the token. Taking
  // the last entry works only because the log reply does not end with the request that fetched it.
  EXPECT_EQ(*requests().as_array()->back().find("auth")->as_string(), "Bearer  tok");
  ::setenv("HF_TOKEN", "", 1);
  hub_repo_files("org/empty", at_);
  // An empty HF_TOKEN counts as unset, so no Authorization header is sent.
  EXPECT_TRUE(requests().as_array()->back().find("auth")->is_null());
}

TEST_F(Hub, OtherAuthorityIsRefused) {
  OutsideEndpoints other = at_;
  // The server's certificate is signed by the first authority, so trusting only the second makes
  // the TLS handshake fail before any listing is read.
  other.ca_file = ca_.other_ca;
  auto r = hub_repo_files("org/empty", other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Hugging Face repo org/empty (check the name; a private or gated repo needs HF_TOKEN)");
}

TEST_F(Hub, SplitModelDownloadsEveryPartInOrder) {
  SharedDownload p;
  // Asking for the middle part must fetch the whole set, starting from part one.
  auto r = download("org/split", "m-00002-of-00003.gguf", p);
  ASSERT_TRUE(r) << r.error().full();
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(read_file(models_ / fmt::format("m-{:05}-of-00003.gguf", i)), bytes(static_cast<std::size_t>(i * 100), i));
  EXPECT_EQ(p.progress.total, 600u);
  EXPECT_EQ(p.progress.done, 600u);
  // Counts folder entries: a leftover part file would make it more than three.
  EXPECT_EQ(std::distance(fs::directory_iterator(models_), fs::directory_iterator()), 3);
}

TEST_F(Hub, SelectionAndNameErrors) {
  SharedDownload p;
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"Q4/one.gguf", "plain/r has no model file Q4/one.gguf"},
      {"dir/../evil.gguf", "plain/r has a file name torvex does not save: \"dir/../evil.gguf\""},
      {"c:evil.gguf", "plain/r has a file name torvex does not save: \"c:evil.gguf\""},
  };
  // The first name differs from the listed one only in case, so matching is exact. The other two
  // are in the listing, which shows that they are refused for their names and not as absent.
  for (const auto& c : cases) {
    auto r = download("plain/r", c.file, p);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().full(), c.message);
  }
  EXPECT_FALSE(fs::exists(models_ / "evil.gguf"));
}

TEST_F(Hub, ExistingFinalFiles) {
  SharedDownload p;
  // The right size is enough: 300 wrong bytes are accepted because this listing has no SHA-256. No
  // file request is made, and the existing bytes count as done.
  fixture::write_text(models_ / "one.gguf", std::string(300, 'x'));
  const std::size_t before = requests().size();
  ASSERT_TRUE(download("plain/r", "q4/one.gguf", p));
  EXPECT_EQ(read_file(models_ / "one.gguf"), std::string(300, 'x'));
  EXPECT_EQ(p.progress.done, 300u);
  EXPECT_EQ(last_range(before), "");
  fixture::write_text(models_ / "one.gguf", std::string(299, 'x'));
  auto r = download("plain/r", "q4/one.gguf", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), (models_ / "one.gguf").string() + " already exists with another size; move it away to download q4/one.gguf");
  // Without a listed size there is nothing to compare, so an existing file of whatever length is
  // left as it is.
  fixture::write_text(models_ / "unsized.gguf", "anything");
  EXPECT_TRUE(download("plain/r", "unsized.gguf", p));
  EXPECT_EQ(read_file(models_ / "unsized.gguf"), "anything");
}

TEST_F(Hub, ResumeWithRangeOr200) {
  const std::string full = bytes(300, 7);
  for (const char* owner : {"plain", "norange"}) {
    // Both repos save to one.gguf. Without this the second round would find a finished file of the
    // listed size and request nothing.
    fs::remove_all(models_);
    const std::string repo = std::string(owner) + "/r";
    const fs::path partial = models_ / partial_file_name("one.gguf", repo, std::nullopt, "q4/one.gguf");
    fixture::write_text(partial, full.substr(0, 100));
    SharedDownload p;
    const std::size_t before = requests().size();
    auto r = download(repo, "q4/one.gguf", p);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(last_range(before), "bytes=100-");
    // If the server answers with the whole file, appending it to the kept 100 bytes would give
    // 400, so the comparison covers both kinds of answer.
    EXPECT_EQ(read_file(models_ / "one.gguf"), full) << owner;
    EXPECT_FALSE(fs::exists(partial));
  }
}

TEST_F(Hub, PartialFilesCompleteOrTooLarge) {
  const std::string full = bytes(300, 7);
  const fs::path partial = models_ / partial_file_name("one.gguf", "plain/r", std::nullopt, "q4/one.gguf");
  SharedDownload p;
  fixture::write_text(partial, full);
  std::size_t before = requests().size();
  ASSERT_TRUE(download("plain/r", "q4/one.gguf", p));
  EXPECT_EQ(last_range(before), "");  // moved without a request
  EXPECT_EQ(read_file(models_ / "one.gguf"), full);
  fs::remove_all(models_);
  // 305 bytes against 300 listed: the part cannot be a prefix of the file, so it is discarded.
  // Starting over still sends a Range header, "bytes=0-".
  fixture::write_text(partial, full + "extra");
  before = requests().size();
  ASSERT_TRUE(download("plain/r", "q4/one.gguf", p));
  EXPECT_EQ(last_range(before), "bytes=0-");
  EXPECT_EQ(read_file(models_ / "one.gguf"), full);
  // No listed size: a partial file cannot be known complete, so it starts over.
  fs::remove_all(models_);
  const fs::path unsized = models_ / partial_file_name("unsized.gguf", "plain/r", std::nullopt, "unsized.gguf");
  fixture::write_text(unsized, bytes(50, 9));
  before = requests().size();
  ASSERT_TRUE(download("plain/r", "unsized.gguf", p));
  EXPECT_EQ(last_range(before), "bytes=0-");
  EXPECT_EQ(read_file(models_ / "unsized.gguf"), bytes(50, 9));
}

TEST_F(Hub, ShortAndLongBodies) {
  SharedDownload p;
  auto r = download("short/r", "q4/one.gguf", p);
  ASSERT_FALSE(r);
  const fs::path partial = models_ / partial_file_name("one.gguf", "short/r", std::nullopt, "q4/one.gguf");
  EXPECT_TRUE(r.error().full().starts_with("download q4/one.gguf")) << r.error().full();
  // Half of the listed 300 bytes arrived. They stay under the part name for a later resume, and
  // the final name never appears for an incomplete file.
  EXPECT_EQ(fs::file_size(partial), 150u);
  EXPECT_FALSE(fs::exists(models_ / "one.gguf"));
  // The hub sends more than it listed: stopped, nothing kept.
  r = download("plain/r", "liar.gguf", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "liar.gguf: the hub sent more than the listed 100 bytes");
  EXPECT_FALSE(fs::exists(models_ / "liar.gguf"));
  EXPECT_FALSE(fs::exists(models_ / partial_file_name("liar.gguf", "plain/r", std::nullopt, "liar.gguf")));
}

TEST_F(Hub, CancelKeepsThePartThenResumes) {
  SharedDownload p;
  // Setting the flag before the start avoids any timing: the download still stores its first 1 MiB
  // and then stops, so the part's size is exact.
  p.progress.cancel = true;
  auto r = download("plain/r", "big.gguf", p);
  ASSERT_FALSE(r);
  const fs::path partial = models_ / partial_file_name("big.gguf", "plain/r", std::nullopt, "big.gguf");
  EXPECT_EQ(r.error().full(), "cancelled (" + partial.string() + " kept, the next download of this file resumes it)");
  EXPECT_EQ(fs::file_size(partial), 1u << 20);
  EXPECT_EQ(p.progress.done, 1u << 20);
  // The flag is the caller's to clear before the same object is used again.
  p.progress.cancel = false;
  const std::size_t before = requests().size();
  r = download("plain/r", "big.gguf", p);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(last_range(before), "bytes=1048576-");
  EXPECT_EQ(read_file(models_ / "big.gguf"), bytes(3145728, 8));
  // Progress counts the resumed 1048576 bytes as well as the 2097152 fetched now.
  EXPECT_EQ(p.progress.done, 3145728u);
}

// The path of the last file request since `from`.
std::string last_file_path(const JsonValue& log, std::size_t from) {
  std::string path;
  for (std::size_t i = from; i < log.size(); ++i) {
    const std::string& p = *(*log.as_array())[i].find("path")->as_string();
    if (p.find("/resolve/") != std::string::npos) path = p;
  }
  return path;
}

TEST_F(Hub, TheListedCommitIsFetchedAndNamesThePart) {
  SharedDownload p;
  // A part left by a download of the moving revision is not resumed.
  const fs::path unpinned = models_ / partial_file_name("one.gguf", "pinned/r", std::nullopt, "one.gguf");
  // These bytes match the moving revision's file, so resuming from them would join the starts and
  // ends of two different files.
  fixture::write_text(unpinned, bytes(100, 23));
  std::size_t before = requests().size();
  auto r = download("pinned/r", "one.gguf", p);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(last_file_path(requests(), before), "/pinned/r/resolve/" + kRevA + "/one.gguf");
  EXPECT_EQ(last_range(before), "bytes=0-");
  EXPECT_EQ(read_file(models_ / "one.gguf"), bytes(300, 21));
  // A part of this commit resumes.
  fs::remove(models_ / "one.gguf");
  // The finished file had to go first, since a file of the listed size would end the download
  // without a request.
  const fs::path pinned = models_ / partial_file_name("one.gguf", "pinned/r", kRevA, "one.gguf");
  fixture::write_text(pinned, bytes(300, 21).substr(0, 100));
  before = requests().size();
  r = download("pinned/r", "one.gguf", p);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(last_range(before), "bytes=100-");
  EXPECT_EQ(read_file(models_ / "one.gguf"), bytes(300, 21));
  EXPECT_FALSE(fs::exists(pinned));
}

TEST_F(Hub, TheListedSha256IsChecked) {
  SharedDownload p;
  auto r = download("pinned/r", "bad.gguf", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), fmt::format("bad.gguf: the downloaded bytes have the SHA-256 {}, the hub lists {}; the "
                                          "partial file was removed, download it again",
                                          sha256_hex(bytes(300, 22)), std::string(64, 'e')));
  EXPECT_FALSE(fs::exists(models_ / "bad.gguf"));
  EXPECT_FALSE(fs::exists(models_ / partial_file_name("bad.gguf", "pinned/r", kRevA, "bad.gguf")));
  // Wrong kept bytes are caught too, and the next download starts over.
  const fs::path pinned = models_ / partial_file_name("one.gguf", "pinned/r", kRevA, "one.gguf");
  // 100 wrong bytes plus the 200 fetched give exactly the listed 300, so only the digest can tell.
  // Removing the part matters: if it stayed, every retry would resume the same wrong bytes.
  fixture::write_text(pinned, std::string(100, 'x'));
  r = download("pinned/r", "one.gguf", p);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(pinned));
  EXPECT_FALSE(fs::exists(models_ / "one.gguf"));
  r = download("pinned/r", "one.gguf", p);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_file(models_ / "one.gguf"), bytes(300, 21));
}

TEST_F(Hub, APartIsWrittenByOneDownloadAtATime) {
  SharedDownload p;
  const fs::path pinned = models_ / partial_file_name("one.gguf", "pinned/r", kRevA, "one.gguf");
  fixture::write_text(pinned, bytes(300, 21).substr(0, 100));
  // An flock lock belongs to the open file description, so this separate open conflicts with the
  // download's own even within one process. LOCK_NB makes a failed attempt return at once instead
  // of hanging the test.
  const int other = ::open(pinned.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  const std::size_t before = requests().size();
  auto r = download("pinned/r", "one.gguf", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "another download is writing " + pinned.string() + "; wait for it to end");
  // The refusal comes before any file request and leaves the kept 100 bytes untouched. Closing the
  // descriptor releases the lock, after which the download can go on.
  EXPECT_EQ(last_range(before), "");
  EXPECT_EQ(fs::file_size(pinned), 100u);
  ::close(other);
  r = download("pinned/r", "one.gguf", p);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_file(models_ / "one.gguf"), bytes(300, 21));
}

TEST_F(Hub, RedirectsStayOnHttpsAndKeepTheTokenHome) {
  ::setenv("HF_TOKEN", "tok", 1);
  SharedDownload p;
  auto r = download("redirhttp/r", "q4/one.gguf", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full().find("tok"), std::string::npos);
  const std::size_t before = requests().size();
  // The redirect leads to the name localhost, which the test certificate also covers, so TLS
  // succeeds and the changed host is the only reason to drop the token.
  r = download("redirhost/r", "q4/one.gguf", p);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(read_file(models_ / "one.gguf"), bytes(300, 7));
  const JsonValue log = requests();
  bool moved = false;
  for (std::size_t i = before; i < log.size(); ++i) {
    const JsonValue& e = (*log.as_array())[i];
    // The log is read without a token, so its own entries would fail the check for the Bearer
    // header.
    if (*e.find("path")->as_string() == "/log") continue;
    // The prefix is compared because a Host header also carries a port that is not the default
    // one.
    if (e.find("host")->as_string()->starts_with("localhost")) {
      moved = true;
      EXPECT_TRUE(e.find("auth")->is_null()) << json_compact(e);
    } else {
      EXPECT_EQ(json_compact(*e.find("auth")), "\"Bearer tok\"") << json_compact(e);
    }
  }
  // Without this the test would also pass if no request had ever reached the second host.
  EXPECT_TRUE(moved);
}

}  // namespace
}  // namespace torvex
