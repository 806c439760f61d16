#pragma once
// Small helpers of the plan loops.

#include <cstdint>
#include <vector>

namespace corvo::plan {

// How far `n` is from the next boundary of a step sequence whose boundaries lie at steps[0],
// steps[0] + steps[1], ... and, past the list, at every further multiple of the last step. Always
// at least 1: a count on a boundary gets the full step to the following one; an empty list, and a
// last step of 0 past the list, give 1.
std::uint64_t steps_to_next_boundary(std::uint64_t n, std::vector<std::uint64_t> steps);

}  // namespace corvo::plan
