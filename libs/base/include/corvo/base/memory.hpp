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

}  // namespace corvo::base
