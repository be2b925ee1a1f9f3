#include "core/allocator.h"

#include <cstdlib> // defines __GLIBC__ where it is glibc
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace dtu {

void KeepLargeBuffersOffTheHeap() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, 512 * 1024); // a fixed bound: glibc then stops moving it
#endif
}

} // namespace dtu
