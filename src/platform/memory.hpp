// Giving the heap's free memory back to the system.
#pragma once

#include <cstddef>

namespace qel::platform {

// Hands the free pages of every heap arena back to the system. The allocator keeps what
// a large, short-lived piece of work freed (each thread's arena its own), so a process
// calls this once such work has ended, or it stays as large as its largest moment.
void give_back_free_memory();

// What passes through a process in large short-lived buffers (pages of notices, the
// chunks of the streams that carry them) is counted; once it passes kPassedBeforeGiveBack,
// the next give_back_if_due hands the free memory back, and one call at least 10 s after
// that does once more, for what other threads still held then. Cheap when not due.
inline constexpr std::size_t kPassedBeforeGiveBack = 4u << 20;
void note_passed(std::size_t bytes);
void give_back_if_due();

}  // namespace qel::platform
