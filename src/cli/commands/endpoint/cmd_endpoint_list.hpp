// `qel endpoint list`: the calling session's SELF block, this node's perches and the
// subnets it belongs to, as a table or as one JSON document.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/endpoint/cmd_endpoint_rows.hpp"

namespace qel::cli {

// Every top-level perch under vunery, by id (roster::roster_enumerate).
std::vector<PerchRow> enumerate_perches();

using NestedEntry = roster::NestedRosterEntry;
// The parent's nested perches, by directory path (roster::scan_nested).
std::vector<NestedEntry> scan_nested(std::string_view parent);

int cmd_endpoint_list(const std::optional<std::string>& subnet, bool detail, bool show_all, bool workers, bool json);

}  // namespace qel::cli
