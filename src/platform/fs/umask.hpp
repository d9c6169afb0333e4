// File-creation mask: every qel process runs with 077 so that what it writes into the
// state home is the user's alone. The user's own mask is carried to qel's children in
// one variable, so that the hosted sessions (the user's programs) get it back.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace qel::platform::file_mask {

// Carries the user's mask from a qel process to the qel processes it spawns; never
// passed on to a hosted session.
inline constexpr std::string_view kUserMaskVar = "QEL_USER_UMASK";

// The mask every qel process runs with.
inline constexpr mode_t kPrivateMask = 077;

// At process start: records the user's mask (from kUserMaskVar when a qel parent left
// it, else the mask in force), exports it for children and sets kPrivateMask.
void go_private();

// The user's mask: the one recorded by go_private(), else the mask in force now.
mode_t user_mask();

// An octal mask of one to four digits within 0777; none for anything else.
std::optional<mode_t> parse_mask(std::string_view text);
std::string format_mask(mode_t mask);

// The mask in force now, read without changing it.
mode_t current_mask();

}  // namespace qel::platform::file_mask
