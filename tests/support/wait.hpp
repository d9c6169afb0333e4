// Waiting for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

namespace qel::test {

// Polls `ok` every `step` until it holds or `bound` passes; asks once more at the end.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds bound,
                std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace qel::test
