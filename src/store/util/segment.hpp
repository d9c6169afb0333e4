// Checks shared by the stores.
#pragma once

#include <string_view>

namespace qel::store {

// True when `text` can serve as one component of a path: not blank, not "." or "..",
// and no control character (below U+0020 or U+007F..U+009F), "/", ":" or "\".
// Text that is not valid UTF-8 is refused.
bool is_safe_segment(std::string_view text);

}  // namespace qel::store
