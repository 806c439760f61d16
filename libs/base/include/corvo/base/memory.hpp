#pragma once
// Giving memory back to the system.

namespace corvo::base {

// Returns the allocator's free pages to the system, on the blocking pool (it walks the whole
// heap). For after a burst of work, when the process should shrink to its idle size again.
void return_free_memory();

// Blocks of 1 MiB and more get pages of their own, which go back to the system when the block is
// freed. Left to itself glibc raises that bound up to 32 MiB after the first long text, and the
// space such texts leave at the top of a thread's heap stays resident: trimming returns only the
// main heap's top. Process-wide; called once at start.
void return_large_blocks_when_freed();

// At most eight heaps for all threads. Left to itself glibc gives threads up to eight heaps per
// core, and what a long text leaves free in one heap is reused only by the threads on it: a turn of
// thirty 500 KB writes held 450 MiB at its peak with the default, 340 MiB with eight heaps, and
// took no longer. Process-wide; called once at start.
void bound_thread_heaps();

}  // namespace corvo::base
