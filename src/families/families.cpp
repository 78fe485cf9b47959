#include "families/families.hpp"

#include "families/deepseek/entries.hpp"
#include "families/gemma4/gemma4.hpp"
#include "families/gigachat4/entries.hpp"
#include "families/glm/run.hpp"
#include "families/hy4/chat.hpp"
#include "families/hy4/hy4.hpp"
#include "families/inkling2/chat.hpp"
#include "families/kolibri/chat.hpp"
#include "families/raon/commands.hpp"

namespace torvex {
namespace {

// One record per family engine: the commands its architecture allows.
constexpr FamilyEntries kEntries[] = {
    {.family = "raon1",
     .chat = raon_run_chat,
     .generate = raon_generate,
     .serve = raon_serve_engine,
     .bench = raon_bench,
     .check = raon_check},
    {.family = "gemma4",
     .chat = gemma4_chat_entry,
     .generate = gemma4_generate_entry,
     .serve = gemma4_serve_entry,
     .bench = gemma4_bench_entry},
    {.family = "zuzuzur1",
     .chat = kolibri_run_chat,
     .generate = kolibri_generate,
     .serve = kolibri_serve_engine,
     .bench = kolibri_bench,
     .check = kolibri_check,
     .score = kolibri_score},
    {.family = "inkling2",
     .chat = inkling2_run_chat,
     .generate = inkling2_generate,
     .serve = inkling2_serve_engine,
     .bench = inkling2_bench,
     .check = inkling2_check,
     .score = inkling2_score,
     .perplexity = inkling2_perplexity},
    {.family = "glm5_next",
     .chat = glm_run_chat,
     .generate = glm_generate,
     .serve = glm_serve_engine,
     .bench = glm_bench,
     .check = glm_check},
    {.family = "zodudozu4",
     .chat = zodudozu4_run_chat,
     .generate = zodudozu4_generate,
     .serve = zodudozu4_serve_engine,
     .bench = zodudozu4_bench,
     .check = zodudozu4_check,
     .score = zodudozu4_score},
    {.family = "deepseek41",
     .chat = deepseek_run_chat,
     .generate = deepseek_generate,
     .serve = deepseek_serve_engine,
     .bench = deepseek_bench,
     .check = deepseek_check},
    {.family = "hy_v4_flash",
     .chat = hy4_run_chat,
     .generate = hy4_generate,
     .serve = hy4_serve_engine,
     .bench = hy4_bench,
     .check = hy4_check},
};

}  // namespace

std::span<const FamilyEntries> family_entries() { return kEntries; }

}  // namespace torvex
