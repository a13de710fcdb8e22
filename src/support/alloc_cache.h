// The program's operator new and delete keep, on each thread, a bounded
// number of small freed blocks of each size for that thread's next
// allocations of the same size, in front of malloc (src/main/alloc_cache.cpp,
// linked into the program alone). A call
// allocates and frees a few dozen small objects (its message, coroutine
// frames, exchange, strings), whose sizes repeat from call to call; malloc's
// own per-thread cache keeps only a handful of each size and sends the rest
// through its slower general path.
//
// Only in the Linux builds without a sanitizer (which watch every block
// themselves); elsewhere the standard operators stand and the functions
// below do nothing.
//
// Thread safety: each thread has its own cache; a block may be freed on any
// thread.
#pragma once

namespace lorwick::support {

// Gives the calling thread's cached blocks back to malloc (before memory is
// handed back to the system after a burst of calls).
void releaseCachedBlocks();

}  // namespace lorwick::support
