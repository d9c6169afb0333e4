/*
 * Announces its arrival in one file, then polls for a second file that lets the caller go on.
 */
#include "platform/test_window.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qel::platform {

void hold_test_window(const char* variable, std::string_view note, std::string_view stage) {
  const char* hold = std::getenv(variable);
  if (!hold || !*hold) return;
  std::string base(hold);
  if (!stage.empty()) base += "." + std::string(stage);
  // The temporary stream closes as this statement ends, so the note is written out before the
  // polling starts.
  std::ofstream(base + ".in", std::ios::binary | std::ios::trunc) << note;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::error_code ec;
  while (!std::filesystem::exists(base + ".go", ec) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace qel::platform
