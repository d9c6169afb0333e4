// `qel` with no command at a terminal: the full-screen endpoint picker. It loads its
// rows once, draws after every key, carries out the in-place actions, and hands the
// chosen start, attach or wake to the plain console once the terminal is restored.
#pragma once

#include <vector>

#include "cli/picker/display.hpp"
#include "cli/picker/picker_model.hpp"
#include "cli/picker/picker_term.hpp"

namespace qel::cli::picker {

// One key press on the current screen (the flash already cleared by the caller):
// the action it chose, if any. Ctrl+C is the caller's.
MaybeAction handle_key(PickerModel& m, const Key& key);
// A key press as the loop takes it: Ctrl+C quits from every screen and editing state;
// any other key clears the flash first, then acts.
MaybeAction key_press(PickerModel& m, const Key& key);

// The harness adapters with their shipped and local profiles, by adapter name.
std::vector<CatalogueEntry> adapter_catalogue();

// The model as the picker opens it in the current directory.
PickerModel prepare_model();

// The process exit code.
int run_picker();

}  // namespace qel::cli::picker
