// A shared object carried inside the executable as bytes, opened from those bytes, so
// that a module always comes from the build of the executable that runs it and the
// executable needs no file beside it.
#pragma once

#include <span>
#include <string>

#include "platform/result.hpp"

namespace qel::platform::module_image {

// Opens `image` (a whole shared object) with the loader, as `name` (how the process's
// maps and errors show it): in an anonymous memory file, else, where memory files may
// not hold code, in a private file that is gone once it is open. The handle, or why it
// could not be opened. Each call opens a fresh copy: a module is opened once.
qel::Result<void*, std::string> open(const char* name, std::span<const unsigned char> image);

}  // namespace qel::platform::module_image
