// One thread that waits on many descriptors (children that end, pipes that fill) in
// place of a thread blocked on each of them.
#pragma once

#include <functional>

#include "platform/fd.hpp"
#include "platform/io_error.hpp"
#include "platform/proc/process.hpp"
#include "platform/result.hpp"

namespace qel::platform::watch_hub {

// Runs `on_exit` on a thread of its own once `child` has ended (it is not reaped: the
// callback waits on it, which then returns at once). A child without a pidfd gets that
// thread at once, to look for the end itself; the end of the process stops the look and
// drops the callback. An error means nothing was started and `on_exit` is dropped unrun.
Result<void, IoError> on_exit(const ChildProcess& child, std::function<void()> on_exit);

// Calls `on_readable` on the hub's own thread whenever `fd` (made non-blocking here)
// has something to read or has reached its end; it reads what it can without waiting
// and answers whether to go on. At false the hub closes `fd`. The callback must not
// block: every watched descriptor shares the thread. An error means `fd` is closed and
// the callback is never called.
Result<void, IoError> on_readable(Fd fd, std::function<bool(int fd)> on_readable);

}  // namespace qel::platform::watch_hub
