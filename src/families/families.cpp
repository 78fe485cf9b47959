#include "families/families.hpp"

namespace torvex {
namespace {

// No family engine is part of this build yet: every record is empty, and
// their commands are refused.
constexpr FamilyEntries kEntries[] = {
    {.family = "raon1"},     {.family = "gemma4"},     {.family = "zuzuzur1"},   {.family = "inkling2"},
    {.family = "glm5_next"}, {.family = "zodudozu4"}, {.family = "deepseek41"}, {.family = "hy_v4_flash"},
};

}  // namespace

std::span<const FamilyEntries> family_entries() { return kEntries; }

}  // namespace torvex
