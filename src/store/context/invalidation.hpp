// Invalidation records for the context index: one small file per record in
// index/invalidations, which the index watcher reads, folds and deletes.
#pragma once

#include <filesystem>

#include "platform/io_error.hpp"
#include "platform/result.hpp"
#include "store/trust/trust_unions.hpp"

namespace qel::store::invalidation {

std::filesystem::path dir();

}  // namespace qel::store::invalidation

namespace qel::store::syncmerge {

// Written whole under a name of its own, so that concurrent writers never collide.
qel::Result<void, platform::IoError> record_invalidation(const InvalScope& scope);

}  // namespace qel::store::syncmerge
