/*
 * Supplies an empty throttling hook and a blocking one-line wait.
 */
#include "main/startup.hpp"

#include <cstdio>

namespace torvex {

void disable_power_throttling() {}

void wait_for_enter() {
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
  }
}

}  // namespace torvex
