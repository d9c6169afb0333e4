// What the node's long-lived processes do to hold less memory. Everything here is one
// build switch (QEL_TUNING): built without it, each call does nothing.
#pragma once

#include <cstddef>

namespace qel::platform::tuning {

// Whether this build has the tuning in.
bool enabled();

// Called first in main, before any thread allocates (the C library reads the limit
// once): a node's processes keep one heap for every thread, or each idle thread would
// keep one; a command keeps two, its own work and the start-up thread's.
void limit_heap_arenas(bool node_process);

// Once a process's start-up has settled: the heap's free pages go back to the system.
void release_free_heap();

// Drops the pages of the calling thread's stack that lie more than `keep` bytes below
// the caller's frame, for a thread that is one of many (one per connection) and waits
// long between deep calls. A later deeper call gets fresh zeroed pages. Does nothing on
// the process's first thread or where the stack's bounds cannot be read. Returns the
// bytes handed back (0 when none).
std::size_t release_unused_stack(std::size_t keep = 8 * 1024);

}  // namespace qel::platform::tuning
