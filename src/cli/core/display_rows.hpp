// Short lines in words about this endpoint's relations: why a bare endpoint name is
// known (a knock sent, recent traffic), the access rules that name a subject, whether
// this machine is attached to each subnet, and which client updates fix a refusal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/route/known_endpoints.hpp"
#include "store/access/access_listing.hpp"
#include "store/access/access_records.hpp"
#include "store/knock/knock_records.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/subnet_records.hpp"
#include "wire/local/attach_record.hpp"

namespace qel::cli {

// One reason a name is known: endpoint, note, node when known, source.
using PeerHint = KnownEndpoint;

// The key ids of the consumed knock pre-authorisations: knocks whose answer receipt
// this node has proven.
std::set<std::string, std::less<>> proven_knock_ids(const std::vector<store::MutualPreAuth>& pre_auths);

// One hint per outbound knock, in store order.
std::vector<PeerHint> outbound_knock_hints(const std::vector<store::Knock>& knocks,
                                           const std::set<std::string, std::less<>>& proven);

// One hint per contact seen within the last 14 days (exactly 14 days kept), in store
// order; a last sighting in the future counts as now.
std::vector<PeerHint> contact_hints(const std::vector<store::ContactRow>& rows, std::uint64_t now_ms);

// Renders one rule row from its scope text ("node" or the ACL's endpoint), its kind
// text ("node-rule" or "endpoint-rule") and the rule.
using RuleRecordFormat =
    std::function<store::access::AccessRuleRow(std::string_view scope, std::string_view kind, const store::AccessRule&)>;

// The rules that name `subject`: the node tier's first, then each ACL's in store order.
// With `endpoint`, only the ACL of that endpoint and one named "node" count.
std::vector<store::access::AccessRuleRow> entity_rule_rows(const std::vector<store::AccessRule>& node_rules,
                                                           const std::vector<store::EndpointAcl>& acls,
                                                           const store::Subject& subject,
                                                           const std::optional<std::string>& endpoint,
                                                           const RuleRecordFormat& format);

// (name, "detached" | "attached" | "no connection") per subnet record, in order.
std::vector<std::pair<std::string, std::string>> subnet_attachment_labels(const store::SubnetStore& subnets,
                                                                          const store::SubnetDetachments& detached,
                                                                          bool connected);

// "<reason> (fixed in <minimum version>)" per policy, in order.
std::vector<std::string> policy_fix_lines(const std::vector<wire::msg::AttachClientPolicy>& policies);

}  // namespace qel::cli
