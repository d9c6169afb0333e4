// Giving the heap's free memory back to the system.
#pragma once

namespace qel::platform {

// Hands the free pages of every heap arena back to the system. The allocator keeps what
// a large, short-lived piece of work freed (each thread's arena its own), so a process
// calls this once such work has ended, or it stays as large as its largest moment.
void give_back_free_memory();

}  // namespace qel::platform
