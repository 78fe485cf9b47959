#include "serve/engine_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "base/device_lost.hpp"
#include "slot/scheduler.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

// The running request threads; all joined before the loop returns.
class ThreadScope {
 public:
  ThreadScope() = default;
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  ~ThreadScope() {
    for (std::thread& t : threads_) t.join();
  }
  template <class F>
  void spawn(F&& f) {
    threads_.emplace_back(std::forward<F>(f));
  }

 private:
  std::vector<std::thread> threads_;
};

bool load_waits(ServerContext& ctx) {
  return ctx.pending_load.with([](std::optional<PendingLoad>& p) { return p.has_value(); });
}

// The number of decoding slots the key already holds: a key with requests
// decoding waits behind keys without.
std::uint64_t key_load(const SlotScheduler& s, std::uint64_t key) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < s.decoding.size(); ++i) n += s.decoding[i] && s.slot_key[i] == key ? 1 : 0;
  return n;
}

// The index in `jobs` of the next prefill: the smallest key load (the
// prompts of `claimed`, a batch being chosen, counted as decoding), then the
// longest wait (queue order).
std::optional<std::size_t> next_prefill(const SlotScheduler& s, std::span<const ChatPrefillJob> claimed = {}) {
  std::optional<std::size_t> best;
  std::uint64_t best_load = 0;
  for (std::size_t i = 0; i < s.jobs.size(); ++i) {
    const auto* p = std::get_if<ChatPrefillJob>(&s.jobs[i]);
    if (!p) continue;
    std::uint64_t load = key_load(s, p->owner_tag);
    for (const ChatPrefillJob& c : claimed) load += c.owner_tag == p->owner_tag ? 1 : 0;
    if (!best || load < best_load) {
      best = i;
      best_load = load;
    }
  }
  return best;
}

void serve_slot_actions(SlotScheduler& s, SequenceEngine& engine) {
  std::vector<SlotActionJob> actions = std::move(s.slot_actions);
  s.slot_actions.clear();
  for (SlotActionJob& a : actions) {
    if (a.slot < s.decoding.size() && s.decoding[a.slot]) {
      a.reply.send(fail("slot {} is busy with a request", a.slot));
      continue;
    }
    a.reply.send(engine.slot_action(SlotAction{a.slot, a.action, a.filename, a.path, a.key_id}));
  }
}

// Jobs whose client has gone are dropped: their reply closes, which the
// request thread reports as its client gone.
void drop_cancelled(SlotScheduler& s) {
  std::erase_if(s.jobs, [](const EngineJob& j) {
    const auto* p = std::get_if<ChatPrefillJob>(&j);
    return p && p->cancel && p->cancel->load();
  });
}

// Once the server is stopping, the prefills not begun are answered so: their
// requests are refused rather than started.
void refuse_unstarted(SlotScheduler& s) {
  std::erase_if(s.jobs, [](EngineJob& j) {
    auto* p = std::get_if<ChatPrefillJob>(&j);
    if (!p) return false;
    p->reply.send(std::unexpected(server_stopping_error()));
    return true;
  });
}

// A prefill's answer to its job: the slot decodes for the job's key.
void answer_prefill(SlotScheduler& s, ChatPrefillJob& job, Result<PrefillAnswer> answer) {
  if (answer) {
    if (answer->slot < s.decoding.size()) {
      s.decoding[answer->slot] = 1;
      s.slot_key[answer->slot] = job.owner_tag;
    }
    job.reply.send(std::move(answer));
  } else {
    job.reply.send(std::unexpected(device_lost_error(answer.error())));
  }
}

}  // namespace

bool run_prefill(SlotScheduler& s, SequenceEngine& engine, JobReceiver& inbox) {
  const auto free_slots =
      static_cast<std::uint64_t>(std::count(s.decoding.begin(), s.decoding.end(), std::uint8_t{0}));
  if (free_slots == 0) return false;
  const std::uint64_t capacity = engine.batch_path().capacity;
  const std::uint64_t context = capacity >= 2 ? engine.status().context : 0;
  // A prompt with images is read alone, as is one longer than the context.
  const auto fits = [&](const ChatPrefillJob& j) { return !j.images && (context == 0 || j.ids.size() <= context); };
  std::vector<ChatPrefillJob> batch;
  while (batch.size() < std::max<std::uint64_t>(std::min(capacity, free_slots), 1)) {
    const std::optional<std::size_t> at = next_prefill(s, batch);
    if (!at) break;
    const ChatPrefillJob& next = std::get<ChatPrefillJob>(s.jobs[*at]);
    if (!batch.empty() && (!fits(batch.front()) || !fits(next))) break;
    batch.push_back(std::move(std::get<ChatPrefillJob>(s.jobs[*at])));
    s.jobs.erase(s.jobs.begin() + static_cast<std::ptrdiff_t>(*at));
  }
  if (batch.empty()) return false;
  DecodeBetweenChunks chunks{Clock::now(), &s, &engine, &inbox};
  const BetweenPromptChunks between = [&chunks] { decode_between_chunks(chunks); };
  if (batch.size() == 1) {
    ChatPrefillJob& job = batch.front();
    answer_prefill(s, job, run_chat_prefill(engine, job, between));
    return true;
  }
  std::vector<PrefillEntry> entries;
  for (const ChatPrefillJob& j : batch) entries.push_back(PrefillEntry{j.ids, j.sys, j.keep, j.owner_tag});
  Result<std::vector<PrefillAnswer>> answers = engine.prefill_batch(entries, between);
  if (answers && answers->size() != batch.size())
    answers = fail("the engine answered {} prompts for {}", answers->size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i)
    answer_prefill(s, batch[i], answers ? Result<PrefillAnswer>(std::move((*answers)[i]))
                                        : Result<PrefillAnswer>(std::unexpected(answers.error())));
  return true;
}

namespace {

// The jobs left when the loop ends: queued steps and prefills are dropped
// unanswered (their requesters report the model gone), held slots given back.
void drain(SlotScheduler& s, SequenceEngine& engine) {
  s.jobs.clear();
  s.pending_steps.clear();
  s.slot_actions.clear();
  for (std::size_t i = 0; i < s.decoding.size(); ++i)
    if (s.decoding[i]) release_slot(s, engine, i);
}

}  // namespace

void run_engine_loop(EngineLoopContext& loop, SequenceEngine& engine, const RequestThreadBody& body) {
  ServerContext& ctx = *loop.ctx;
  const std::uint64_t slots = engine.status().slots.size();
  SlotScheduler sched = make_slot_scheduler(slots);
  auto [jobs, inbox] = make_job_channel();
  const std::shared_ptr<ServerContext> shared_ctx(std::shared_ptr<ServerContext>{}, &ctx);
  const std::optional<std::string> loaded_path = loop.model ? std::optional(loop.model->path) : std::nullopt;
  const auto activity = [&] {
    const Clock::time_point last = ctx.last_generation.with([](Clock::time_point& t) { return t; });
    return std::max(loop.activity_clock, last);
  };
  bool accepting = true;
  {
    ThreadScope scope;
    const auto start_thread = [&](IncomingRequest in) {
      loop.in_flight.fetch_add(1);
      JobSender tx = jobs;
      scope.spawn([&loop, &body, &shared_ctx, in = std::move(in), tx = std::move(tx)]() mutable {
        if (body) {
          body(std::move(in), std::move(tx));
        } else {
          const LoadedModel& m = *loop.model;
          run_request_thread(RequestThreadArgs{std::move(tx), m.name, m.path, std::move(in), shared_ctx,
                                               m.tokenizer ? &*m.tokenizer : nullptr, loop.options, nullptr,
                                               m.format});
        }
        loop.in_flight.fetch_sub(1);
      });
    };

    for (;;) {
      // 1. Receive: every request waiting is taken before any job is served.
      bool exit_check = !accepting || loop.switch_target || load_waits(ctx);
      if (!exit_check) {
        std::optional<IncomingRequest> in = ctx.held_request.take();
        if (!in) in = loop.requests->recv_for(std::chrono::milliseconds(0));
        if (in) {
          const bool chat = is_generation_route(ctx, in->request);
          if (chat && ctx.stopping->load()) {
            refuse_for_stop(ctx, std::move(*in));
            continue;
          }
          if (ctx.model_switch && chat) {
            if (auto target = ctx.model_switch(ctx, in->request, loaded_path)) {
              ctx.held_request.put(std::move(in));
              loop.switch_target = std::move(target);
              continue;
            }
          }
          start_thread(std::move(*in));
          continue;
        }
        if (loop.requests->closed()) {
          accepting = false;
          continue;
        }
        // 2. Stop check.
        if (ctx.stopping->load() && ctx.waiting->load() == 0) {
          server_log(ctx, "stopped");
          accepting = false;
          exit_check = true;
        }
      }
      // 3-5. Exit check, else the auto-unload while nothing runs.
      exit_check = exit_check || load_waits(ctx);
      if (loop.in_flight.load() == 0) {
        if (exit_check) break;
        if (ctx.auto_unload) {
          const Clock::time_point since = activity();
          const auto now = Clock::now();
          if (now >= since && now - since >= *ctx.auto_unload) {
            loop.unloaded = true;
            break;
          }
        }
      }
      // 6. Poll the jobs.
      poll_slot_queue(sched, engine, inbox, poll_wait(sched, Clock::now()));
      // 7. Slot actions, in arrival order.
      serve_slot_actions(sched, engine);
      // 8-9. Prefill.
      drop_cancelled(sched);
      if (ctx.stopping->load()) refuse_unstarted(sched);
      // After a prefill the engine figures of the status object.
      if (run_prefill(sched, engine, inbox) && loop.model) refresh_engine_counters(ctx.stats, loop.model->runner);
      // 10. The decode steps, when due.
      if (step_due(sched, Clock::now())) batch_decode_step(sched, engine);
    }
    // The loop ends only with no request thread running; what they left
    // queued (a release at the least) is filed before the slots are given back.
    poll_slot_queue(sched, engine, inbox, std::chrono::nanoseconds(0));
    drain(sched, engine);
  }
  loop.activity_clock = activity();
  if (!loop.load_slot) loop.load_slot = ctx.pending_load.take();
}

void serve_engine_loop(EngineLoopContext& loop) {
  Result<std::unique_ptr<SequenceEngine>> engine = runner_sequences(loop.model->runner);
  if (!engine) {
    server_log(*loop.ctx, fmt::format("several slots: {:#}; requests are answered one at a time", engine.error()));
    loop.declined = true;
    return;
  }
  run_engine_loop(loop, **engine);
}

}  // namespace torvex
