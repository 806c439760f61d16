/*
 * Walks the list, subtracting each step from the count until it falls inside one: with {3, 5}, 4
 * gives 4, 10 gives 3.
 */
#include "domain/plan/util/plan_utils.hpp"

namespace corvo::plan {

std::uint64_t steps_to_next_boundary(std::uint64_t n, std::vector<std::uint64_t> steps) {
    std::uint64_t rest = n;
    for (std::uint64_t step : steps) {
        if (rest < step) return step - rest;
        rest -= step;
    }
    if (steps.empty() || steps.back() == 0) return 1;
    const std::uint64_t last = steps.back();
    return last - rest % last;
}

}  // namespace corvo::plan
