// The depth guard of the two walks over the TOML library's tree (the value tree and
// the document). A walk deeper than max_nesting_depth throws TooDeep; each parse()
// catches it and gives its own refusal, so it never leaves the library.
#pragma once

#include <cstddef>

#include "runtime/toml/toml_tree.hpp"

namespace qel::runtime::toml_tree::depth {

struct TooDeep {};

inline void check(std::size_t depth) {
  if (depth > max_nesting_depth) throw TooDeep{};
}

}  // namespace qel::runtime::toml_tree::depth
