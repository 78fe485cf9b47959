/*
 * Fetches a model's files one after another into partial files and renames each to its final name
 * once it passes the checks its listing allows. For each file download_hub_file takes the lock,
 * requests the missing bytes, hashes, syncs and renames, in that order. Received bytes gather in
 * one buffer shared by all files; flush empties it to disk, publishes the progress and picks up a
 * cancel request under the shared mutex. The lock is held from before the partial file's size is
 * read until after the rename.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "outside/hub.hpp"
#include "outside/sha256.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

// One buffer of 1 MiB; also the step in which progress moves and a cancel request is noticed.
constexpr std::size_t kPiece = 1u << 20;

Error fs_error(const std::error_code& ec, const fs::path& path) {
  return Error(fmt::format("{}: {}", path.string(), ec.message()), ErrorKind::Io, ec.value());
}

std::string json_quoted(std::string_view s) {
  std::string out;
  json_write_string(s, out);
  return out;
}

// A partial file held open under an exclusive lock for one download.
struct LockedPart {
  int fd = -1;
  LockedPart() = default;
  // A copy would close the same descriptor twice; closing it is also what releases the lock.
  LockedPart(const LockedPart&) = delete;
  LockedPart& operator=(const LockedPart&) = delete;
  ~LockedPart() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens (creating) and locks the partial file. Another download holding it
// is an error; the lock is taken on the file that still has the name (a
// part renamed away by the download that held it is opened anew).
Result<void> lock_part(const fs::path& partial, LockedPart& part) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    // There is no O_TRUNC, because the bytes already in the file are what a resume continues from.
    // O_NOFOLLOW makes the open fail when the name is a symbolic link.
    const int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(io_error(errno).context(fmt::format("open {}", partial.string())));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK)
        return fail("another download is writing {}; wait for it to end", partial.string());
      return fail(io_error(e).context(fmt::format("lock {}", partial.string())));
    }
    struct stat held{}, named{};
    // Between open and flock the previous holder may rename the file to its final name. This
    // descriptor would then point at the finished model, and writing would damage it. Device and
    // inode show whether the name still leads to the locked file; if not, the next attempt opens
    // the name again.
    if (::fstat(fd, &held) == 0 && ::stat(partial.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      if (!S_ISREG(held.st_mode)) {
        ::close(fd);
        return fail("{} is not a regular file; move it away", partial.string());
      }
      // From here the LockedPart owns the descriptor; the earlier exits have to close it
      // themselves.
      part.fd = fd;
      return {};
    }
    ::close(fd);
  }
  return fail("{} keeps changing; is another download running?", partial.string());
}

// One write may take fewer bytes than offered, so the loop goes on with the rest: of 100 bytes
// with 60 taken, the next call offers 40.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(errno));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The SHA-256 of the whole file behind `fd`, read through `buffer`.
Result<std::string> file_sha256(int fd, std::vector<std::uint8_t>& buffer) {
  Sha256 sha;
  buffer.resize(kPiece);
  // Reads from byte 0 with its own offset, so bytes kept from an earlier attempt are hashed too
  // and the descriptor's write position does not move.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error(errno));
    if (n == 0) break;
    sha.add(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  // The buffer is the download's own piece; left filled, its contents would count as received
  // bytes of the next file.
  buffer.clear();
  return sha.hex();
}

}  // namespace

std::optional<std::string> saved_file_name(std::string_view rfilename) {
  const std::size_t slash = rfilename.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rfilename : rfilename.substr(slash + 1);
  if (name.size() < 5 || !name.ends_with(".gguf") || name.starts_with('.')) return std::nullopt;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // utf8_decode moves pos past the character it returns, which is what ends the loop.
    const auto cp = utf8_decode(name, pos);
    if (!cp) return std::nullopt;
    if (*cp == ':' || *cp == '\\' || *cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return std::nullopt;
  }
  return std::string(name);
}

// Partial files are found again by this hash, so a change to it would orphan the ones already on
// disk. The product wraps modulo 2^64; empty input gives the starting value.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The hash covers the full repository path, so "a/m.gguf" and "b/m.gguf" get different partial
// files although both are saved as "m.gguf".
std::string partial_file_name(const std::string& saved, const std::string& repo,
                              const std::optional<std::string>& revision, const std::string& rfilename) {
  if (!revision) return fmt::format("{}.{:016x}.part", saved, fnv1a64(repo + "/" + rfilename));
  return fmt::format("{}.{:016x}.{}.part", saved, fnv1a64(repo + "/" + rfilename + "@" + *revision),
                     revision->substr(0, 12));
}

std::optional<std::string> hub_url_path(std::string_view path) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t slash = path.find('/', at);
    const std::string_view seg = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // Also refuses an empty path and a leading, trailing or doubled slash, as each leaves an empty
    // segment.
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    // Unsigned, so that a byte from 0x80 up prints as two digits: "é b" in UTF-8 becomes
    // "%C3%A9%20b".
    for (unsigned char c : seg) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '~';
      if (plain) out += static_cast<char>(c);
      else out += fmt::format("%{:02X}", c);
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    at = slash + 1;
  }
  return out;
}

Result<void> download_hub_file(const std::string& repo, const std::string& file, const fs::path& models_dir,
                               SharedDownload& progress, const OutsideEndpoints& at) {
  const HubListing listed = TRY(hub_repo_listing(repo, at));
  const std::vector<HubFile>& listing = listed.files;
  // Every file comes from the commit listed, so a resumed part and the
  // parts of a split model never mix two states of the repository.
  const std::string revision = listed.revision.value_or("main");
  std::vector<HubFile> selected;
  const auto wanted = shard_name(file);
  for (const auto& f : listing) {
    if (!f.rfilename.ends_with(".gguf")) continue;
    if (wanted) {
      const auto s = shard_name(f.rfilename);
      if (s && s->stem == wanted->stem) selected.push_back(f);
    } else if (f.rfilename == file) {
      selected.push_back(f);
    }
  }
  if (selected.empty()) return fail("{} has no model file {}", repo, file);

  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return fail(fs_error(ec, models_dir).context(fmt::format("create {}", models_dir.string())));

  std::uint64_t total = 0;
  for (const auto& f : selected) total += f.size;
  {
    std::lock_guard lock(progress.mutex);
    progress.progress.total = total;
  }
  // The listed sizes of the files already dealt with. With files of 100 and 50 bytes and 20 bytes
  // of the second written, done is 100 + 20 = 120.
  std::uint64_t finished = 0;
  std::vector<std::uint8_t> piece;
  piece.reserve(kPiece);

  for (const auto& f : selected) {
    const std::uint64_t expected = f.size;
    const auto saved = saved_file_name(f.rfilename);
    if (!saved) return fail("{} has a file name torvex does not save: {}", repo, json_quoted(f.rfilename));
    const auto url_path = hub_url_path(f.rfilename);
    if (!url_path) return fail("{} has a file name torvex does not save: {}", repo, json_quoted(f.rfilename));
    const fs::path final_path = models_dir / *saved;
    const fs::path partial = models_dir / partial_file_name(*saved, repo, listed.revision, f.rfilename);

    // A final file of the listed size is taken as it is.
    const auto final_present = [&]() -> Result<bool> {
      if (!fs::exists(final_path, ec)) return false;
      const std::uint64_t have = fs::file_size(final_path, ec);
      // Without a listed size, whatever exists under the final name counts as present.
      if (expected != 0 && (ec || have != expected))
        return fail("{} already exists with another size; move it away to download {}", final_path.string(), f.rfilename);
      return true;
    };
    if (!TRY(final_present())) {
      LockedPart part;
      TRY(lock_part(partial, part));
      // The download that held the lock may have finished this file; the
      // empty part this call made then goes again.
      if (TRY(final_present())) {
        if (struct stat st{}; ::fstat(part.fd, &st) == 0 && st.st_size == 0) fs::remove(partial, ec);
      } else {
        std::uint64_t offset = 0;
        // Read under the lock, so no other download of this file is still adding to it.
        if (struct stat st{}; ::fstat(part.fd, &st) == 0) offset = static_cast<std::uint64_t>(st.st_size);
        // Without a listed size a partial file cannot be known complete: start over.
        if (expected == 0 || offset > expected) offset = 0;
        // A partial file that already has the listed size needs no request and goes straight to
        // the hash, for instance after a stop between the last write and the rename.
        if (expected == 0 || offset != expected) {
          const std::string url = fmt::format("{}/{}/resolve/{}/{}", at.hub, repo, revision, *url_path);
          HttpGetOptions o = hub_request(false, at);
          o.headers.push_back(fmt::format("Range: bytes={}-", offset));
          std::optional<Error> failure;
          bool opened = false;
          bool cancelled = false;
          bool too_long = false;
          // Returns false for a failed write and for a cancel; callers tell them apart by failure
          // and cancelled. The cancel flag is looked at after the write, so the bytes in hand are
          // kept.
          auto flush = [&]() -> bool {
            if (piece.empty()) return true;
            if (auto w = write_all(part.fd, piece); !w) {
              failure = std::move(w.error()).context(fmt::format("write {}", partial.string()));
              return false;
            }
            // offset counts bytes in the file, piece the ones still in memory; their sum is what
            // has arrived.
            offset += piece.size();
            piece.clear();
            std::lock_guard lock(progress.mutex);
            progress.progress.done = finished + offset;
            if (progress.progress.cancel) {
              cancelled = true;
              return false;
            }
            return true;
          };
          o.on_head = [&](long status, const auto&) {
            // Only 206 continues at the requested offset. With 700 bytes kept and a 200 answer the
            // body starts at byte 0, so the file is emptied and written anew.
            if (status != 206) offset = 0;
            // Appending after the kept bytes, or writing anew from the start.
            if ((offset == 0 && ::ftruncate(part.fd, 0) != 0) ||
                ::lseek(part.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
              failure = io_error(errno);
              return false;
            }
            opened = true;
            return true;
          };
          o.on_body = [&](std::span<const std::uint8_t> bytes) {
            while (!bytes.empty()) {
              // Tested before anything is buffered: with 1000 listed, 600 written and 300 in the
              // buffer, 150 more would make 1050 and the transfer stops.
              if (expected != 0 && offset + piece.size() + bytes.size() > expected) {
                too_long = true;
                return false;
              }
              const std::size_t take = std::min(bytes.size(), kPiece - piece.size());
              piece.insert(piece.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
              bytes = bytes.subspan(take);
              if (piece.size() == kPiece && !flush()) return false;
            }
            return true;
          };
          auto r = http_request(url, o);
          if (!r) {
            // The bytes that did arrive stay in the partial file for the next attempt.
            if (opened && !failure) flush();
            // A part that never received a byte is not left behind.
            if (offset == 0 && !too_long) fs::remove(partial, ec);
            return fail(std::move(r.error().error).context(fmt::format("download {}", f.rfilename)));
          }
          if (failure) return fail(std::move(*failure));
          if (too_long) {
            fs::remove(partial, ec);
            return fail("{}: the hub sent more than the listed {} bytes", f.rfilename, expected);
          }
          // Writes the last piece, which is usually shorter than kPiece and so was not flushed by
          // on_body. A cancel seen here sets no failure and is reported by the next line.
          if (!cancelled && !flush() && failure) return fail(std::move(*failure));
          if (cancelled) return fail("cancelled ({} kept, the next download of this file resumes it)", partial.string());
          // The short partial file stays, so the next attempt asks only for the rest.
          if (expected != 0 && offset != expected) return fail("{}: received {} of {} bytes", f.rfilename, offset, expected);
        }
        if (f.sha256) {
          const std::string got =
              TRY(with_context(file_sha256(part.fd, piece), fmt::format("read {}", partial.string())));
          if (got != *f.sha256) {
            // Bytes that do not match can only be fetched anew.
            fs::remove(partial, ec);
            return fail("{}: the downloaded bytes have the SHA-256 {}, the hub lists {}; the partial file was removed, "
                        "download it again",
                        f.rfilename, got, *f.sha256);
          }
        }
        // The data must reach the disk before the rename; otherwise a crash could leave an
        // incomplete file under the final name, which a later run would accept by its size.
        if (::fsync(part.fd) != 0) return fail(io_error(errno).context(fmt::format("write {}", partial.string())));
        // Both names are in models_dir, so the rename replaces the name in one step. The lock is
        // still held: a download that opened the old name finds the mismatch in lock_part and then
        // sees the final file.
        fs::rename(partial, final_path, ec);
        if (ec) return fail(fs_error(ec, partial));
      }
    }
    // Files that were already present count too, so done reaches total at the end.
    finished += expected;
    std::lock_guard lock(progress.mutex);
    progress.progress.done = finished;
  }
  return {};
}

}  // namespace torvex
