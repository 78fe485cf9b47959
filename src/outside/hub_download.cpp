#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/json.hpp"
#include "outside/hub.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPiece = 1u << 20;

Error fs_error(const std::error_code& ec, const fs::path& path) {
  return Error(fmt::format("{}: {}", path.string(), ec.message()), ErrorKind::Io, ec.value());
}

std::string json_quoted(std::string_view s) {
  std::string out;
  json_write_string(s, out);
  return out;
}

struct FileCloser {
  std::FILE* f = nullptr;
  ~FileCloser() {
    if (f) std::fclose(f);
  }
};

}  // namespace

std::optional<std::string> saved_file_name(std::string_view rfilename) {
  const std::size_t slash = rfilename.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rfilename : rfilename.substr(slash + 1);
  if (name.size() < 5 || !name.ends_with(".gguf") || name.starts_with('.')) return std::nullopt;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto cp = utf8_decode(name, pos);
    if (!cp) return std::nullopt;
    if (*cp == ':' || *cp == '\\' || *cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return std::nullopt;
  }
  return std::string(name);
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string partial_file_name(const std::string& saved, const std::string& repo, const std::string& rfilename) {
  return fmt::format("{}.{:016x}.part", saved, fnv1a64(repo + "/" + rfilename));
}

std::optional<std::string> hub_url_path(std::string_view path) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t slash = path.find('/', at);
    const std::string_view seg = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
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
  const std::vector<HubFile> listing = TRY(hub_repo_files(repo, at));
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
    const fs::path partial = models_dir / partial_file_name(*saved, repo, f.rfilename);

    if (fs::exists(final_path, ec)) {
      const std::uint64_t have = fs::file_size(final_path, ec);
      if (expected != 0 && (ec || have != expected))
        return fail("{} already exists with another size; move it away to download {}", final_path.string(), f.rfilename);
    } else {
      std::uint64_t offset = 0;
      if (fs::exists(partial, ec)) {
        const std::uint64_t have = fs::file_size(partial, ec);
        if (!ec) offset = have;
      }
      // Without a listed size a partial file cannot be known complete: start over.
      if (expected == 0 || offset > expected) offset = 0;
      if (expected == 0 || offset != expected) {
        const std::string url = fmt::format("{}/{}/resolve/main/{}", at.hub, repo, *url_path);
        HttpGetOptions o = hub_request(false, at);
        o.headers.push_back(fmt::format("Range: bytes={}-", offset));
        FileCloser out;
        std::optional<Error> failure;
        bool cancelled = false;
        bool too_long = false;
        auto flush = [&]() -> bool {
          if (piece.empty()) return true;
          if (std::fwrite(piece.data(), 1, piece.size(), out.f) != piece.size() || std::fflush(out.f) != 0) {
            failure = io_error(errno).context(fmt::format("write {}", partial.string()));
            return false;
          }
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
          if (status != 206) offset = 0;
          out.f = std::fopen(partial.c_str(), offset > 0 ? "ab" : "wb");
          if (!out.f) {
            failure = io_error(errno);
            return false;
          }
          return true;
        };
        o.on_body = [&](std::span<const std::uint8_t> bytes) {
          while (!bytes.empty()) {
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
          if (out.f && !failure) flush();
          return fail(std::move(r.error().error).context(fmt::format("download {}", f.rfilename)));
        }
        if (failure) return fail(std::move(*failure));
        if (too_long) {
          if (out.f) std::fclose(out.f);
          out.f = nullptr;
          fs::remove(partial, ec);
          return fail("{}: the hub sent more than the listed {} bytes", f.rfilename, expected);
        }
        if (!cancelled && !flush() && failure) return fail(std::move(*failure));
        if (cancelled) return fail("cancelled ({} kept, the next download of this file resumes it)", partial.string());
        if (out.f && std::fclose(out.f) != 0) {
          out.f = nullptr;
          return fail(io_error(errno).context(fmt::format("write {}", partial.string())));
        }
        out.f = nullptr;
        if (expected != 0 && offset != expected) return fail("{}: received {} of {} bytes", f.rfilename, offset, expected);
      }
      fs::rename(partial, final_path, ec);
      if (ec) return fail(fs_error(ec, partial));
    }
    finished += expected;
    std::lock_guard lock(progress.mutex);
    progress.progress.done = finished;
  }
  return {};
}

}  // namespace torvex
