/*
 * Drives a reply from a prefilled runner and prepares what goes with it: the sampler, the token
 * limit and the cut after the think block. stream_reply loops over choosing a token, feeding it
 * through a GPU round or a single step, and passing newly completed text to the sink. `logits`,
 * `pending` and `spec_state` carry the state from one turn to the next, so a path that feeds
 * tokens must leave them matching what the runner has read. With a thinking budget, the tracker
 * reads the text on its way to the sink, and the loop closes the block when the budget is used up.
 */
#include "engine/reply.hpp"

#include <immintrin.h>

#include <algorithm>
#include <chrono>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "model/runner.hpp"
#include "term/cli.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Bytes of recent text kept, so that a tag split over several pieces is still found whole.
constexpr std::size_t kThinkWindow = 64;

struct ThinkTrack {
  bool inside = false;
  bool closed = false;
  std::string window;
};

// Looks for the tags in the joined window, not in the piece alone. Once inside, the state holds
// until the closing tag appears, even after the opening tag has been trimmed away.
void track_think(ThinkTrack& t, std::string_view piece) {
  t.window += piece;
  while (t.window.size() > kThinkWindow) {
    std::size_t n = utf8_sequence_length(static_cast<std::uint8_t>(t.window[0]));
    // An invalid lead byte is dropped on its own, so every pass shrinks the window and the loop
    // ends.
    if (n == 0 || n > t.window.size()) n = 1;
    t.window.erase(0, n);
  }
  if (!t.inside && t.window.find("<think>") == std::string::npos) return;
  t.closed = t.window.find("</think>") != std::string::npos;
  t.inside = !t.closed;
}

}  // namespace

bool is_stop_id(std::span<const std::uint32_t> ids, std::uint32_t token) {
  const __m256i needle = _mm256_set1_epi32(static_cast<int>(token));
  std::size_t i = 0;
  // Two registers of eight ids are compared and their hits joined, so one test covers 16. With 19
  // ids, one pass handles 0 to 15 and the scalar loop 16 to 18; an empty list falls through to
  // false.
  for (; i + 16 <= ids.size(); i += 16) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids.data() + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids.data() + i + 8));
    __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi32(a, needle), _mm256_cmpeq_epi32(b, needle));
    if (!_mm256_testz_si256(hit, hit)) return true;
  }
  for (; i < ids.size(); ++i)
    if (ids[i] == token) return true;
  return false;
}

Result<ReplyTokens> stream_reply(Runner& runner, const ModelTokenizer& tokenizer, bool mtp, Sampler& sampler,
                                 std::vector<float>& logits, std::uint64_t limit, ThinkStart think_start,
                                 std::uint64_t budget, const TextSink& sink) {
  const std::vector<std::uint32_t> stop_ids = tokenizer.stop_ids();
  // A zero budget switches off both the tracking in `show` and the closing step below.
  if (think_start == ThinkStart::Off) budget = 0;
  ThinkTrack think;
  think.inside = think_start == ThinkStart::Inside;
  ReplyTokens reply;
  // Index of the first reply token whose text the sink has not taken yet.
  std::size_t boundary = 0;
  auto* gpu_slot = std::get_if<std::unique_ptr<GpuEngine>>(&runner.engine);
  GpuEngine* gpu = gpu_slot ? gpu_slot->get() : nullptr;
  // A token a GPU round chose but did not feed yet, and the accepted count
  // of the last round.
  std::optional<std::uint32_t> pending;
  std::uint64_t spec_state = 0;
  // The summary a CPU step made of the row in `logits` (none for the
  // prompt's row and any other).
  std::optional<RowSummary> summary;

  // Shows the reply's tokens since the boundary; true when the sink stopped.
  auto show = [&]() -> Result<bool> {
    std::string text = tokenizer.decode(std::span<const std::uint32_t>(reply.tokens).subspan(boundary));
    // A trailing replacement character is taken as a character still missing bytes. The boundary
    // stays put, so the next call decodes the same tokens together with the new one.
    if (text.ends_with(kReplacement)) return false;
    if (budget != 0 && !think.closed) track_think(think, text);
    SinkAnswer answer = TRY(sink(text));
    if (answer == SinkAnswer::Stop) return true;
    boundary = reply.tokens.size();
    return false;
  };
  auto finish = [&](bool stopped) -> ReplyTokens {
    // Tells the GPU engine that the reply is over; the normal exits of the loop all pass through
    // here.
    if (gpu) gpu->end_reply();
    reply.stopped = stopped;
    return std::move(reply);
  };

  if (limit == 0) return finish(false);
  for (;;) {
    // A pending token was already chosen by the round, so sampling again would pick a second token
    // for the same position.
    const std::uint32_t token = pending ? *pending : TRY(sample(sampler, logits, summary ? &*summary : nullptr));
    // The summary describes the row just used; kept any longer, it would be paired with a row it
    // was not made from.
    summary.reset();
    pending.reset();
    // Checked before the token is fed, so a stop id reaches neither the runner nor the reply.
    if (is_stop_id(stop_ids, token)) return finish(true);
    std::vector<std::uint32_t> batch{token};
    if (gpu) {
      if (std::optional<GpuRound> round = TRY(gpu->decode_round(token, spec_state, sampler, mtp))) {
        batch = std::move(round->tokens);
        pending = round->next;
        spec_state = round->accepted;
      } else {
        TRY(step_into(runner, token, logits, &summary));
      }
    } else {
      TRY(step_into(runner, token, logits, &summary));
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Entry 0 is skipped because the token of this turn was checked above. The stop check comes
      // before the limit check, so a stop id right after the last allowed token still reports
      // `stopped`.
      if (i > 0 && is_stop_id(stop_ids, batch[i])) return finish(true);
      // A round can bring more than fits: with a limit of 10 and 8 tokens held, a batch of 4 adds
      // two and the rest is dropped.
      if (reply.tokens.size() >= limit) break;
      reply.tokens.push_back(batch[i]);
      add_decode_progress(1);
      if (TRY(show())) return finish(true);
    }
    // Thinking budget: close the block once the reply holds `budget` tokens.
    if (budget != 0 && think.inside && !think.closed && reply.tokens.size() >= budget &&
        reply.tokens.size() < limit) {
      // The budget counts all reply tokens, not just those in the block. A line break is put in
      // front unless the text already ends with one, so the tag starts its own line.
      std::string_view closing = think.window.ends_with('\n') ? "</think>\n\n" : "\n</think>\n\n";
      std::vector<std::uint32_t> ids = TRY(tokenizer.encode(closing));
      // At least 1, by the condition above. With a limit of 100 and 98 tokens held, only the first
      // two ids of the closing text are kept.
      std::size_t room = limit - reply.tokens.size();
      if (ids.size() > room) ids.resize(room);
      if (!ids.empty()) {
        // A token chosen by the last round is dropped unfed: the closing
        // text takes its place, and the drafters read it too.
        if (gpu) {
          logits = TRY(gpu->accept_tokens(ids, pending ? spec_state : 0));
          summary.reset();
        } else {
          for (auto id : ids) TRY(step_into(runner, id, logits, &summary));
        }
        // The next turn must sample from the logits that follow the closing text, not go on with a
        // token chosen before it.
        pending.reset();
        spec_state = 0;
        reply.tokens.insert(reply.tokens.end(), ids.begin(), ids.end());
        if (TRY(show())) {
          think.closed = true;
          think.inside = false;
          return finish(true);
        }
      }
      // Set by hand because the tracker may not have seen the whole tag, for instance when it was
      // cut to the room left; otherwise the next turn would close the block again.
      think.closed = true;
      think.inside = false;
    }
    if (reply.tokens.size() >= limit) return finish(false);
  }
}

SamplingSettings sampling_settings(const Engine& e) {
  SamplingSettings s;
  s.top_k = e.top_k;
  s.temp = e.temp;
  s.top_p = e.top_p;
  s.min_p = e.min_p;
  s.presence_penalty = e.presence_penalty;
  s.frequency_penalty = e.frequency_penalty;
  s.repeat_penalty = e.repeat_penalty;
  s.penalty_last_n = e.penalty_last_n;
  s.dry_multiplier = e.dry_multiplier;
  s.dry_base = e.dry_base;
  s.dry_allowed_length = e.dry_allowed_length;
  return s;
}

Sampler sampler_from_options(const Engine& e) {
  Sampler s = default_sampler();
  // Assigns only the settings part of the sampler; its history and generator state stay as
  // default_sampler made them.
  static_cast<SamplingSettings&>(s) = sampling_settings(e);
  std::uint64_t seed = 1;
  if (e.seed) {
    seed = *e.seed;
  } else {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock at or before the epoch leaves the seed at 1.
    if (ns.count() > 0) seed = static_cast<std::uint64_t>(ns.count());
  }
  s.rng_state = seed_state(seed);
  return s;
}

Sampler request_sampler(const Engine& e, const SamplingOverlay& overlay, std::optional<std::uint64_t> seed) {
  Sampler s = sampler_from_options(e);
  // The overlay is laid over the options' settings already in `s`, so this has to follow
  // sampler_from_options.
  static_cast<SamplingSettings&>(s) = overlay_sampling(s, overlay);
  if (seed) s.rng_state = seed_state(*seed);
  return s;
}

std::uint64_t reply_token_budget(std::optional<std::uint64_t> requested, std::optional<std::uint64_t> server_limit,
                                 std::uint64_t context, std::uint64_t prompt_tokens) {
  std::optional<std::uint64_t> limit = server_limit;
  if (requested) limit = limit ? std::min(*limit, *requested) : *requested;
  // Compared first because the unsigned difference would wrap for a prompt longer than the
  // context. For context 4096, prompt 4000, request 500 and server limit 200, the room is 96 and
  // the result 96.
  const std::uint64_t room = context > prompt_tokens ? context - prompt_tokens : 0;
  return limit ? std::min(*limit, room) : room;
}

std::string text_after_think(std::string_view text) {
  std::size_t at = text.rfind("</think>");
  // 8 is the length of the closing tag, so the rest starts right after it.
  std::string_view rest = at == std::string_view::npos ? text : text.substr(at + 8);
  return std::string(trim_unicode_space(rest));
}

}  // namespace torvex
