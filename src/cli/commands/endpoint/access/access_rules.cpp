#include "cli/commands/endpoint/access/access_rules.hpp"

#include <algorithm>
#include <set>

#include "cli/args/helpfmt.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/endpoint/cmd_endpoint_list.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "cli/route/roster_snap.hpp"
#include "net/registry/registry.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/access/access.hpp"
#include "store/access/access_changes.hpp"
#include "store/access/access_decision.hpp"
#include "store/access/access_listing.hpp"
#include "store/access/gate.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "store/access/surfaces.hpp"

namespace qel::cli {

namespace access = store::access;
using store::AccessRule;
using store::Subject;

namespace {

constexpr std::string_view kDash = "\u2014";

bool is_hex_key(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Lines that carry command hints in back quotes go through the inline markup.
void hint_out(std::string_view text) {
  print_stdout(helpfmt::render_inline_markup(text, stdout_color_enabled()) + "\n");
}
void hint_err(std::string_view text) {
  proto::oneline::emit(helpfmt::render_inline_markup(text, stderr_color_enabled()));
}

std::string display_node(std::string_view node) { return net::registry::display_name(node, std::nullopt); }

std::vector<std::string> live_members(const store::RosterStore& roster, std::string_view subnet) {
  std::vector<std::string> nodes;
  for (const auto& m : roster.members)
    if (m.subnet == subnet && !roster.is_tombstoned(subnet, m.pubkey_hex) &&
        std::find(nodes.begin(), nodes.end(), m.pubkey_hex) == nodes.end())
      nodes.push_back(m.pubkey_hex);
  return nodes;
}

std::vector<std::string> all_surfaces() {
  std::vector<std::string> names;
  for (const auto& s : access::CONTROL_SURFACES) names.emplace_back(s.name);
  return names;
}

std::optional<std::string> self_key_hex() {
  auto key = store::identity::read_node_key();
  if (!key) return std::nullopt;
  return store::identity::to_hex(key->public_key());
}

// The machines a rule's subject stands for, or why there are none to ask.
qel::Result<std::vector<std::string>, std::string> subject_machines(const AccessRule& rule,
                                                                    const store::RosterStore& roster,
                                                                    const store::SubnetStore& subnets) {
  if (auto* n = std::get_if<Subject::Node>(&rule.subject.value)) return std::vector<std::string>{n->node};
  if (auto* w = std::get_if<Subject::SubnetWildcard>(&rule.subject.value)) {
    auto members = live_members(roster, w->subnet);
    if (members.empty())
      return std::unexpected("subnet `" + w->subnet +
                             "` has no members on this node's roster today, so there was no machine to put the "
                             "question to");
    return members;
  }
  const auto& id = std::get<Subject::SenderEndpoint>(rule.subject.value).id;
  const std::string unknown = "`" + id +
                              "` resolves to no machine this node knows \u2014 neither a local perch nor a row in a "
                              "registry snapshot \u2014 so there was no origin to put the question to";
  const auto perches = enumerate_perches();
  if (std::any_of(perches.begin(), perches.end(), [&](const PerchRow& p) { return p.id == id; })) {
    // Reading, never minting: a node without a key has no origin to name.
    if (auto self = self_key_hex()) return std::vector<std::string>{*self};
    return std::unexpected(unknown);
  }
  const auto snaps = read_roster_snapshots(snapshot_dir());
  for (const auto& rec : subnets.subnets) {
    auto it = snaps.find(rec.name);
    if (it == snaps.end()) continue;
    for (const auto& row : build_access_rows(it->second))
      if (row.endpoint == id) return std::vector<std::string>{row.node};
  }
  return std::unexpected(unknown);
}

std::string subject_description(const Subject& s) {
  switch (access::subject_kind(s)) {
    case access::SubjectKind::SenderEndpoint: return "sender `" + access::subject_value(s) + "`";
    case access::SubjectKind::Node: return "machine " + display_node(access::subject_value(s));
    case access::SubjectKind::SubnetWildcard: return "any member of subnet `" + access::subject_value(s) + "`";
  }
  return {};
}

// Would this allow change any verdict on the endpoint? Asked on the store before the
// rule is added.
GrantEffect grant_effect(const store::AccessStore& before, std::string_view endpoint, const AccessRule& rule) {
  const auto roster = store::roster::load();
  const auto subnets = store::subnet::load_store();
  GrantEffect effect;
  effect.subject = subject_description(rule.subject);
  auto machines = subject_machines(rule, roster, subnets);
  if (!machines) {
    effect.kind = GrantEffect::Kind::Unevaluated;
    effect.reason = machines.error();
    return effect;
  }
  if (machines->empty()) {
    effect.kind = GrantEffect::Kind::Unevaluated;
    effect.reason = "no machine resolved for this subject, so there was nothing to ask";
    return effect;
  }
  const auto surfaces = rule.surfaces.empty() ? all_surfaces() : rule.surfaces;
  std::vector<bool> agent_classes;
  if (rule.origin != store::RuleOrigin::Agent) agent_classes.push_back(false);
  if (rule.origin != store::RuleOrigin::User) agent_classes.push_back(true);
  const auto* sender = std::get_if<Subject::SenderEndpoint>(&rule.subject.value);
  for (const auto& machine : *machines) {
    const auto shared = access::shared_subnets(roster, subnets, machine);
    for (const auto& surface : surfaces) {
      for (bool agent : agent_classes) {
        access::AccessQuery q;
        q.target = std::string(endpoint);
        q.surface = surface;
        q.sender_node = machine;
        q.shared_subnets = shared;
        if (sender) q.sender_endpoint = sender->id;
        q.agent_caller = agent;
        if (!access::evaluate_access(before, q).allowed) {
          effect.kind = GrantEffect::Kind::ChangesSomething;
          return effect;
        }
      }
    }
  }
  effect.kind = GrantEffect::Kind::ChangesNothing;
  return effect;
}

std::string undo_command(const AccessEdit& edit, const AccessRule& rule) {
  if (edit.node_form && edit.endpoint) {
    auto cmd = access::format_rule_remove_command("node", rule);
    const auto at = cmd.find("remove");
    cmd.replace(at, 6, "remove --for " + *edit.endpoint);
    return cmd;
  }
  return access::format_rule_remove_command(edit.endpoint.value_or("node"), rule);
}

}  // namespace

qel::Result<AccessRule, std::string> parse_rule_subject(bool refusing, const std::optional<std::string>& surfaces,
                                                        const std::optional<std::string>& subject_endpoint,
                                                        const std::optional<std::string>& subject_node,
                                                        const std::optional<std::string>& any_of,
                                                        const std::optional<std::string>& origin) {
  AccessRule rule;
  if (subject_endpoint) {
    rule.subject = Subject::SenderEndpoint{*subject_endpoint};
  } else if (subject_node) {
    const auto node = proto::text::ascii_lower(*subject_node);
    if (node.size() != 64 || !is_hex_key(node))
      return std::unexpected("ACCESS_BAD_NODE: " + node +
                             " does not name a node. Use its 64-hex pubkey, `self` for this node, or a node name "
                             "from `qel subnet status --nodes`.");
    rule.subject = Subject::Node{node};
  } else if (any_of) {
    rule.subject = Subject::SubnetWildcard{*any_of};
  } else {
    return std::unexpected(std::string(
        "ACCESS_NO_SUBJECT: name who the rule is about \u2014 --endpoint <id>, --node <hex>, or --any-of <subnet>"));
  }

  if (surfaces && *surfaces != "ALL") {
    std::size_t start = 0;
    while (start <= surfaces->size()) {
      auto end = surfaces->find(',', start);
      if (end == std::string::npos) end = surfaces->size();
      auto piece = proto::text::trim(std::string_view(*surfaces).substr(start, end - start));
      if (!piece.empty()) rule.surfaces.emplace_back(piece);
      start = end + 1;
    }
  }

  if (subject_endpoint) {
    const auto& id = *subject_endpoint;
    for (const auto& s : rule.surfaces)
      if (!access::surface_binds_sender(s))
        return std::unexpected("ACCESS_DEAD_SUBJECT: " + s + " carries no proven sender, so a rule about endpoint " +
                               id + " could never match on it. Rule about that machine instead (--node <hex>), or "
                               "drop " + s + " from --surfaces");
    if (auto at = id.find('@'); at != std::string::npos)
      return std::unexpected("ACCESS_COMPOSITE_SUBJECT: " + id +
                             " names an endpoint AND a node, so it could never match a proven sender id. Rule about "
                             "the endpoint (--endpoint " + id.substr(0, at) + ") or about that machine (--node " +
                             id.substr(at + 1) + ") \u2014 the `<id>@<node>` form you see rendered is a display "
                             "label, not a subject.");
  }

  if (!origin) {
    rule.origin = store::RuleOrigin::Any;
  } else if (*origin == "user") {
    rule.origin = store::RuleOrigin::User;
  } else if (*origin == "agent") {
    rule.origin = store::RuleOrigin::Agent;
  } else {
    return std::unexpected("ACCESS_BAD_ORIGIN: " + *origin + " \u2014 use `user` or `agent`");
  }
  rule.decision = refusing ? store::RuleDecision::Deny : store::RuleDecision::Allow;
  rule.provenance = store::RuleProvenance::Manual;
  return rule;
}

qel::Result<std::string, std::string> resolve_node_subject(std::string_view text,
                                                           const std::vector<std::string>& also) {
  const auto trimmed = std::string(proto::text::trim(text));
  const auto lowered = proto::text::ascii_lower(trimmed);
  if (lowered == "self") {
    auto self = self_key_hex();
    if (!self || self->empty())
      return std::unexpected(std::string(
          "ACCESS_NO_NODE_IDENTITY: this node has no identity yet, so `--node self` names nothing to write a rule "
          "about. Give it one with `qel subnet create <name>` or `qel subnet join`, then re-run this command."));
    return proto::text::ascii_lower(*self);
  }
  if (is_hex_key(lowered)) return lowered;
  // A node goes by what the listings print of it: its label, or the first digits of its id.
  const auto labels = store::roster::node_label_map_entry();
  std::map<std::string, std::optional<std::string>> known;
  for (const auto& [node, label] : labels) known[node] = label;
  for (const auto& m : store::roster::load().members) known.try_emplace(m.pubkey_hex, std::nullopt);
  if (auto self = self_key_hex(); self && !self->empty()) known.try_emplace(*self, std::nullopt);
  for (const auto& node : also) known.try_emplace(node, std::nullopt);
  std::set<std::string> ids;
  for (const auto& [node, label] : known)
    if (node_matches(node, label, trimmed)) ids.insert(proto::text::ascii_lower(node));
  if (ids.empty())
    return std::unexpected("ACCESS_UNKNOWN_NODE: " + trimmed +
                           " is not a node this machine knows. Name the subject as a 64-hex pubkey, as `self` for "
                           "this node, or as a node name from `qel subnet status --nodes`.");
  if (ids.size() == 1) return *ids.begin();
  // Each one's shortest prefix past the given text that no other node known here shares.
  std::vector<std::string> prefixes;
  for (const auto& id : ids) {
    std::size_t n = std::min(id.size(), std::max<std::size_t>(8, trimmed.size() + 1));
    auto shared = [&](std::size_t len) {
      return std::any_of(known.begin(), known.end(), [&](const auto& k) {
        const auto other = proto::text::ascii_lower(k.first);
        return other != id && other.compare(0, len, id, 0, len) == 0;
      });
    };
    while (n < id.size() && shared(n)) ++n;
    prefixes.push_back(id.substr(0, n));
  }
  return std::unexpected("ACCESS_AMBIGUOUS_NODE: " + trimmed + " names " + std::to_string(ids.size()) +
                         " nodes known to this machine, so it cannot say which one the rule is about. Name the "
                         "subject by a prefix of its id that no other node here shares (" + join_texts(prefixes, ", ") +
                         ") or by its 64-hex pubkey: " + join_texts({ids.begin(), ids.end()}, ", "));
}

bool discover_allowed(const store::AccessStore& store, std::string_view endpoint, std::string_view node,
                      const store::RosterStore& roster, const store::SubnetStore& subnets) {
  access::AccessQuery q;
  q.target = std::string(endpoint);
  q.surface = "DISCOVER";
  q.sender_node = std::string(node);
  q.shared_subnets = access::shared_subnets(roster, subnets, node);
  q.agent_caller = true;
  return access::evaluate_access(store, q).allowed;
}

std::string fork_without_discover_text(const RefusedSubject& who, std::string_view endpoint) {
  std::string subject;
  if (auto* m = std::get_if<RefusedSubject::Machine>(&who.v)) {
    subject = "machine " + display_node(m->node);
  } else {
    const auto& g = std::get<RefusedSubject::SubnetGroup>(who.v);
    std::vector<std::string> names;
    for (const auto& n : g.refused) names.push_back(display_node(n));
    subject = std::to_string(g.refused.size()) + " of the " + std::to_string(g.members) + " " + g.subnet +
              " member(s) this node can see (" + join_texts(names, ", ") + ")";
  }
  return "FORK_WITHOUT_DISCOVER: the rule is written and stands \u2014 but forking takes TWO surfaces, and " + subject +
         " is refused DISCOVER on " + std::string(endpoint) +
         ", so it cannot resolve the endpoint it may now fork and the attempt fails as an unresolvable subject. Grant "
         "the pair (`--surfaces FORK,DISCOVER`) or lift the DISCOVER deny that names it.";
}

std::optional<RefusedSubject> fork_lacks_discover(const store::AccessStore& store, std::string_view endpoint,
                                                  const AccessRule& rule) {
  if (rule.decision == store::RuleDecision::Deny || rule.surfaces.empty()) return std::nullopt;
  auto names = [&](std::string_view s) {
    return std::any_of(rule.surfaces.begin(), rule.surfaces.end(),
                       [&](const std::string& n) { return access::surface_name_eq(n, s); });
  };
  if (!names("FORK") || names("DISCOVER")) return std::nullopt;
  const auto roster = store::roster::load();
  const auto subnets = store::subnet::load_store();
  if (auto* n = std::get_if<Subject::Node>(&rule.subject.value)) {
    if (discover_allowed(store, endpoint, n->node, roster, subnets)) return std::nullopt;
    return RefusedSubject{RefusedSubject::Machine{n->node}};
  }
  if (auto* w = std::get_if<Subject::SubnetWildcard>(&rule.subject.value)) {
    const auto members = live_members(roster, w->subnet);
    std::vector<std::string> refused;
    for (const auto& m : members)
      if (!discover_allowed(store, endpoint, m, roster, subnets)) refused.push_back(m);
    if (refused.empty()) return std::nullopt;
    return RefusedSubject{RefusedSubject::SubnetGroup{w->subnet, std::move(refused), members.size()}};
  }
  return std::nullopt;
}

bool is_engine_room_caller() {
  auto id = roster::roster_identity();
  if (!id) return true;
  return !perch_endpoint_type(*id).has_value();
}

namespace {

// Whom the rule is about, a machine by its name, with its caller class.
std::string reach_subject(const AccessRule& rule) {
  std::string line;
  switch (access::subject_kind(rule.subject)) {
    case access::SubjectKind::SenderEndpoint: line = "endpoint " + access::subject_value(rule.subject); break;
    case access::SubjectKind::Node:
      line = "every endpoint on machine " + node_named_here(access::subject_value(rule.subject));
      break;
    case access::SubjectKind::SubnetWildcard:
      line = "any member of subnet " + access::subject_value(rule.subject);
      break;
  }
  if (rule.origin == store::RuleOrigin::User) line += " (human callers only)";
  if (rule.origin == store::RuleOrigin::Agent) line += " (agent callers only)";
  return line;
}

// What holds once a rule is removed: for a machine, what the gate now answers it on each
// surface the rule named; for anyone else, where to read it.
std::string after_removal(const AccessRule& rule, const std::optional<std::string>& endpoint) {
  const auto* n = std::get_if<Subject::Node>(&rule.subject.value);
  if (!n || rule.origin != store::RuleOrigin::Any)
    return "what holds now is what the rules left and the posture decide (`qel endpoint access` lists them)";
  std::vector<std::string> reach, not_reach;
  for (const auto& s : rule.surfaces.empty() ? all_surfaces() : rule.surfaces) {
    const bool in = access::admit_operation(endpoint.value_or(""), n->node, s, false) != access::AdmitVerdict::Refused;
    (in ? reach : not_reach).push_back(s);
  }
  std::string now = "by the rules left and the posture it now ";
  if (!reach.empty()) now += "may reach " + surfaces_text(reach);
  if (!reach.empty() && !not_reach.empty()) now += " and ";
  if (!not_reach.empty()) now += "may NOT reach " + surfaces_text(not_reach);
  return now;
}

}  // namespace

std::string print_reach_lines(const AccessRule& rule) {
  return reach_subject(rule) + (rule.decision == store::RuleDecision::Allow ? " may reach " : " may NOT reach ") +
         surfaces_text(rule.surfaces);
}

std::string removal_line(const AccessRule& rule, const std::optional<std::string>& endpoint) {
  return "removed \u2014 the rule on " + surfaces_text(rule.surfaces) + " for " + reach_subject(rule) +
         " no longer stands; " + after_removal(rule, endpoint);
}

std::string grant_effect_notice(const GrantEffect& effect, std::string_view scope) {
  const std::string s(scope);
  if (effect.kind == GrantEffect::Kind::ChangesNothing)
    return "ACCESS_GRANT_CHANGES_NOTHING:" + s +
           " \u2014 the rule is written and stands, but it changes no verdict today: " + effect.subject +
           " is ALREADY allowed on every surface it covers, because nothing in the chain refuses them and `" + s +
           "` names no posture of its own. A rule admits; it does not exclude anyone else. To make admission mean "
           "something here, close the posture first \u2014 `qel endpoint access allow " + s +
           " <node-hex>` (the positional spelling, which restricts the endpoint as well as admitting that machine), "
           "or deny by name whoever should be refused.";
  return "ACCESS_GRANT_UNEVALUATED:" + s +
         " \u2014 the rule is written and stands. Whether it changes any verdict was NOT determined for " +
         effect.subject + ": " + effect.reason +
         ". That is a named absence and not a finding of 'changes nothing' \u2014 the question was never put to the "
         "chain.";
}

std::vector<std::string> engine_room_whitelist(const std::optional<store::EngineRoom>& record) {
  if (!record) return {};
  return record->advertise_to;
}

EngineRoomDisclosure engine_room_disclosure(const AccessRule& rule, const std::vector<std::string>& whitelist,
                                            bool offline) {
  if (rule.decision == store::RuleDecision::Deny || !access::surface_list_contains(rule, "DISCOVER"))
    return EngineRoomDisclosure::NoNotice;
  if (whitelist.empty()) return EngineRoomDisclosure::WhitelistEmpty;
  if (auto* n = std::get_if<Subject::Node>(&rule.subject.value))
    if (std::find(whitelist.begin(), whitelist.end(), n->node) == whitelist.end())
      return EngineRoomDisclosure::WhitelistLacksNode;
  return offline ? EngineRoomDisclosure::PostureWithholds : EngineRoomDisclosure::NoNotice;
}

std::string engine_room_conjunction_notice(EngineRoomDisclosure verdict, const AccessRule& rule, bool offline) {
  std::string whitelist;
  switch (verdict) {
    case EngineRoomDisclosure::WhitelistEmpty:
      whitelist = "that whitelist names NOBODY, so this grant discloses the engine room to no one";
      break;
    case EngineRoomDisclosure::WhitelistLacksNode:
      whitelist = "that whitelist does not name " + access::subject_value(rule.subject) +
                  ", so this grant discloses the engine room to no one it admits";
      break;
    default: whitelist = "the whitelist would disclose, and the posture withholds ahead of it"; break;
  }
  const std::string posture =
      offline ? "offline (no controller is at the controls)" : "online (a controller is at the controls)";
  return "ER_DISCOVER_CONJUNCTION: the rule landed and is in force, but being told the engine room EXISTS takes two "
         "things: this access rule AND the engine room's own advertisement whitelist, which is checked first. Right "
         "now " + whitelist +
         ". The whitelist is the engine room's own record, edited from its seat \u2014 not by this verb, which governs "
         "rules and must not write that authority. Engine-room posture: " + posture +
         " (posture withholds ahead of the whitelist, so a whitelisted viewer is still not told while it is offline).";
}

void report_access_degraded(const store::AccessStoreError& error) { report_access_degraded_text(error.text()); }

void report_access_degraded_text(std::string_view error) {
  proto::oneline::emit("ACCESS_DEGRADED: " + std::string(error));
  proto::oneline::emit("ACCESS_UNCHANGED: nothing was written");
}

bool save_access_or_report(const store::AccessStore& store) {
  if (auto s = access::save_store(store); !s) {
    proto::oneline::emit("ACCESS_FAIL: " + s.error().text);
    return true;
  }
  return false;
}

bool report_update_failure(const access::UpdateError& e) {
  switch (e.kind) {
    case access::UpdateError::Kind::Unreadable: report_access_degraded_text(e.text); break;
    case access::UpdateError::Kind::Refused: hint_err(e.text); break;
    default: proto::oneline::emit("ACCESS_FAIL: " + e.text); break;
  }
  return true;
}

bool edit_access_rule(const AccessEdit& edit) {
  const std::string scope = edit.endpoint.value_or("node");
  std::optional<std::string> node;
  if (edit.subject_node) {
    auto resolved = resolve_node_subject(*edit.subject_node);
    if (!resolved) {
      hint_err(resolved.error());
      return true;
    }
    node = std::move(*resolved);
  }
  auto parsed = parse_rule_subject(edit.refusing, edit.surfaces, edit.subject_endpoint, node, edit.any_of, edit.origin);
  if (!parsed) {
    hint_err(parsed.error());
    return true;
  }
  const AccessRule rule = std::move(*parsed);
  const bool ask_effect = rule.decision == store::RuleDecision::Allow && !edit.remove && !edit.node_form &&
                          edit.endpoint.has_value();

  // Load, change and save under the store's update lock, so that a knock approved by
  // the brain meanwhile is not lost to this write.
  GrantEffect effect;
  access::RuleEffect outcome = access::RuleEffect::Unchanged;
  store::AccessStore after;
  auto change = [&](store::AccessStore& s) -> qel::Result<bool, std::string> {
    if (ask_effect) effect = grant_effect(s, *edit.endpoint, rule);
    auto applied = access::add_rule(s, access::RuleChange{rule, edit.endpoint, edit.remove}, edit.engine_room_caller,
                                    edit.admit_node);
    if (!applied) return std::unexpected("ACCESS_REFUSED: " + applied.error().text());
    outcome = *applied;
    after = s;
    return outcome != access::RuleEffect::Unchanged;
  };
  if (auto r = access::modify(change); !r) return report_update_failure(r.error());
  if (outcome == access::RuleEffect::Unchanged) {
    print_stdout("already the case \u2014 nothing changed\n");
    return false;
  }

  if (edit.remove) {
    print_stdout(removal_line(rule, edit.endpoint) + "\n");
    return false;
  }
  const char* verb = outcome == access::RuleEffect::Replaced ? "replaced" : "added";
  print_stdout(std::string(verb) + " \u2014 " + print_reach_lines(rule) + "\n");
  print_stdout("to undo: " + undo_command(edit, rule) + "\n");
  if (effect.kind == GrantEffect::Kind::ChangesNothing || effect.kind == GrantEffect::Kind::Unevaluated)
    hint_out(grant_effect_notice(effect, scope));
  if (!edit.endpoint) return false;
  if (*edit.endpoint == "engine-room") {
    const bool offline = store::engine_room::is_offline();
    const auto verdict = engine_room_disclosure(rule, engine_room_whitelist(store::engine_room::load()), offline);
    if (verdict != EngineRoomDisclosure::NoNotice) hint_out(engine_room_conjunction_notice(verdict, rule, offline));
  }
  if (auto who = fork_lacks_discover(after, *edit.endpoint, rule))
    hint_out(fork_without_discover_text(*who, *edit.endpoint));
  return false;
}

bool discover_still_allowed(const store::AccessStore& store, std::string_view endpoint, std::string_view node) {
  return discover_allowed(store, endpoint, node, store::roster::load(), store::subnet::load_store());
}

std::string discover_unchanged_line(std::string_view endpoint) {
  const std::string e(endpoint);
  return "ACCESS_DISCOVER_UNCHANGED:" + e +
         " is still findable \u2014 being findable is on by default and a restricted posture no longer withholds it. "
         "Deny it by name for one subject (`qel endpoint access deny " + e +
         " --surfaces DISCOVER --node <hex>`, which closes it to that subject alone), or close it for this whole node "
         "from the engine room (`qel api access-node-surface-mode DISCOVER closed <id>`).";
}

std::vector<std::string> locked_endpoint_lines(std::string_view endpoint, bool discover_still) {
  const std::string e(endpoint);
  std::vector<std::string> lines{"ACCESS_LOCKED:" + e +
                                 " now refuses ALL unsolicited remote inbound; `qel endpoint access open " + e +
                                 "` returns it to default-open"};
  if (discover_still) lines.push_back(discover_unchanged_line(endpoint));
  return lines;
}

void print_hint_line(std::string_view text) { hint_err(text); }
void print_hint_out(std::string_view text) { hint_out(text); }

std::string join_texts(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
  return out;
}

std::vector<AccessRow> build_access_rows(const wire::RosterSnapshot& snapshot) {
  std::vector<AccessRow> rows;
  for (const auto& [id, instances] : snapshot.by_id) {
    for (const auto& inst : instances) {
      if (inst.status == wire::InstanceStatus::Offline) continue;
      AccessRow row{id, inst.node, inst.node_label, inst};
      if (!row.node_label)
        if (auto it = snapshot.node_labels.find(inst.node); it != snapshot.node_labels.end())
          row.node_label = it->second.label;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace qel::cli
