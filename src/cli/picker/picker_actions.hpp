// What the picker does with a chosen action: the in-place ones (launcher shortcut,
// harness adapter change, purge) give the footer's flash text; the others run in the
// plain console after the terminal is restored and give the exit code.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/endpoint/cmd_endpoint_purge.hpp"
#include "cli/picker/picker_model.hpp"
#include "platform/result.hpp"

namespace qel::cli::picker {

// The resolved adapter's `shortcut_basename` when it is set and not blank, else "qel".
std::string shortcut_basename(std::string_view adapter_spec);
// "<base>-<id>.sh"
std::string launcher_name(std::string_view base, std::string_view endpoint_id);

// Stores the adapter string as the endpoint's `adapter` in its info.json, under its lock.
qel::Result<void, std::string> set_endpoint_adapter(std::string_view endpoint_id, std::string_view spec);

// The in-place actions: each leaves the model on the screen it belongs on and sets
// its flash message.
void run_shortcut(PickerModel& m, const action::Shortcut& a);
void run_set_adapter(PickerModel& m, const action::SetAdapter& a);
void run_purge(PickerModel& m, const action::Purge& a);
// The endpoint purge without its prompt; warnings and outcome returned, not printed.
PurgeResult purge_endpoint(std::string_view id, bool force);

// The actions that end the picker; each returns the exit code.
int run_attach(const action::Attach& a);
int run_wake(const action::Wake& a);
int run_launch(const action::Launch& a);
// The fork, then, for one made on this node, its first session attached in the
// directory the picker ran in.
int run_fork(const action::Fork& a);

}  // namespace qel::cli::picker
