#include "corvo/base/memory.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/post.hpp>

#include <cstdio>

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvo::base {
namespace {

// The resident size of the process in KiB (0 when unknown).
unsigned long resident_kib() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    int got = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * (static_cast<unsigned long>(::sysconf(_SC_PAGESIZE)) / 1024) : 0;
}

}  // namespace

void return_free_memory() {
#if defined(__GLIBC__)
    boost::asio::post(task_runtime().blocking_pool(), [] {
        auto before = resident_kib();
        malloc_trim(0);
        CORVO_LOG_INFO("[memory] returned free memory to the system: resident {} KiB -> {} KiB", before,
                       resident_kib());
    });
#endif
}

void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // A fixed mapping threshold also fixes the trim threshold, at 128 KiB: a heap would then shrink after
    // every reply of a few hundred KiB and fault its pages back in on the next.
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

void bound_thread_heaps() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 8);
#endif
}

}  // namespace corvo::base
