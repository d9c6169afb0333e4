// A value tree written back as a TOML document: the root's plain keys first, then
// one `[header]` per table, depth first. Comments and layout of an earlier text are
// not kept. Only a text that is not UTF-8 cannot be written.
#pragma once

#include <expected>
#include <string>

#include "platform/result.hpp"
#include "runtime/toml/toml_tree.hpp"

namespace qel::runtime::toml_tree {

qel::Result<std::string, std::string> write_document(const Table& root);

}  // namespace qel::runtime::toml_tree
