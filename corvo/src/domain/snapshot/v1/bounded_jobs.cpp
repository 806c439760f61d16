#include "domain/snapshot/v1/bounded_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace corvo::snapshot {

std::optional<std::string> run_jobs_bounded(std::size_t count, std::size_t limit,
                                            const std::function<std::optional<std::string>(std::size_t)>& job) {
    std::vector<std::optional<std::string>> failures(count);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) failures[i] = job(i);
    };
    {
        std::vector<std::jthread> helpers;
        const std::size_t width = std::min(count, std::max<std::size_t>(limit, 1));
        helpers.reserve(width > 0 ? width - 1 : 0);
        try {
            for (std::size_t k = 1; k < width; ++k) helpers.emplace_back(worker);
        } catch (const std::system_error&) {
            // No thread to be had: the ones started and this one share the jobs.
        }
        worker();
    }  // the helpers are joined here
    for (auto& f : failures)
        if (f) return std::move(f);
    return std::nullopt;
}

}  // namespace corvo::snapshot
