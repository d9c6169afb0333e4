// Progress files of file transfers down a shell's channel: one small JSON record per
// transfer id and direction under the state home's `transfers` directory, replaced at
// each step so the transfer can be looked up by its id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/util/util.hpp"

namespace qel::store {

struct TransferProgress {
  std::string xfer_id;
  std::string path;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string state;  // "active", "error" or "done"
  bool operator==(const TransferProgress&) const = default;
};

}  // namespace qel::store

namespace qel::store::transfer {

std::filesystem::path dir();
// Every character that is not an ASCII letter, digit or "-" becomes one "_", then
// ".recv.json" (recv set) or ".send.json".
std::filesystem::path file_path(const std::filesystem::path& transfers, std::string_view xfer_id, bool recv);
// The compact record, members in field order.
std::string to_stored(const TransferProgress& p);
// Creates the directory, then replaces the file (not durable).
IoResult<void> write_progress(const std::filesystem::path& transfers, bool recv, const TransferProgress& p);

}  // namespace qel::store::transfer
