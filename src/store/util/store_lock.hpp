// The update lock of a JSON store file: an exclusive flock on a sibling lock file,
// held around one load-change-save so that concurrent writers in other processes
// (command line, daemon, brain) cannot lose each other's change. Readers take no lock:
// the atomic replace already shows them a whole file.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fs/flock.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::store {

// " — still locked after {waited}: another process holds it. …": what a wait for a lock
// that another process kept says about it and what to do, after the locked file's name.
std::string held_elsewhere(std::string_view waited);

// "<file name>.lock" beside the store file.
std::filesystem::path update_lock_path(const std::filesystem::path& store_file);

// Creates the store's directory when missing and takes the exclusive lock, waiting at
// most `limit` past the last write of the store by another holder (a holder only ever
// holds it for one read and one write; many of them in turn are waited out).
qel::Result<platform::FileLock, platform::IoError> lock_for_update(
    const std::filesystem::path& store_file,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qel::store
