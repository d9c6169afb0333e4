// Whether the program in the foreground of a pseudo-terminal is waiting for input,
// read from the terminal's own state: its foreground process group and that
// process's scheduler state in /proc. Nothing is written into the terminal.
#pragma once

#include <optional>

#include "term/pty.hpp"

namespace qel::term::pty {

// True when the foreground group's leader sleeps in a wait for input (a tty read,
// poll, select or epoll in one of its threads), false when it runs or sleeps on
// something else, none when the terminal or the process cannot be read.
std::optional<bool> foreground_waiting_for_input(PtySurface& s);

// The same judgement for one process, by pid; exposed for tests.
std::optional<bool> process_waiting_for_input(int pid);

}  // namespace qel::term::pty
