// The family engines of this build: the table of their entry points that the
// commands hand to the engine. It sits above the family folders, so that the
// engine and the commands link no family folder themselves; a family engine
// fills its record here with its folder's bodies.
#pragma once

#include <span>

#include "engine/families.hpp"

namespace torvex {

// One record per family engine of the registry, in the registry's order.
std::span<const FamilyEntries> family_entries();

}  // namespace torvex
