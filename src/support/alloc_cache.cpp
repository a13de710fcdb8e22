#include "support/alloc_cache.h"

namespace lorwick::support {

// Where the program has no cache of its own (the tests, the Windows build,
// the sanitizer builds), there is nothing to give back; the program's
// operators come with the definition that does (src/main/alloc_cache.cpp).
#if defined(_WIN32)
void releaseCachedBlocks() {}
#else
[[gnu::weak]] void releaseCachedBlocks() {}
#endif

}  // namespace lorwick::support
