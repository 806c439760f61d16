/*
 * Holds the process-wide choice of blocking pool in an atomic pointer and falls back to the task
 * runtime's pool while none is chosen.
 */
#include "corvo/sandbox/blocking.hpp"

#include <atomic>

namespace corvo::sandbox {

namespace {
std::atomic<base::BlockingPool*> chosen_pool{nullptr};
}  // namespace

base::BlockingPool& blocking_pool() {
    if (auto* pool = chosen_pool.load(std::memory_order_acquire)) return *pool;
    return base::task_runtime().blocking_pool();
}

// Only the address is kept, so the pool must outlive its last use.
void use_blocking_pool(base::BlockingPool& pool) { chosen_pool.store(&pool, std::memory_order_release); }

}  // namespace corvo::sandbox
