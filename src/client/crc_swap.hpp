// The staged file-set swap: every file of a staged tree that differs from its
// installed copy is moved into place beside a kept old copy, and a failure part-way
// puts the originals back.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace qel::client::crc_swap {

using Path = std::filesystem::path;

struct SwapEntry {
  Path relative;
  Path staged;
  Path target;
};

// The files of `staged_root` whose installed copy under `installed_root` is missing
// or differs, by relative path. An unlistable directory is passed over.
qel::Result<std::vector<SwapEntry>, platform::IoError> plan(const Path& staged_root, const Path& installed_root);

// Stage new, then swap each entry in, keeping the displaced original as F.old (or
// F.old-N) until the swap is done. The staged files are never touched.
qel::Result<void, platform::IoError> apply(const std::vector<SwapEntry>& plan);

}  // namespace qel::client::crc_swap
