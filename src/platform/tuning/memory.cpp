/*
 * Caps malloc at a single arena when QEL_TUNING is defined; otherwise compiles to stubs.
 */
#include "platform/tuning/memory.hpp"

#include <malloc.h>

namespace qel::platform::tuning {

#ifdef QEL_TUNING

bool enabled() { return true; }
void one_heap_arena() { (void)::mallopt(M_ARENA_MAX, 1); }

#else

bool enabled() { return false; }
void one_heap_arena() {}

#endif

}  // namespace qel::platform::tuning
