#pragma once
// Blocking jobs of one call run side by side, a bounded number at once, inside work that already
// runs on the blocking pool (a database transaction, say).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace corvo::snapshot {

// Runs jobs 0 to `count` - 1, at most `limit` at once, started in index order on threads of its own
// and the calling thread; returns once every job has ended, with the failure of the lowest-indexed
// job that failed.
std::optional<std::string> run_jobs_bounded(std::size_t count, std::size_t limit,
                                            const std::function<std::optional<std::string>(std::size_t)>& job);

}  // namespace corvo::snapshot
