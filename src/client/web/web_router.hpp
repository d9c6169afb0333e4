// The node's HTTP front: the router over the node's URL space (its documentation, the
// entries of its serving registry, message pages, adapter facets and the paths of other
// nodes), and the facet handlers it hands to. Stateless: every call reads what it needs
// from the state home and the documentation root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/web/web_response.hpp"
#include "proto/served_entry.hpp"
#include "store/serving/serving.hpp"

namespace qel::client::webserve {

using Path = std::filesystem::path;

// What a host takes from one request: the path ("/" when empty) and query of the
// target, and the first Range header when it is all tabs and visible ASCII. A request
// with an If-Range header has no range: the front gives no validator (no entity tag,
// no date of change) that its condition could match, and RFC 9110 section 13.1.5 has
// the Range ignored when the condition fails.
struct RequestFacts {
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> range;
};
RequestFacts request_facts(std::string_view target, const Headers& headers);

RouteOutcome route(const Path& home, const Path& docs_root, std::string_view node_label, std::string_view path,
                   const std::optional<std::string>& query, bool head_only);

// The decoded segment, or none when it is empty, holds an encoded slash, or does not
// decode to one plain UTF-8 name.
std::optional<std::string> single_segment(std::string_view segment);

Response redirect_to_node_root(std::string_view label, const std::optional<std::string>& query);
Response redirect_with_slash(std::string_view path, const std::optional<std::string>& query);
RouteOutcome route_remote(std::string_view label, std::string_view node, std::string_view tail, bool head_only);

// The key of a live member of this node's subnets carrying `label`.
std::optional<std::string> find_node_by_label(const Path& home, std::string_view label);
// The served entry a node-prefixed path names.
std::optional<proto::ServedEntry> route_node_path(const Path& home, std::string_view node_label, std::string_view path);
// The node the registry snapshots place an endpoint on.
std::optional<std::string> endpoint_node(const Path& home, std::string_view endpoint_id);

// The registry, or the 500 text.
qel::Result<store::serving::ServingRegistry, std::string> load_serving_registry(const Path& home);

RouteOutcome serve_docs_facet(const Path& root, std::string_view rest, bool head_only);
RouteOutcome serve_entry(const Path& home, const proto::ServedEntry& entry, std::string_view rest, std::string_view path,
                         const std::optional<std::string>& query, bool head_only, std::uint64_t now_ms);
// `own_label` is this node's: a message this node sent to another node's endpoint, and
// holds no copy of, is sent on to that node's page (none when empty).
RouteOutcome message_page(const Path& home, std::string_view rest, const std::optional<std::string>& query,
                          bool head_only, std::string_view own_label = {});

}  // namespace qel::client::webserve
