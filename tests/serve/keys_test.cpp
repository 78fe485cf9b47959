/*
 * Drives API keys from the text of a key file to their use: parsing, matching an Authorization
 * header, deriving a key's numeric id, holding a limited number of open requests per id, and
 * reloading the file into a store. The table tests feed rows to one function and compare the
 * value, the error text or the log line exactly. The reload cases are stateful instead: each step
 * acts on the store, the watch and the file as the step before left them. Two tests add threads,
 * to check that the limit holds and that a reader gets one whole key list.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "front_fixture.hpp"
#include "http/keys.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

TEST(ApiKeysFile, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parsed
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> table = {
      {"one entry with a comment", "alice   0123456789abcdef   # the first\n", "", {{"alice", "0123456789abcdef"}}},
      {"short key", "alice 0123456789abcde\n", "line 1: key of alice is shorter than 16 characters", {}},
      {"one word after blank and comment lines", "\n# keys\n  \nbob\n", "line 4: want `name key`", {}},
      {"three words", "bob 0123456789abcdef extra\n", "line 1: want `name key`", {}},
      {"repeated key",
       "a 0123456789abcdef\nb 0123456789abcdef\n",
       "line 2: name or key of b repeats",
       {}},
      {"repeated name", "a 0123456789abcdef\na 0123456789abcdeg\n", "line 2: name or key of a repeats", {}},
      {"crlf, tabs, unicode space, no final newline",
       "a\t0123456789abcdef\r\n\xe3\x80\x80" "b\xc2\xa0" "fedcba9876543210",
       "",
       {{"a", "0123456789abcdef"}, {"b", "fedcba9876543210"}}},
      {"comments only", "# nothing\n\n#\n", "", {}},
      {"empty", "", "", {}},
      {"key length counts bytes", "u \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\n", "",
       {{"u", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}}},
      {"hash inside the key starts a comment", "a 0123456789abcdef#xyz\nb 01234567#89abcdef\n",
       "line 2: key of b is shorter than 16 characters", {}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto r = parse_api_keys_file(c.text);
    if (!c.error.empty()) {
      // Reading the error is valid only when parsing failed, so this must stop the test first.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().full();
    // Guards the indexing below; the order of the entries must match the file too.
    ASSERT_EQ(r->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*r)[i].name, c.want[i].first);
      EXPECT_EQ((*r)[i].key, c.want[i].second);
    }
  }
}

// These three are 20 characters long, above the parser's minimum of 16, because the reload cases
// also write them into key files.
const std::string kAdmin = "admin-key-0123456789";
const std::string kAlice = "alice-key-0123456789";
const std::string kBob = "bob-key-0123456789ab";

TEST(BearerKey, Table) {
  const ApiKeys both{kAdmin, {{"alice", kAlice}, {"bob", kBob}, {"empty", ""}}};
  const ApiKeys admin_only{kAdmin, {}};
  const ApiKeys customers_only{std::nullopt, {{"alice", kAlice}}};
  // With neither an admin key nor customers, a request matches whatever its header says, and
  // counts as admin.
  const ApiKeys open{};
  struct Case {
    const char* name;
    const ApiKeys* keys;
    std::string authorization;
    std::optional<std::string> identity;  // none: no match
    // Read only for rows that match, so refusing rows leave it out.
    bool admin = false;
  };
  const std::vector<Case> table = {
      {"admin", &both, "Bearer " + kAdmin, "admin", true},
      {"customer", &both, "Bearer " + kAlice, "alice", false},
      {"second customer", &both, "Bearer " + kBob, "bob", false},
      {"lower-case bearer", &both, "bearer " + kAlice, std::nullopt},
      {"two spaces", &both, "Bearer  " + kAlice, std::nullopt},
      {"no space", &both, "Bearer" + kAlice, std::nullopt},
      {"Basic", &both, "Basic " + kAlice, std::nullopt},
      {"key with a tail", &both, "Bearer " + kAlice + "x", std::nullopt},
      {"key cut short", &both, "Bearer " + kAlice.substr(1), std::nullopt},
      {"empty bearer never matches the empty key", &both, "Bearer ", std::nullopt},
      {"nothing", &both, "", std::nullopt},
      {"admin only: admin", &admin_only, "Bearer " + kAdmin, "admin", true},
      {"admin only: a customer key", &admin_only, "Bearer " + kAlice, std::nullopt},
      {"customers only: customer", &customers_only, "Bearer " + kAlice, "alice", false},
      {"customers only: admin", &customers_only, "Bearer " + kAdmin, std::nullopt},
      {"open server, no header", &open, "", "", true},
      {"open server, any header", &open, "Basic xyz", "", true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const auto id = check_bearer_key(*c.keys, c.authorization);
    ASSERT_EQ(id.has_value(), c.identity.has_value());
    // Both sides are empty here, and the checks below would dereference them.
    if (!id) continue;
    EXPECT_EQ(id->name, *c.identity);
    EXPECT_EQ(id->is_admin, c.admin);
    if (c.admin) {
      EXPECT_EQ(id->key_id, 0u);
    } else {
      EXPECT_NE(id->key_id, 0u);
      // Only bob has a branch of his own; the other customer rows are taken to be alice. A row for
      // a third customer needs this expression extended.
      EXPECT_EQ(id->key_id, key_id(c.keys == &both && *c.identity == "bob" ? kBob : kAlice));
    }
  }
  EXPECT_EQ(identity_log_name(KeyIdentity{}), "open");
  EXPECT_EQ(identity_log_name(KeyIdentity{"alice", 5, false}), "alice");
}

// key_id against an independent SipHash-1-3 written in Python from the
// published algorithm, itself checked against Python's own bytes hash
// (SipHash-1-3 with a zero key under PYTHONHASHSEED=0).
TEST(BearerKey, KeyIdMatchesAnIndependentSipHash) {
  // SipHash takes its input in 8-byte words, so the lengths matter: 16 bytes fill two words
  // exactly, 20 leave 4 over, and 100 make twelve words with 4 over.
  const std::vector<std::string> keys = {"",  "a", "0123456789abcdef", kAlice, kBob, std::string(100, 'z'),
                                         "\xc3\xa9\xc3\xa9-unicode-key-\xe2\x82\xac"};
  std::string hexes;
  for (const auto& k : keys) {
    // Hex carries any byte through the shell unharmed, and each key ends in a comma, so "a"
    // becomes 61 and a comma. The unsigned type matters: a byte such as c3 in a signed char would
    // print as a negative number.
    for (unsigned char c : k) hexes += fmt::format("{:02x}", c);
    hexes += ",";
  }
  const std::string script = std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/serve/siphash_ref.py";
  const std::string cmd = "PYTHONHASHSEED=0 python3 " + script + " " + hexes;
  const auto [status, out] = test::run_command(cmd);
  ASSERT_EQ(status, 0) << out;
  std::vector<std::uint64_t> want;
  // Expects one decimal number per line. If the last line has no newline, find gives npos, substr
  // stops at the end of the text and pos jumps there, which ends the loop.
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t nl = out.find('\n', pos);
    want.push_back(std::stoull(out.substr(pos, nl - pos)));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  ASSERT_EQ(want.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(key_id(keys[i]), want[i]) << "key " << i;
}

TEST(OpenRequests, LimitAndRelease) {
  auto table = std::make_shared<OpenRequestTable>();
  auto a = lookup_key_open_requests(table, 9, 2);
  auto b = lookup_key_open_requests(table, 9, 2);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(lookup_key_open_requests(table, 9, 2));
  EXPECT_TRUE(lookup_key_open_requests(table, 10, 2));  // another key; released at once
  // The permit was a temporary, destroyed at the end of the statement above.
  EXPECT_EQ(table->count(10), 0u);
  a.reset();
  auto c = lookup_key_open_requests(table, 9, 2);
  EXPECT_TRUE(c);
  // Moving out leaves c engaged but holding a spent permit, so the two places still taken belong
  // to b and to moved.
  KeyPermit moved = std::move(*c);
  c.reset();  // the moved-from permit gives nothing back
  EXPECT_EQ(table->count(9), 2u);
  moved.release();
  moved.release();  // once only
  EXPECT_EQ(table->count(9), 1u);
  b.reset();
  // The entry goes with its last permit, so the table does not grow with the number of keys ever
  // seen.
  EXPECT_EQ(table->entries(), 0u);
}

TEST(OpenRequests, EightThreadsNeverPassTheLimit) {
  auto table = std::make_shared<OpenRequestTable>();
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto p = lookup_key_open_requests(table, 42, 2);
        if (!p) continue;
        // Counted after the permit is taken and uncounted before p is destroyed, so held can never
        // exceed the permits really out, and a value of 3 would prove a broken limit.
        const int now = ++held;
        int m = most.load();
        // Raises most to now unless another thread has already stored as much. A failed exchange
        // reloads m, so the comparison is made afresh on each round.
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        EXPECT_LE(table->count(42), 2u);
        --held;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 2);
  // Shows that some thread did get a permit; otherwise the upper bound would hold trivially.
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(table->entries(), 0u);
}

// Writes `text` to `path` and gives it the modification time `t` seconds.
void write_key_file(const std::string& path, const std::string& text, long t) {
  // The temporary stream closes at the end of this statement. The order matters: a later flush
  // would replace the modification time set below.
  std::ofstream(path, std::ios::binary) << text;
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(KeyFileReload, Cases) {
  fixture::TempDir dir;
  const std::string path = dir.file("keys.txt");
  const std::string good = "alice " + kAlice + "\nbob " + kBob + "\n";
  struct Step {
    const char* name;
    std::optional<std::string> text;  // none: delete the file
    long mtime;
    std::optional<std::string> line;  // the log line; none: no line
    std::size_t customers_after;
  };
  struct Run {
    std::optional<std::string> admin;
    std::vector<Step> steps;
  };
  // The modification time decides whether the file is read: new text at time 100 goes unnoticed,
  // while the same bad text at 103 is logged again. A missing file is logged once, then passed
  // over in silence. An empty list is refused without an admin key, since the resulting set would
  // admit everyone, but accepted with one, leaving 0 customers.
  const std::vector<Run> runs = {
      {std::nullopt,
       {
           {"first read", good, 100, path + ": 2 keys", 2},
           {"same time, new text: not read", "carol " + kAdmin + "\n", 100, std::nullopt, 2},
           {"comments only", "# none\n", 101, path + ": no keys, keeping the old keys", 2},
           {"deleted", std::nullopt, 0, path + ": No such file or directory, keeping the old keys until it can be read again", 2},
           {"still deleted", std::nullopt, 0, std::nullopt, 2},
           {"unparsable", "alice\n", 102, path + ": line 1: want `name key`, keeping the old keys", 2},
           {"touched again without change", "alice\n", 103,
            path + ": line 1: want `name key`, keeping the old keys", 2},
       }},
      {kAdmin,
       {
           {"first read", good, 200, path + ": 2 keys", 2},
           {"comments only", "# none\n", 201, path + ": 0 keys", 0},
           {"back to two keys", good, 202, path + ": 2 keys", 2},
           {"admin key repeated", "carol " + kAdmin + "\n", 203,
            path + ": the admin key is also a customer key, keeping the old keys", 2},
       }},
  };
  for (const auto& run : runs) {
    KeyStore store(ApiKeys{run.admin, {}});
    // Starts with no remembered value, so the first step of each run reads the file even though
    // the path is reused.
    KeyFileWatch watch{path, std::nullopt};
    for (const auto& s : run.steps) {
      SCOPED_TRACE(std::string(run.admin ? "admin: " : "no admin: ") + s.name);
      if (s.text) {
        write_key_file(path, *s.text, s.mtime);
      } else {
        std::remove(path.c_str());
      }
      // A new log for each step, so the lines found below come from this reload alone.
      fixture::LogStore log;
      reload_key_file_if_changed(watch, store, log.sink());
      const auto lines = log.lines();
      if (s.line) {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], *s.line);
      } else {
        EXPECT_TRUE(lines.empty());
      }
      const ApiKeys now = store.snapshot();
      // Reloading replaces customers only; the admin key given to the store stays.
      EXPECT_EQ(now.admin, run.admin);
      EXPECT_EQ(now.customers.size(), s.customers_after);
    }
  }
}

// Eight threads authenticate while the file is swapped between two lists:
// each check sees the whole old or the whole new list.
TEST(KeyFileReload, ReadersSeeWholeLists) {
  fixture::TempDir dir;
  const std::string path = dir.file("keys.txt");
  std::string list_a, list_b;
  for (int i = 0; i < 40; ++i) {
    // The first letter of a name tells its list, and the keys have 18 characters, enough for the
    // parser.
    list_a += fmt::format("a{} key-of-list-a-{:04}\n", i, i);
    list_b += fmt::format("b{} key-of-list-b-{:04}\n", i, i);
  }
  write_key_file(path, list_a, 1000);
  KeyStore store(ApiKeys{std::nullopt, {}});
  KeyFileWatch watch{path, std::nullopt};
  // Must come before the readers start: the store begins with no customers, and front() on an
  // empty vector is undefined.
  reload_key_file_if_changed(watch, store, [](std::string_view) {});
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<long> checks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      while (!done) {
        // One copy serves the whole round, so a swap in between cannot make its checks disagree.
        const ApiKeys keys = store.snapshot();
        const char first = keys.customers.front().name[0];
        for (const auto& c : keys.customers)
          if (c.name[0] != first) ++mixed;
        // A key of list a authenticates exactly when the copy is list a.
        const auto id = check_bearer_key(keys, fmt::format("Bearer key-of-list-a-{:04}", t));
        if (id.has_value() != (first == 'a')) ++mixed;
        ++checks;
      }
    });
  for (int i = 0; i < 60; ++i) {
    // The time rises by one second with each write, from 1001 to 1060, because a reload skips a
    // file whose time is unchanged. Round 0 writes list b over the list a loaded first, so each
    // round is a real swap.
    write_key_file(path, i % 2 ? list_a : list_b, 1001 + i);
    reload_key_file_if_changed(watch, store, [](std::string_view) {});
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
  // Without at least one finished check, a mixed count of zero would mean nothing.
  EXPECT_GT(checks.load(), 0);
}

}  // namespace
}  // namespace torvex
