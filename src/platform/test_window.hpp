// A pause that a test opens inside a window of the product's own, to run something
// there: with the named variable set to a path P, the process writes `note` to P.in
// and goes on once P.go exists (after two minutes at most); with a `stage`, P.<stage>.in
// and P.<stage>.go, for a process with several windows. Unset, it costs one getenv.
#pragma once

#include <string_view>

namespace qel::platform {

void hold_test_window(const char* variable, std::string_view note, std::string_view stage = {});

}  // namespace qel::platform
