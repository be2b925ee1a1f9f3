#pragma once

namespace dtu {

// Buffers of half a MiB and more (a rogue or huge packet and its copies) are mapped on their
// own and unmapped when freed. glibc's default raises that bound after each such free, so later
// big packets land in the heaps of both threads and leave them at their high-water mark for
// months. Call once at the start of a long-running program.
void KeepLargeBuffersOffTheHeap();

} // namespace dtu
