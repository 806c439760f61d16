// jemalloc's settings in the programs that host the library, read when the allocator starts.
// The library's threads mostly wait, and what an arena or a thread's cache holds after a burst of
// work is not given back by purging: four arenas, not four per CPU, and short thread caches keep
// the process within a megabyte or so of its idle size after a burst, where the defaults held three.
const char* malloc_conf = "narenas:4,tcache_nslots_small_max:32,tcache_nslots_small_min:4,tcache_nslots_large:4";
