// The greedy pick of a logits row, shared by the sampler and the engines'
// own picks (a slot step answers with it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace torvex {

// The IEEE 754 totalOrder key of a float as a signed integer.
std::int32_t total_order_key(float x);

// Index of the first maximum under totalOrder; 0 for an empty row.
std::size_t host_argmax(std::span<const float> logits);

}  // namespace torvex
