// What the node's long-lived processes do to hold less memory. All of the tuning is one
// build switch (QEL_TUNING): built without it, these calls do nothing.
#pragma once

namespace qel::platform::tuning {

// Whether this build has the tuning in.
bool enabled();

// One heap for every thread of the process, or each of a node's many mostly idle
// threads keeps one of its own (with ten hosted shells, 0.4 MB of anonymous memory in
// all). Called first in main, before any thread allocates: the C library reads the limit
// once.
void one_heap_arena();

}  // namespace qel::platform::tuning
