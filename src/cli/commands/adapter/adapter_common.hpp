// What the adapter verbs share: the adapters root, the clock, their output lines,
// and the step runner that conducts a manifest's install and uninstall templates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json.hpp"
#include "runtime/registry/registry.hpp"
#include "runtime/toml/toml_tree.hpp"

namespace qel::cli::adapter {

std::filesystem::path adapters_root();
// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

void err_line(std::string_view text);  // one verdict line on standard error
void out_line(std::string_view text);  // one line on standard output

// The adapter and local profile a profile verb names: `<adapter> <profile>`, or the
// composite `<adapter>:<profile>` alone, as every other verb spells a profile. None
// after its own ADAPTER_BAD_ARGS line (exit 2) when neither spelling is whole.
std::optional<std::pair<std::string, std::string>> profile_target(std::string_view verb, const std::string& adapter,
                                                                  const std::optional<std::string>& name);

// Pretty JSON and a line feed on standard output; exit 0, or 1 after JSON_ENCODE_FAIL.
int print_json_or_fail(const proto::json::JsonValue& v);

// A TOML value as JSON: datetimes as their TOML text.
proto::json::JsonValue toml_value_to_json(const runtime::toml_tree::Value& v);

// Runs `tmpl` under 300 s; prints ADAPTER_<label>_OK or ADAPTER_<label>_FAIL. True when it failed.
bool run_adapter_step(std::string_view label, std::string_view tmpl);

// After a first install: the manifest's [update] message and post command. Exit code.
int adapter_post_install(const runtime::registry::LoadedAdapter& a);

// The update of gh_release adapters, by name (comma-separated) or all of them.
int cmd_adapter_update(const std::filesystem::path& root, const std::optional<std::string>& names,
                       std::string_view core_version);

}  // namespace qel::cli::adapter
