// Waiting for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace qel::test {

// Polls `ok` every `step` until it holds or `bound` passes; asks once more at the end.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds bound,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

// Reads `fd` (a terminal's master side, a pipe) into `got` until `done` holds of what
// came, or `bound` passes or the other end closes.
bool read_until(int fd, std::string& got, const std::function<bool(const std::string&)>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(20));

}  // namespace qel::test
