#pragma once

// Gives memory that the allocator keeps after a burst back to the system.
//
// The allocator keeps what it freed in its per-thread heaps for reuse: after many connections
// that each held buffers end together (a storm of watch sockets that all close), the process
// would stay at its peak size with nothing open. ReleaseFreedMemorySoon asks for the free pages
// of every heap to be returned (malloc_trim) once the process has been quiet for a moment:
// calls that come in a run are served by one trim, at most one a second, on a thread of its own
// (a trim walks every heap, and must not hold an I/O thread). Thread-safe; does nothing where
// the allocator offers no such call.

namespace zx {

void ReleaseFreedMemorySoon();

}  // namespace zx
