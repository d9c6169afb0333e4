/*
 * Decides whether an operation may reach a local endpoint and emits a line explaining each
 * refusal. The public entry points work out whether the sender is local and how its node key is
 * obtained, then hand over to one internal `admit`. That function goes through the engine room's
 * own limits, the reply shortcut, the store load and the rule evaluation, in that order, and the
 * first step with an answer ends it. admit_message also reads the recent-outbound record before
 * the gate and adds to it afterwards, which is how a later answer is recognised as a reply.
 */
#include "store/access/gate.hpp"

#include <algorithm>
#include <filesystem>
#include <span>
#include <system_error>

#include "platform/clock.hpp"
#include "proto/addr.hpp"
#include "proto/oneline.hpp"
#include "store/access/access.hpp"
#include "store/access/access_decision.hpp"
#include "store/context/engine_room.hpp"
#include "store/identity/node_key.hpp"
#include "store/perch/perch.hpp"
#include "store/access/recent_outbound.hpp"
#include "store/trust/roster.hpp"
#include "store/access/rule_match.hpp"
#include "store/trust/subnet.hpp"

namespace qel::store::access {

namespace {

std::string s(std::string_view v) { return std::string(v); }

std::string offline_line(std::string_view surface, std::string_view sender) {
  return "ENGINE_ROOM_OFFLINE refusing " + s(surface) + " from " + s(sender) +
         ": no controller is attached, so the engine room answers nothing \xE2\x80\x94 attach it "
         "with `qel rc engine-room` at this machine. The harness is unaffected.";
}

std::string locked_line(std::string_view surface, std::string_view sender) {
  return "ENGINE_ROOM_INBOUND_LOCKED refusing " + s(surface) + " from " + s(sender) +
         ": the engine room answers only replies to its own outbound.";
}

std::string degraded_local_line(std::string_view surface, std::string_view target,
                                std::string_view error) {
  return "ACCESS_STORE_DEGRADED_LOCAL admitting " + s(surface) + " to " + s(target) + ": " +
         s(error) +
         " \xE2\x80\x94 LOCAL TIER ENFORCEMENT SUSPENDED: any own-node rules are NOT being applied "
         "while the store is unreadable. This line prints on every admitted local delivery under "
         "a degraded store. Inspect or repair the file, or move it aside to start from an empty "
         "store on purpose.";
}

std::string degraded_line(std::string_view surface, std::string_view target,
                          std::string_view sender_node, std::string_view error) {
  return "ACCESS_STORE_DEGRADED refusing " + s(surface) + " to " + s(target) + " from " +
         s(sender_node) + ": " + s(error) +
         " \xE2\x80\x94 repair or re-mint the store (`qel endpoint access open " + s(target) +
         "`); replies to this endpoint's own outbound still pass";
}

// For a surface "web" refused by the node's posture this reads "ACCESS_REFUSED web to a from 12ab
// (tier NodeMode)".
std::string refused_line(std::string_view surface, std::string_view target,
                         std::string_view sender_node, const DecisionTier& tier) {
  return "ACCESS_REFUSED " + s(surface) + " to " + s(target) + " from " + s(sender_node) +
         " (tier " + tier.text() + ")";
}

// One file reached through both paths: the same device and inode, which two stats
// tell without resolving every component of each.
bool same_existing_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

// The sending node's key. A sender on this node has this node's own key, whose
// derivation from the seed costs a scalar multiplication; it is found only when a step
// of the gate needs it, which for most local sends is none.
class SenderKey {
 public:
  static SenderKey given(std::string_view hex) { return SenderKey(std::string(hex)); }
  static SenderKey own() { return SenderKey(std::nullopt); }
  const std::string& hex() {
    // A node without a key yields an empty string, and that is cached too, so the lookup is not
    // repeated.
    if (!hex_) hex_ = identity::own_node_hex().value_or(std::string());
    return *hex_;
  }

 private:
  explicit SenderKey(std::optional<std::string> hex) : hex_(std::move(hex)) {}
  std::optional<std::string> hex_;
};

bool names_a_node(std::span<const AccessRule> rules) {
  return std::any_of(rules.begin(), rules.end(),
                     [](const AccessRule& r) { return subject_kind(r.subject) == SubjectKind::Node; });
}

// Whether a rule that the target's evaluation reads names a node, so that the sender's
// node key takes part in the decision.
bool node_rules_apply(const AccessStore& store, std::string_view target) {
  if (names_a_node(store.node.rules)) return true;
  return std::any_of(store.endpoints.begin(), store.endpoints.end(),
                     [&](const EndpointAcl& acl) { return acl.endpoint == target && names_a_node(acl.rules); });
}

// The order of the steps is part of the contract. An offline engine room refuses even replies, a
// reply is admitted before any rule is read, and only then can an unreadable store matter.
Admission admit(std::string_view target, SenderKey& sender_node, bool local, std::string_view surface,
                bool reply, std::optional<std::string_view> sender_endpoint,
                std::optional<std::string_view> caller_class) {
  // Viewing and attaching skip the engine room's limits and go on to the ordinary checks below, so
  // a controller can still attach while the engine room is offline. The surface is tested first,
  // which also spares those two the directory comparison.
  if (surface != "RC_VIEW" && surface != "RC_ATTACH" && is_engine_room(target)) {
    std::string sender = !local          ? sender_node.hex()
                         : sender_endpoint ? s(*sender_endpoint) + " on this node"
                                           : std::string("a sender on this node");
    if (engine_room::is_offline()) {
      proto::oneline::emit(offline_line(surface, sender));
      return Admission{AdmitVerdict::Refused, std::nullopt};
    }
    if (!reply) {
      proto::oneline::emit(locked_line(surface, sender));
      return Admission{AdmitVerdict::Refused, std::nullopt};
    }
  }

  // Returning before the store is loaded lets replies through under an unreadable store, as the
  // degraded line promises, and also past a rule that would deny the sender.
  if (reply) return Admission{AdmitVerdict::Reply, std::nullopt};

  auto store = load_store();
  if (!store) {
    // A local sender is let through so that the node stays usable while the file is
    // repaired; a remote sender never is.
    if (local) {
      proto::oneline::emit(degraded_local_line(surface, target, store.error().text()));
      return Admission{AdmitVerdict::Silent, std::nullopt};
    }
    proto::oneline::emit(degraded_line(surface, target, sender_node.hex(), store.error().text()));
    return Admission{AdmitVerdict::Refused, std::nullopt};
  }

  AccessQuery q;
  q.target = s(target);
  q.surface = s(surface);
  // A local sender's key is compared only by a rule naming a node.
  if (!local || node_rules_apply(*store, target)) q.sender_node = sender_node.hex();
  // A local sender's query keeps an empty subnet list, and the roster and subnet files are not
  // read for it.
  if (!local)
    q.shared_subnets = shared_subnets(roster::read_at(perch::roster_path()),
                                      subnet::read_store_at(perch::subnet_store_path()),
                                      q.sender_node);
  if (sender_endpoint) q.sender_endpoint = s(*sender_endpoint);
  q.local_sender = local;
  // A missing class, or any spelling other than exactly "user", counts as an agent.
  q.agent_caller = !(caller_class && *caller_class == "user");

  const AccessDecision d = evaluate_access(*store, q);
  using K = DecisionTier::Kind;
  // Tested ahead of the general allowed case so that a local send with nothing configured gets its
  // own verdict. A remote sender on the same tier ends up as ByPosture.
  if (local && d.tier.kind == K::ImplicitOpen) return Admission{AdmitVerdict::Silent, std::nullopt};
  if (d.allowed) {
    if (d.tier.kind == K::EndpointRule || d.tier.kind == K::NodeScopeRule) {
      const bool wildcard =
          d.tier.subject && std::holds_alternative<Subject::SubnetWildcard>(d.tier.subject->value);
      // The decision carries the matched subject but not the rule's provenance, so the rule is
      // found again with the same store and query. The provenance is copied out while the store is
      // still alive.
      const AccessRule* rule = deciding_rule(*store, q).rule;
      return Admission{wildcard ? AdmitVerdict::BySubnetRule : AdmitVerdict::ByRule,
                       rule ? std::optional<RuleProvenance>(rule->provenance) : std::nullopt};
    }
    return Admission{AdmitVerdict::ByPosture, std::nullopt};
  }
  // For a local sender this may be the first point where its key is derived.
  proto::oneline::emit(refused_line(surface, target, sender_node.hex(), d.tier));
  return Admission{AdmitVerdict::Refused, std::nullopt};
}

}  // namespace

bool is_engine_room(std::string_view target) {
  // The plain name is settled without touching the file system; other ids are compared by
  // directory, so an alias of the engine room falls under the same limits.
  if (target == engine_room::id) return true;
  // The target may come from a peer: only a valid endpoint id is ever made into a path.
  if (!proto::identity::check_endpoint_id(target)) return false;
  return same_existing_dir(perch::endpoint_dir(target), engine_room::endpoint_dir());
}

// With subnets "lab" and "home" in the store and the node a live member of "home" only, the result
// holds just "home".
std::vector<std::string> shared_subnets(const RosterStore& roster, const SubnetStore& subnets,
                                        std::string_view node) {
  std::vector<std::string> out;
  for (auto& rec : subnets.subnets)
    if (roster.member_index(rec.name, node)) out.push_back(rec.name);
  return out;
}

Admission admit_delivery_by(std::string_view target, std::string_view sender_node, std::string_view surface,
                            bool reply, std::optional<std::string_view> sender_endpoint,
                            std::optional<std::string_view> caller_class) {
  const auto own = identity::own_node_hex();
  // When this node has no key, an empty sender key stands for a local sender, and any other value
  // is remote.
  const bool local = own ? sender_node == *own : sender_node.empty();
  auto key = SenderKey::given(sender_node);
  return admit(target, key, local, surface, reply, sender_endpoint, caller_class);
}

AdmitVerdict admit_delivery(std::string_view target, std::string_view sender_node,
                            std::string_view surface, bool reply,
                            std::optional<std::string_view> sender_endpoint,
                            std::optional<std::string_view> caller_class) {
  return admit_delivery_by(target, sender_node, surface, reply, sender_endpoint, caller_class).verdict;
}

AdmitVerdict admit_operation(std::string_view target, std::string_view sender_node,
                             std::string_view surface, bool reply) {
  // With no class given, the query counts as an agent's.
  return admit_delivery(target, sender_node, surface, reply, std::nullopt, std::nullopt);
}

AdmitVerdict admit_message(std::string_view target, std::string_view surface,
                           std::optional<std::string_view> sender_endpoint) {
  // The sender is on this node: its node is this node, whatever its key.
  auto own = SenderKey::own();
  const RecentOutbound recent = load_recent_outbound();
  // The key is needed only if the target has some outbound row, so this cheaper test goes first
  // and the && below skips the derivation for most targets that have sent nothing.
  const bool for_target = std::any_of(recent.rows.begin(), recent.rows.end(),
                                      [&](const OutboundRow& r) { return r.endpoint == target; });
  const bool reply = for_target && recent.has_reply_row(target, own.hex(), platform::clock::now_ms());
  const AdmitVerdict v = admit(target, own, true, surface, reply, sender_endpoint, std::nullopt).verdict;
  // The row recorded here is what the reply test above looks for. When "a" messages "b", a row for
  // "a" and this node is recorded; a message from "b" to "a" then finds it and may pass as a
  // reply. A refused send leaves no row, so it opens no way back.
  if (sender_endpoint && v != AdmitVerdict::Refused)
    record_recent_outbound(*sender_endpoint, own.hex(), platform::clock::now_ms());
  return v;
}

}  // namespace qel::store::access
