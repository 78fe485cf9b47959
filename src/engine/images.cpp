/*
 * Turns image references into encoded images and joins them with a prompt. build_prompt_input
 * checks the references, resolves the projector, has load_cli_images supply the encodings and
 * passes their grid sizes to insert_vision_markers. The encodings of recent calls live in one
 * process-wide cache behind a mutex. load_cli_images takes its owner's entries out under the lock,
 * fetches and encodes with the lock released, then locks again to store the result, so slow work
 * for one owner does not block the others.
 */
#include "engine/images.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <mutex>

#include "base/log.hpp"
#include "base/siphash.hpp"
#include "engine/settle.hpp"
#include "image/image_source.hpp"
#include "vision/splice.hpp"

namespace torvex {
namespace {

struct CachedImage {
  std::string owner;
  std::string projector;
  std::string reference;
  LoadedImage image;
};

// The order of `entries` carries meaning: owners stored most recently sit at the back, and
// eviction starts from the front.
struct ImageCache {
  std::mutex mutex;
  std::vector<CachedImage> entries;
};

ImageCache& cache() {
  static ImageCache c;
  return c;
}

}  // namespace

std::uint64_t image_key(std::string_view projector_path, std::string_view reference) {
  SipHasher13 h = siphash13_begin();
  std::uint64_t fed = 0;
  std::size_t at = 0;
  // `at` may equal the size, where substr gives an empty part that is skipped. Both "/m//p" and
  // "m/./p" feed "m" then "p" with `fed` = 2, so these spellings share a key.
  while (at <= projector_path.size()) {
    std::size_t slash = projector_path.find('/', at);
    if (slash == std::string_view::npos) slash = projector_path.size();
    const std::string_view part = projector_path.substr(at, slash - at);
    if (!part.empty() && part != ".") {
      siphash13_write(h, part);
      fed += part.size();
    }
    at = slash + 1;
  }
  // The byte count marks where the path ends. Without it, path "ab" with reference "c" would feed
  // the same bytes as path "a" with reference "bc".
  siphash13_write_u64(h, fed);
  siphash13_write(h, reference);
  const std::uint8_t end = 0xff;
  siphash13_write(h, std::span<const std::uint8_t>(&end, 1));
  return siphash13_finish(h);
}

void clear_image_cache() {
  std::lock_guard lock(cache().mutex);
  cache().entries.clear();
}

Result<std::vector<LoadedImage>> load_cli_images(std::span<const std::string> references,
                                                 const std::string& projector_path, const ImageLoadOptions& options) {
  // This owner's entries leave the cache for the call; the others stay.
  std::vector<CachedImage> taken;
  {
    std::lock_guard lock(cache().mutex);
    auto& all = cache().entries;
    // The partition must be stable, because the order of the remaining entries decides which owner
    // is evicted first.
    const auto mine = std::stable_partition(all.begin(), all.end(),
                                            [&](const CachedImage& c) { return c.owner != options.owner; });
    taken.assign(std::make_move_iterator(mine), std::make_move_iterator(all.end()));
    all.erase(mine, all.end());
  }
  using Clock = std::chrono::steady_clock;
  // Without a budget this is simply the current time, and it is not read again.
  const Clock::time_point deadline = Clock::now() + options.fetch_budget.value_or(std::chrono::milliseconds(0));
  std::vector<CachedImage> loaded;
  std::vector<bool> from_cache;  // per entry of `loaded`
  std::optional<VisionProjector> projector;
  // The loop sits in a lambda so that a TRY inside it returns here and not to the caller, which
  // lets the failure branch below restore the cache.
  const Result<void> resolved = [&]() -> Result<void> {
    for (const std::string& ref : references) {
      const std::uint64_t key = image_key(projector_path, ref);
      // The key alone is not enough: "/m/p" and "m/p" hash alike, so both strings are compared
      // too.
      auto hit = std::find_if(taken.begin(), taken.end(), [&](const CachedImage& c) {
        return c.image.key == key && c.projector == projector_path && c.reference == ref;
      });
      if (hit != taken.end()) {
        // A hit is moved out of `taken`, so one cached entry serves one reference. If a call names
        // the same image twice and the cache holds it once, the second is fetched and encoded.
        loaded.push_back(std::move(*hit));
        from_cache.push_back(true);
        taken.erase(hit);
        continue;
      }
      // Opened at the first miss and kept for the rest of the loop; a call answered wholly from
      // the cache does not open the projector.
      if (!projector) projector.emplace(TRY(open_projector_gguf(projector_path)));
      FetchPolicy policy;
      if (options.fetch_budget) {
        // The time left is cut to whole milliseconds, so less than one counts as spent. The
        // deadline is fixed before the loop, so encoding earlier images uses up the budget too:
        // with 60000 ms and 45000 gone, the next fetch gets at most 15000.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
          return fail("the images of this request took more than {} s to fetch",
                      std::chrono::duration_cast<std::chrono::seconds>(*options.fetch_budget).count());
        policy.total_timeout_ms =
            static_cast<std::uint32_t>(std::min<std::int64_t>(policy.total_timeout_ms, left.count()));
      }
      const DecodedImage picture = TRY(fetch_image_bytes_with(ref, policy));
      // The clock starts after the fetch, so the logged seconds cover encoding alone.
      const auto t0 = std::chrono::steady_clock::now();
      VisionEmbeds embeds = TRY(preprocess_image(*projector, picture));
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      log_line(fmt::format("image: {}x{} tokens encoded in {:.1f} s", embeds.grid_w, embeds.grid_h, seconds));
      loaded.push_back(CachedImage{options.owner, projector_path, ref, LoadedImage{key, std::move(embeds)}});
      from_cache.push_back(false);
    }
    return {};
  }();
  if (!resolved) {
    // Without this option `taken` and `loaded` are simply destroyed on return, and the owner
    // starts the next call with nothing cached.
    if (options.keep_on_failure) {
      // The owner's entries go back as they were; this call's new ones are
      // dropped.
      for (std::size_t i = 0; i < loaded.size(); ++i)
        if (from_cache[i]) taken.push_back(std::move(loaded[i]));
      std::lock_guard lock(cache().mutex);
      auto& all = cache().entries;
      all.insert(all.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    }
    return std::unexpected(resolved.error());
  }
  std::vector<LoadedImage> out;
  out.reserve(loaded.size());
  // Copied, not moved, since `loaded` itself goes into the cache below.
  for (const CachedImage& c : loaded) out.push_back(c.image);
  {
    // Another call for the same owner may have stored its entries while the lock was free. They
    // are removed first, so the call that finishes last decides what the owner keeps.
    std::lock_guard lock(cache().mutex);
    auto& all = cache().entries;
    // The newest owner goes last; the owners seen longest ago leave first.
    all.erase(std::remove_if(all.begin(), all.end(), [&](const CachedImage& c) { return c.owner == options.owner; }),
              all.end());
    all.insert(all.end(), std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
    std::vector<std::string_view> owners;
    // Walking backwards lists each owner once, newest first.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (std::find(owners.begin(), owners.end(), it->owner) == owners.end()) owners.push_back(it->owner);
    if (owners.size() > kImageCacheOwners) {
      // These are copies because the views in `owners` point into entries that the erase moves.
      // With nine owners and a limit of eight, `gone` holds the one at index 8, the oldest.
      const std::vector<std::string> gone(owners.begin() + kImageCacheOwners, owners.end());
      all.erase(std::remove_if(all.begin(), all.end(),
                               [&](const CachedImage& c) {
                                 return std::find(gone.begin(), gone.end(), c.owner) != gone.end();
                               }),
                all.end());
    }
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> image_grids(std::span<const LoadedImage> images) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& i : images) out.emplace_back(i.embeds.grid_w, i.embeds.grid_h);
  return out;
}

Result<VisionPrompt> insert_vision_markers(const ModelTokenizer& tokenizer,
                                           std::span<const std::pair<std::uint64_t, std::uint64_t>> grids,
                                           std::string_view prompt) {
  const auto vs = tokenizer.token_id("<|vision_start|>");
  if (!vs) return fail("tokenizer has no <vision_start|>");
  const auto ve = tokenizer.token_id("<|vision_end|>");
  if (!ve) return fail("tokenizer has no <vision_end|>");
  const auto ip = tokenizer.token_id("<|image_pad|>");
  if (!ip) return fail("tokenizer has no <image_pad|>");
  constexpr std::string_view placeholder = "<image>", group = "<|vision_start|><|image_pad|><|vision_end|>";
  std::size_t count = 0;
  // Placeholders are counted before any text is built, so a mismatch with the number of grids
  // fails before tokenizing.
  for (std::size_t at = prompt.find(placeholder); at != std::string_view::npos;
       at = prompt.find(placeholder, at + placeholder.size()))
    ++count;
  std::string text;
  if (count == 0) {
    for (std::size_t i = 0; i < grids.size(); ++i) text += group;
    text += prompt;
  } else {
    if (count != grids.size()) return fail("prompt has {} <image> placeholder(s) for {} --image(s)", count, grids.size());
    std::size_t at = 0;
    for (std::size_t next = prompt.find(placeholder); next != std::string_view::npos;
         next = prompt.find(placeholder, at)) {
      // For "a<image>b" this adds "a" and one group, sets `at` to 8, and the tail after the loop
      // adds "b".
      text += prompt.substr(at, next - at);
      text += group;
      at = next + placeholder.size();
    }
    text += prompt.substr(at);
  }
  // Each group holds a single pad token at this point; the grids, in image order, go to the
  // expansion that follows.
  const std::vector<std::uint32_t> ids = TRY(tokenizer.encode(text));
  return expand_vision_prompt(ids, *vs, *ve, grids, *ip);
}

// load_cli_images makes no such check itself, so callers with references from a request run this
// first. The prefixes are compared byte for byte: "HTTP:" in capitals is refused, as is an empty
// reference.
Result<void> check_request_image_references(std::span<const std::string> references) {
  if (references.size() > kRequestImageLimit)
    return fail("a request may carry at most {} images; this one has {}", kRequestImageLimit, references.size());
  for (const std::string& ref : references)
    if (!ref.starts_with("data:") && !ref.starts_with("http://") && !ref.starts_with("https://"))
      return fail("image reference '{}' is neither a data: URL nor an http(s) address; requests cannot name files",
                  ref.size() > 80 ? ref.substr(0, 80) + "..." : ref);
  return {};
}

Result<PromptInput> build_prompt_input(std::span<const std::string> references, const Engine& e,
                                       const std::string& model_path, const ModelTokenizer& tokenizer,
                                       std::string_view prompt, std::string_view owner) {
  PromptInput out;
  if (references.empty()) {
    out.tokens = TRY(tokenizer.encode(prompt));
    return out;
  }
  TRY(check_request_image_references(references));
  const auto projector = resolve_mmproj(e, model_path);
  if (!projector) return fail("image input needs --mmproj");
  // `keep_on_failure` stays false, so a request that fails here leaves its owner without cached
  // encodings.
  out.images = TRY(load_cli_images(references, *projector,
                                   ImageLoadOptions{std::string(owner), kRequestImageFetchBudget}));
  out.vision = TRY(insert_vision_markers(tokenizer, image_grids(out.images), prompt));
  return out;
}

Result<std::uint64_t> count_prompt_tokens(std::span<const std::string> references, const Engine& e,
                                          const std::string& model_path, const ModelTokenizer& tokenizer,
                                          std::string_view prompt, std::string_view owner) {
  // Counting builds the whole input, so images are really fetched and encoded. They stay cached
  // for `owner`, and a later build with the same references can reuse them.
  const PromptInput input = TRY(build_prompt_input(references, e, model_path, tokenizer, prompt, owner));
  return input.size();
}

}  // namespace torvex
