/*
 * Checks the parts of preloading one by one: whether to do it at all, what the system's memory and
 * mount tables say, how a file is cut into claims and touches, and how long the mapping lives. All
 * but the last test work on numbers, text or names handed in, so their results do not depend on
 * the memory or mounts of the machine. The last one runs a real preload through open_model_gguf
 * and waits for it to end.
 */
#include "gguf/preload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t KiB = std::uint64_t{1} << 10;

// The switch, when set, decides alone. Otherwise the mapped bytes plus 4 GiB must fit into RAM,
// with equality allowed: 28 + 4 <= 32 passes and one byte more does not.
TEST(Preload, Decision) {
  struct Case {
    std::optional<std::string_view> env;
    std::optional<std::uint64_t> ram;
    std::uint64_t mapped;
    bool expected;
  };
  const Case cases[] = {
      {"0", 64 * GiB, 0, false},          // forced off, plenty of RAM
      {"", 1 * GiB, 10 * GiB, true},      // the empty value forces it on
      {"1", std::nullopt, 10 * GiB, true},
      {"00", std::nullopt, 0, true},      // only exactly "0" is off
      {std::nullopt, 32 * GiB, 20 * GiB, true},   // 20 + 4 <= 32
      {std::nullopt, 32 * GiB, 30 * GiB, false},  // a second 10 GiB file: 30 + 4 > 32
      {std::nullopt, 32 * GiB, 28 * GiB, true},   // exactly 4 GiB left
      {std::nullopt, 32 * GiB, 28 * GiB + 1, false},
      {std::nullopt, std::nullopt, 0, false},     // unknown RAM: never by default
      {std::nullopt, 3 * GiB, 0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(preload_decision(c.env, c.ram, c.mapped), c.expected)
        << (c.env ? std::string(*c.env) : "unset") << " ram " << c.ram.value_or(0) << " mapped " << c.mapped;
}

// The kB of this text counts 1024 bytes. The name must start its line, the unit must be kB, and
// exactly one unsigned number may stand between them. A line that breaks this, or whose number
// overflows 64 bits, does not end the search; the next one is tried.
TEST(Preload, MeminfoAvailable) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"MemTotal:       32000000 kB\nMemFree: 100 kB\nMemAvailable:   16000000 kB\n", 16000000 * KiB},
      {"MemAvailable: +12 kB", 12 * KiB},
      {"MemAvailable: 12 MB\nMemAvailable: 7 kB\n", 7 * KiB},  // a line that does not parse is passed over
      {"MemAvailable: -1 kB\n", std::nullopt},
      {"MemAvailable: kB\n", std::nullopt},
      {"MemAvailable: 1 2 kB\n", std::nullopt},
      {" MemAvailable: 5 kB\n", std::nullopt},
      {"MemFree: 5 kB\n", std::nullopt},
      {"MemAvailable: 99999999999999999999 kB\nMemAvailable: 3 kB", 3 * KiB},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_meminfo_available(text), expected) << text;
}

// The number of optional fields such as master:1 varies, and the second sample has none, so the
// type is found from the " - " separator and not by counting fields from the left.
TEST(Preload, MountinfoLines) {
  auto line = parse_mountinfo_line("36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->mount_point, "/mnt2");
  EXPECT_EQ(line->fs_type, "ext3");
  auto fuse = parse_mountinfo_line("50 1 0:45 / /home/u/remote rw - fuse.sshfs host:/ rw");
  ASSERT_TRUE(fuse);
  EXPECT_EQ(fuse->fs_type, "fuse.sshfs");
  EXPECT_FALSE(parse_mountinfo_line("garbage"));
  EXPECT_FALSE(parse_mountinfo_line("1 2 3:4 / /x rw"));  // no " - " separator
}

TEST(Preload, MountTypeOfAPath) {
  const std::string mountinfo =
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 0:40 / /models rw - nfs4 server:/models rw\n"
      "3 2 0:41 / /models/local rw - xfs /dev/sdb rw\n"
      "4 1 0:42 / /data rw - ext4 /dev/sdc rw\n"
      "5 1 0:43 / /data rw - fuse.rclone remote: rw\n"  // the later of two equal mount points wins
      "6 1 0:44 / /my\\040dir rw - cifs //h/s rw\n"     // written with an escaped space
      "7 1 0:45 / /mod rw - 9p x rw\n";
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/m.gguf", "ext4"},
      {"/models/q.gguf", "nfs4"},
      {"/models/local/q.gguf", "xfs"},
      {"/modelsx/q.gguf", "ext4"},  // whole components only
      {"/data/q.gguf", "fuse.rclone"},
      {"/my dir/q.gguf", "ext4"},   // the escaped form never matches
      {"/mod/q.gguf", "9p"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mount_fs_type(mountinfo, path), std::string(type)) << path;
  // Without an entry for / no mount point covers the path, and the answer is empty, not a guess.
  EXPECT_EQ(mount_fs_type("2 1 0:40 / /models rw - nfs4 s rw\n", "/home/m.gguf"), std::nullopt);
}

TEST(Preload, NetworkFileSystemTypes) {
  for (const char* t : {"9p", "nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "glusterfs", "fuse.sshfs", "fuse."})
    EXPECT_TRUE(is_network_fs_type(t)) << t;
  // Names match in full, so nfsd is not nfs. Only "fuse." works as a prefix, which leaves out
  // plain fuse and fuseblk.
  for (const char* t : {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "fuse", "fuseblk", "nfsd", ""})
    EXPECT_FALSE(is_network_fs_type(t)) << t;
  fixture::ScopedEnv preload("TORVEX_PRELOAD", "1");
  EXPECT_FALSE(on_network_filesystem("/proc/self/status"));  // never asked when the switch is set
}

TEST(Preload, ClaimsAndTouches) {
  const std::uint64_t length = 5 * MiB;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> claims;
  std::vector<std::uint64_t> touches;
  // Each round stands for one step of a shared cursor. It moves by the full claim size even when
  // the claim was cut short, so after {4 MiB, 5 MiB} it stands at 6 MiB, past the end, and the
  // next claim is empty.
  for (std::uint64_t cursor = 0;; cursor += kPreloadClaimBytes) {
    auto claim = preload_claim(cursor, length);
    if (!claim) break;
    claims.emplace_back(claim->start, claim->end);
    for_each_preload_touch(*claim, [&](std::uint64_t at) { touches.push_back(at); });
  }
  EXPECT_EQ(claims, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                        {0, 2 * MiB}, {2 * MiB, 4 * MiB}, {4 * MiB, 5 * MiB}}));
  // One touch for every 128 KiB: 16 in each full claim of 2 MiB and 8 in the last one of 1 MiB.
  ASSERT_EQ(touches.size(), 16u + 16u + 8u);
  EXPECT_EQ(touches[0], 0u);
  EXPECT_EQ(touches[1], 128 * KiB);
  EXPECT_EQ(touches[16], 2 * MiB);
  EXPECT_EQ(touches.back(), 5 * MiB - 128 * KiB);
  // A claim that starts inside a page reads from the page's start.
  std::vector<std::uint64_t> inner;
  // 5000 is rounded down to 4096, the start of its 4 KiB page, and one touch covers the single
  // byte claimed.
  for_each_preload_touch(PreloadClaim{5000, 5001}, [&](std::uint64_t at) { inner.push_back(at); });
  EXPECT_EQ(inner, std::vector<std::uint64_t>{4096});
}

TEST(Preload, MappingOutlivesTheFileWhilePreloading) {
  // A file dropped right after opening: the preload keeps reading its own
  // reference to the mapping, which goes away once the preload has ended.
  fixture::ScopedEnv preload("TORVEX_PRELOAD", "1");
  fixture::ScopedEnv ple("TORVEX_PLE", nullptr);
  fixture::TempDir dir;
  // 8 Mi elements of two bytes make 16 MiB of data, enough for several claims.
  const std::string path = fixture::GgufBuilder()
                               .filled_tensor("big", {8 * MiB}, QuantType::F16, 0x3c)
                               .write_to(dir, "m.gguf");
  // A weak reference observes the mapping without keeping it alive; a shared one would make the
  // test wait in vain.
  std::weak_ptr<const FileMapping> mapping;
  {
    auto file = open_model_gguf(path);
    ASSERT_TRUE(file);
    mapping = file->shards[0].map;
  }
  // Polls for at most 3000 * 10 ms, about 30 seconds. Both conditions are awaited, since the count
  // reaching zero and the last reference going away need not happen at the same instant.
  for (int i = 0; i < 3000 && (preloads_in_flight() > 0 || !mapping.expired()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(preloads_in_flight(), 0u);
  EXPECT_TRUE(mapping.expired());
}

}  // namespace
}  // namespace torvex
