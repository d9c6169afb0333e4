// `qel api endpoint-info`: who an endpoint is, where it runs and which node drives it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qel::cli::api {

// Node id (lower case) -> label from the roster snapshots; the first subnet by name wins.
std::map<std::string, std::string> snapshot_node_labels();
std::optional<std::string> snapshot_node_label(std::string_view node);

int endpoint_info(const std::optional<std::string>& id);

}  // namespace qel::cli::api
