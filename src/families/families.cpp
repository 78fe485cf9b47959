#include "families/families.hpp"

#include "families/gemma4/gemma4.hpp"
#include "families/gigachat4/entries.hpp"
#include "families/kolibri/chat.hpp"

namespace torvex {
namespace {

// A family without its engine in this build has an empty record: its
// commands are refused.
constexpr FamilyEntries kEntries[] = {
    {.family = "raon1"},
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
    {.family = "inkling2"},
    {.family = "glm5_next"},
    {.family = "zodudozu4",
     .chat = zodudozu4_run_chat,
     .generate = zodudozu4_generate,
     .serve = zodudozu4_serve_engine,
     .bench = zodudozu4_bench,
     .check = zodudozu4_check,
     .score = zodudozu4_score},
    {.family = "deepseek41"},
    {.family = "hy_v4_flash"},
};

}  // namespace

std::span<const FamilyEntries> family_entries() { return kEntries; }

}  // namespace torvex
