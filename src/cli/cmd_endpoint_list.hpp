// `qel endpoint list`: the calling session's SELF block, this node's perches and the
// subnets it belongs to, as a table or as one JSON document.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/cmd_endpoint_rows.hpp"

namespace qel::cli {

// Every top-level perch under vunery, by id.
std::vector<PerchRow> enumerate_perches();

int cmd_endpoint_list(const std::optional<std::string>& subnet, bool detail, bool show_all, bool workers, bool json);

}  // namespace qel::cli
