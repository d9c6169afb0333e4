// Small helpers shared by the stores: UTC timestamp text and the atomic whole-file
// write under its store names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/fs/fs.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::store {

using IoError = platform::IoError;
template <class T>
using IoResult = qel::Result<T, IoError>;

// Byte values (seeds, digests) as the stores keep them: two lower-case hexadecimal
// digits per byte, no separator.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// "YYYY-MM-DDTHH:MM:SSZ" for a count of seconds since the Unix epoch.
std::string format_utc(std::uint64_t unix_secs);
// The current UTC time in that form; a clock before 1970 gives the epoch.
std::string format_utc_now();

// An unsigned 64-bit decimal: one optional "+", then one or more ASCII digits and
// nothing else, without overflow. Leading zeros are allowed.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// Replaces the file through a temporary sibling and a rename (see platform/fs.hpp).
IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                 bool durable);
IoResult<void> write_file_atomic_fast(const std::filesystem::path& path, std::string_view bytes);
IoResult<void> write_file_atomic_durable(const std::filesystem::path& path,
                                         std::string_view bytes);

// A state file read within its bound, as platform::fs::read_state_file. A file past the
// bound is an error that is_too_large() tells apart from a missing or damaged one, and
// its reader says so on standard error (a daemon's log, a command's words) as it first
// meets it, once until the file reads again: a caller that goes on without the file
// never leaves it unsaid.
IoResult<std::string> read_state(const std::filesystem::path& path,
                                 std::size_t limit = platform::fs::state_file_limit);

// How a reader of a file found past its bound says so: `words` on standard error, once
// for the path until within_bound_again() says it read within its bound.
void past_bound_seen(const std::filesystem::path& path, std::string_view words);
void within_bound_again(const std::filesystem::path& path);

// The atomic replace of a state file, refused when `bytes` would pass the bound its
// readers take (the old file stays as it was): the refusal says so and that nothing was
// kept, and is_too_large() tells it apart.
IoResult<void> save_state(const std::filesystem::path& path, std::string_view bytes, bool durable,
                          std::size_t limit = platform::fs::state_file_limit);
// "4 MiB" for a whole number of MiB, else "<n> bytes".
std::string bound_text(std::size_t limit);

// Why the state file at `path` cannot be read as a store, or none when it reads or is
// not there: `parse_error` gives the reader's error for a text, none when it parses.
std::optional<std::string> unreadable_cause(
    const std::filesystem::path& path, const std::function<std::optional<std::string>(std::string_view)>& parse_error);

// Stops the process with an internal failure: the message goes to standard error as
// one line and the exit code is 101.
[[noreturn]] void internal_failure(std::string_view message);

}  // namespace qel::store
