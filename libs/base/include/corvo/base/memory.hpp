#pragma once
// Giving memory back to the system.

namespace corvo::base {

// Returns the allocator's free pages to the system, on the blocking pool (it walks the whole
// heap). For after a burst of work, when the process should shrink to its idle size again.
void return_free_memory();

}  // namespace corvo::base
