/*
 * Asks the hub for a repository's file listing and turns the JSON answer into checked records.
 * Control runs from hub_file_list through hub_repo_files to hub_repo_listing, which checks the
 * name, takes its options from hub_request and makes the HTTP call. Nothing is kept between calls;
 * the inputs are the endpoint record and the HF_TOKEN environment variable.
 */
#include "outside/hub.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/json.hpp"

namespace torvex {
namespace {

// Names go into URLs unescaped, so "/", "?", "#" and "%" must stay out, and "." or ".." would
// change the path.
bool repo_part_ok(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Lower-case hexadecimal text of exactly `n` digits.
bool is_hex_of(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

HttpGetOptions hub_request(bool whole_call_limit, const OutsideEndpoints& at) {
  HttpGetOptions o;
  o.connect_timeout_ms = 30'000;
  o.head_timeout_ms = 60'000;
  o.read_timeout_ms = 60'000;
  // 0 sets no limit on the whole call, so a long download is bounded only by the connect, head and
  // read limits.
  o.total_timeout_ms = whole_call_limit ? 60'000 : 0;
  o.max_redirects = 10;
  o.redirect_protocols = "https";
  o.fail_on_status = true;
  o.ca_file = at.ca_file;
  o.proxy = proxy_for_url(at.hub);
  // A token that is not valid UTF-8 is passed over without an error, and the request goes out
  // unauthenticated.
  if (const char* token = std::getenv("HF_TOKEN"); token && *token && utf8_valid(token))
    o.headers.push_back(fmt::format("Authorization: Bearer {}", token));
  return o;
}

bool is_hub_repo_name(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  // Only the first slash splits: "a/b/c" gives "a" and "b/c", and the second part is refused for
  // its slash.
  return repo_part_ok(text.substr(0, slash)) && repo_part_ok(text.substr(slash + 1));
}

Result<std::vector<HubFile>> hub_repo_files(const std::string& repo, const OutsideEndpoints& at) {
  HubListing listing = TRY(hub_repo_listing(repo, at));
  return std::move(listing.files);
}

Result<HubListing> hub_repo_listing(const std::string& repo, const OutsideEndpoints& at) {
  if (!is_hub_repo_name(repo)) return fail("{} is not a Hugging Face repo name (owner/name)", repo);
  const std::string url = fmt::format("{}/api/models/{}?blobs=true", at.hub, repo);
  HttpGetOptions o = hub_request(true, at);
  o.body_limit = 10u << 20;
  auto r = http_request(url, o);
  if (!r) {
    if (r.error().in_body) return fail(std::move(r.error().error));
    return fail(std::move(r.error().error)
                    .context(fmt::format("Hugging Face repo {} (check the name; a private or gated repo needs HF_TOKEN)", repo)));
  }
  auto parsed = json_parse_bytes(r->body);
  if (!parsed) return fail(std::move(parsed).error());
  const OrderedJson& siblings = json_get(*parsed, "siblings");
  if (!parsed->is_object() || !siblings.is_array()) return fail("no file list");
  HubListing listing;
  // The revision later becomes part of a URL and of a file name, so anything but 40 hex digits is
  // dropped and the download uses "main".
  if (const std::string* sha = json_get(*parsed, "sha").as_string(); sha && is_hex_of(*sha, 40)) listing.revision = *sha;
  for (const auto& e : *siblings.as_array()) {
    const OrderedJson& name = json_get(e, "rfilename");
    if (!e.is_object() || !name.is_string()) continue;
    const JsonNumber* n = json_get(e, "size").as_number();
    // A missing, negative or fractional size becomes 0, which the download treats as unknown.
    const std::uint64_t size = n && n->kind == JsonNumber::Kind::Unsigned ? n->u : 0;
    HubFile file{*name.as_string(), size};
    // The download compares digests as text, so only the lower-case form is kept; without one the
    // file is not hashed.
    if (const std::string* digest = json_get(json_get(e, "lfs"), "sha256").as_string(); digest && is_hex_of(*digest, 64))
      file.sha256 = *digest;
    listing.files.push_back(std::move(file));
  }
  return listing;
}

Result<std::vector<ListedModel>> hub_file_list(const std::string& repo, const OutsideEndpoints& at) {
  const std::vector<HubFile> files = TRY(hub_repo_files(repo, at));
  std::vector<RepoEntry> entries;
  entries.reserve(files.size());
  for (const auto& f : files) entries.push_back({f.rfilename, f.size});
  return list_repo_models(entries);
}

}  // namespace torvex
