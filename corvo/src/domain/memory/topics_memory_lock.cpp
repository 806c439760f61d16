/*
 * Creates the shared lock on first use; C++ makes that thread-safe.
 */
#include "domain/memory/topics_memory_lock.hpp"

namespace corvo::memory {

std::shared_mutex& topics_memory_lock() {
    static std::shared_mutex lock;
    return lock;
}

}  // namespace corvo::memory
