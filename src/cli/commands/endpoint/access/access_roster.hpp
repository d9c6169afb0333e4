// Who is ruled at this node: the access entities (subnets, this machine, other
// machines and sender endpoints) that rules and posture modes name, rendered as text
// or JSON, and the flat rule records of one named entity.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/access/access_listing.hpp"
#include "store/access/access_records.hpp"

namespace qel::cli {

struct AccessEntity {
  struct Subnet {
    std::string subnet;
    std::optional<std::string> mode;
    std::size_t rules = 0;
  };
  struct HomeNode {
    std::string node;
    std::string mode;
  };
  struct ExternalNode {
    std::string node;
    std::size_t rules = 0;
    std::string name;  // as the listings name the node; empty: its key
  };
  struct Endpoint {
    std::string id;
    std::optional<std::string> node;
    std::vector<std::string> shared_subnets;
    std::size_t rules = 0;
  };
  std::variant<Subnet, HomeNode, ExternalNode, Endpoint> v;
};

// Endpoint id -> (its node's display text, the subnets it was seen in).
using EndpointLocations = std::map<std::string, std::pair<std::string, std::vector<std::string>>>;

std::vector<AccessEntity> build_node_access_entities(const store::NodeAcl& node,
                                                     const std::vector<store::CapturedSubnetModes>& captured,
                                                     const std::string& node_display);
std::vector<AccessEntity> endpoint_access_entities(const std::vector<store::AccessRule>& rules,
                                                   const store::Modes& home_modes, const std::string& node_display,
                                                   const std::vector<store::CapturedSubnetModes>& captured,
                                                   const EndpointLocations& locations);
std::string render_access_roster(const std::string& title, const std::vector<AccessEntity>& entities, bool color);
// The JSON text of one entity, compact.
std::string access_entity_json(const AccessEntity& e);

// The rule records naming one subject, optionally only on one endpoint's chain, sorted.
std::vector<store::access::AccessRuleRow> collect_rule_records(const store::AccessStore& access,
                                                               const store::Subject& subject,
                                                               const std::optional<std::string>& endpoint,
                                                               const store::access::NodeLabels& labels);

// `qel node access` without a verb: the node tier's entities.
int cmd_node_access_list(bool json);

// `qel endpoint access` without a verb.
int cmd_endpoint_access_list(const std::optional<std::string>& target, const std::optional<std::string>& endpoint_rules,
                             const std::optional<std::string>& node_rules,
                             const std::optional<std::string>& subnet_rules, bool json);

}  // namespace qel::cli
