// The entry of a fuzz target: QEL_FUZZ_TARGET(name) { ... } with `data` and `size`,
// written inside the target's own namespace. For libFuzzer each target is a program
// whose entry is the one libFuzzer calls; for the corpus replays every target is linked
// into one program (replay_main.cpp), its entry registered under the target's name.
#pragma once

#include <cstddef>
#include <cstdint>

#ifdef QEL_FUZZ_REPLAY
namespace qel::fuzz {
using Entry = int (*)(const std::uint8_t* data, std::size_t size);
// Registers `entry` as the target `name`; true, so that it can initialise a constant.
bool register_target(const char* name, Entry entry);
}  // namespace qel::fuzz

#define QEL_FUZZ_TARGET(name)                                                             \
  int entry(const std::uint8_t* data, std::size_t size);                                  \
  [[maybe_unused]] const bool registered = ::qel::fuzz::register_target(#name, &entry);   \
  int entry(const std::uint8_t* data, std::size_t size)
#else
#define QEL_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif
