// Giving the heap's free memory back to the system.
#pragma once

#include <cstddef>

namespace qel::platform {

// Hands the free pages of every heap arena back to the system. The allocator keeps what
// a large, short-lived piece of work freed (each thread's arena its own), so a process
// calls this once such work has ended, or it stays as large as its largest moment.
void give_back_free_memory();

// Large blocks (kLargeBlock and up) each in a mapping of their own, given back to the
// system as they are freed: the allocator otherwise raises that size to the largest
// block freed so far, and a process that passes pages of megabytes through many threads
// keeps what each of them once held. Called once as a process starts.
inline constexpr std::size_t kLargeBlock = 256u << 10;
void give_large_blocks_back_as_freed();

// What passes through a process in large short-lived buffers (pages of notices, the
// chunks of the streams that carry them) is counted; once it passes kPassedBeforeGiveBack,
// the next give_back_if_due hands the free memory back, and one call at least 10 s after
// that does once more, for what other threads still held then. Cheap when not due.
inline constexpr std::size_t kPassedBeforeGiveBack = 4u << 20;
void note_passed(std::size_t bytes);
void give_back_if_due();

}  // namespace qel::platform
