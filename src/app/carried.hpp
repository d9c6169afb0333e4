// The files the executable carries (cmake/carried_files.cmake writes their table) and
// the modules opened from them.
#pragma once

#include <span>
#include <string>

#include "platform/carried_files.hpp"
#include "platform/result.hpp"

namespace qel::app {

// The table cmake/carried_files.cmake writes.
std::span<const platform::carried::File> carried_files();

// Hands the table to the platform layer, with the state home's modules/ as the place
// to write a file that cannot be written (or run) beside the executable, and standard
// error for the line about a module file written again. At start, before any module
// is needed.
void carry_files();

// Keeps the carried files beside the running executable (a daemon's or a brain's
// start, so that an update's new binary and a rollback's old one each bring their own);
// a failure is the group watcher's fallback, not the process's.
void place_carried_files();

// Opens the QUIC module now: "the QUIC module could not be loaded: ..." when it cannot.
qel::Result<void, std::string> load_quic_module();

}  // namespace qel::app
