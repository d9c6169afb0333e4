// Giving back the stack pages a thread touched on a deep call but does not use while
// it waits: a loop thread that parses, queries or walks directories between long
// sleeps would otherwise keep its deepest moment resident.
#pragma once

#include <cstddef>

namespace qel::platform::stack_trim {

// Drops the pages of the calling thread's stack that lie more than `keep` bytes below
// the caller's frame. They are unused once the caller is back at its loop's top; a
// later deeper call gets fresh zeroed pages. Does nothing on the process's first
// thread or where the bounds of the stack cannot be read. Returns the bytes handed back (0 when none).
std::size_t release_unused_stack(std::size_t keep = 8 * 1024);

}  // namespace qel::platform::stack_trim
