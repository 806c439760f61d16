#pragma once
// The process-wide lock of the daily topics files of the chat memory: the writer that appends to a
// topics file holds it exclusively, readers hold it shared. It is taken on blocking-pool threads
// around the file work only, never across a co_await.

#include <shared_mutex>

namespace corvo::memory {

std::shared_mutex& topics_memory_lock();

}  // namespace corvo::memory
