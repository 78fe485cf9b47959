/*
 * Gathers the command functions of the family engines in one constant table and hands it out as a
 * span. Each record ties a family string to the functions that run its commands, and a command
 * that a record does not name keeps the member's default, as check does for gemma4. The family
 * string need not match the prefix of the functions: zuzuzur1 is served by the kolibri functions
 * and zodudozu4 by the gigachat4 ones.
 */
#include "families/families.hpp"

#include "families/deepseek/entries.hpp"
#include "families/gemma4/entries.hpp"
#include "families/gigachat4/entries.hpp"
#include "families/glm/entries.hpp"
#include "families/hy4/entries.hpp"
#include "families/inkling2/entries.hpp"
#include "families/kolibri/entries.hpp"
#include "families/raon/entries.hpp"

namespace torvex {
namespace {

// One record per family engine: the commands its architecture allows.
constexpr FamilyEntries kEntries[] = {
    {.family = "raon1",
     .chat = raon_chat,
     .generate = raon_generate,
     .serve = raon_serve,
     .bench = raon_bench,
     .check = raon_check},
    {.family = "gemma4",
     .chat = gemma4_chat,
     .generate = gemma4_generate,
     .serve = gemma4_serve,
     .bench = gemma4_bench},
    {.family = "zuzuzur1",
     .chat = kolibri_chat,
     .generate = kolibri_generate,
     .serve = kolibri_serve,
     .bench = kolibri_bench,
     .check = kolibri_check,
     .score = kolibri_score},
    {.family = "inkling2",
     .chat = inkling2_chat,
     .generate = inkling2_generate,
     .serve = inkling2_serve,
     .bench = inkling2_bench,
     .check = inkling2_check,
     .score = inkling2_score,
     .perplexity = inkling2_perplexity},
    {.family = "glm5_next",
     .chat = glm_chat,
     .generate = glm_generate,
     .serve = glm_serve,
     .bench = glm_bench,
     .check = glm_check},
    {.family = "zodudozu4",
     .chat = gigachat4_chat,
     .generate = gigachat4_generate,
     .serve = gigachat4_serve,
     .bench = gigachat4_bench,
     .check = gigachat4_check,
     .score = gigachat4_score},
    {.family = "deepseek41",
     .chat = deepseek_chat,
     .generate = deepseek_generate,
     .serve = deepseek_serve,
     .bench = deepseek_bench,
     .check = deepseek_check},
    {.family = "hy_v4_flash",
     .chat = hy4_chat,
     .generate = hy4_generate,
     .serve = hy4_serve,
     .bench = hy4_bench,
     .check = hy4_check},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run and callers may keep it.
std::span<const FamilyEntries> family_entries() { return kEntries; }

}  // namespace torvex
