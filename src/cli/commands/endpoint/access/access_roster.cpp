#include "cli/commands/endpoint/access/access_roster.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/args/helpfmt.hpp"
#include "cli/commands/endpoint/access/access_rules.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/endpoint/cmd_endpoint_list.hpp"
#include "cli/commands/subnet/subnet_common.hpp"
#include "cli/core/display_rows.hpp"
#include "cli/core/json_records.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_snap.hpp"
#include "net/registry/registry.hpp"
#include "proto/identity.hpp"
#include "proto/json.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/access/access.hpp"
#include "store/access/access_changes.hpp"
#include "store/trust/subnet.hpp"
#include "store/access/surfaces.hpp"

namespace qel::cli {

namespace access = store::access;
using store::AccessRule;
using store::Subject;

namespace {

template <class S>
std::vector<std::string> subjects_in_order(const std::vector<AccessRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules)
    if (std::holds_alternative<S>(r.subject.value)) {
      const auto& v = access::subject_value(r.subject);
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
  return out;
}

template <class S>
std::size_t count_rules(const std::vector<AccessRule>& rules, const std::string& value) {
  return static_cast<std::size_t>(std::count_if(rules.begin(), rules.end(), [&](const AccessRule& r) {
    return std::holds_alternative<S>(r.subject.value) && access::subject_value(r.subject) == value;
  }));
}

void tier_entities(std::vector<AccessEntity>& out, const std::vector<AccessRule>& rules, const store::Modes& modes,
                   const std::vector<store::CapturedSubnetModes>& captured, const std::string& node_display) {
  auto subnets = subjects_in_order<Subject::SubnetWildcard>(rules);
  for (const auto& c : captured)
    if (std::find(subnets.begin(), subnets.end(), c.subnet) == subnets.end()) subnets.push_back(c.subnet);
  for (const auto& name : subnets) {
    AccessEntity::Subnet e{name, std::nullopt, count_rules<Subject::SubnetWildcard>(rules, name)};
    for (const auto& c : captured)
      if (c.subnet == name) {
        e.mode = subnet_modes_text(c.modes);
        break;
      }
    out.push_back({e});
  }
  if (auto mode = subnet_modes_text(modes)) out.push_back({AccessEntity::HomeNode{node_display, *mode}});
  for (const auto& node : subjects_in_order<Subject::Node>(rules))
    out.push_back({AccessEntity::ExternalNode{node, count_rules<Subject::Node>(rules, node), {}}});
}

std::string rule_count_text(std::size_t n) {
  return n == 1 ? std::string("1 access rule") : std::to_string(n) + " access rules";
}

nlohmann::ordered_json entity_value(const AccessEntity& e) {
  nlohmann::ordered_json o;
  if (auto* s = std::get_if<AccessEntity::Subnet>(&e.v)) {
    o["kind"] = "subnet";
    o["subnet"] = s->subnet;
    if (s->mode) o["mode"] = *s->mode;
    o["rules"] = s->rules;
  } else if (auto* h = std::get_if<AccessEntity::HomeNode>(&e.v)) {
    o["kind"] = "home-node";
    o["node"] = h->node;
    o["mode"] = h->mode;
  } else if (auto* x = std::get_if<AccessEntity::ExternalNode>(&e.v)) {
    o["kind"] = "external-node";
    o["node"] = x->node;
    o["rules"] = x->rules;
  } else {
    const auto& p = std::get<AccessEntity::Endpoint>(e.v);
    o["kind"] = "endpoint";
    o["id"] = p.id;
    if (p.node) o["node"] = *p.node;
    if (!p.shared_subnets.empty()) o["shared_subnets"] = p.shared_subnets;
    o["rules"] = p.rules;
  }
  return o;
}

bool ascii_ieq(std::string_view a, std::string_view b) { return access::surface_name_eq(a, b); }

std::string retired_hint(std::string_view target) {
  if (ascii_ieq(target, "list"))
    return "the roster view replaced it \u2014 run `qel endpoint access` (bare), or name an endpoint to scope it";
  return "the granular rule list is now viewable per named entity \u2014 run `qel endpoint access --endpoint-rules "
         "<ID>`, `--node-rules <NODE>`, or `--subnet-rules <SUBNET>`";
}

int print_json_or_fail(const nlohmann::ordered_json& doc) {
  std::string text;
  try {
    text = json_text(proto::json::JsonValue(doc));
  } catch (const std::exception& e) {
    proto::oneline::emit(escape_one_line(std::string("JSON_ENCODE_FAIL: ") + e.what()));
    return 1;
  }
  print_stdout(text + "\n");
  return 0;
}

EndpointLocations endpoint_locations(const std::string& self_display) {
  EndpointLocations locations;
  for (const auto& p : enumerate_perches()) locations.emplace(p.id, std::make_pair(self_display, std::vector<std::string>{}));
  const auto snaps = read_roster_snapshots(snapshot_dir());
  for (const auto& rec : store::subnet::load_store().subnets) {
    auto it = snaps.find(rec.name);
    if (it == snaps.end()) continue;
    for (const auto& row : build_access_rows(it->second)) {
      auto at = locations.try_emplace(
          row.endpoint, std::make_pair(net::registry::display_name(row.node, row.node_label), std::vector<std::string>{})).first;
      auto& subnets = at->second.second;
      // A local endpoint keeps this node as its place; the subnets it is seen in still count.
      if (std::find(subnets.begin(), subnets.end(), rec.name) == subnets.end()) subnets.push_back(rec.name);
    }
  }
  return locations;
}

// The rules a machine's humans armed when they knocked are kept under that machine's
// key; they are shown under its label and short key, as a rule about a machine is.
std::string access_owner_title(const std::string& owner, const std::string& self_display) {
  const bool node_key = owner.size() == 64 && proto::identity::parse_public_key_hex(owner).has_value() &&
                        proto::text::ascii_lower(owner) == owner;
  if (!node_key) return "access entities ruled for '" + owner + "':";
  const auto self = try_self_node_id_hex();
  const std::string shown = self && *self == owner ? self_display : node_named_here(owner);
  return "access entities ruled for the humans on " + shown + ":";
}

// The ruled nodes named as the listings name them, from one reading of what this home
// holds of them.
void name_ruled_nodes(std::vector<AccessEntity>& entities) {
  std::optional<SnapshotSet> snaps;
  std::optional<store::RosterStore> roster;
  const std::string self = try_self_node_id_hex().value_or("");
  for (auto& e : entities)
    if (auto* x = std::get_if<AccessEntity::ExternalNode>(&e.v)) {
      if (!snaps) snaps = read_roster_snapshots(snapshot_dir()), roster = store::roster::load();
      x->name = listed_node_name(x->node, *snaps, *roster, self);
    }
}

// A listing that cannot read the store says so and lists nothing, rather than showing
// every rule it holds as absent.
std::optional<int> refuse_unreadable(const store::AccessStore& store) {
  if (!store.husk) return std::nullopt;
  print_hint_line("ACCESS_LIST_FAIL: " + store.husk->text() +
                  " \u2014 nothing is listed, since the rules it holds cannot be read; meanwhile other nodes are "
                  "refused and this node's own deliveries admitted. Repair the file (`qel node status` names it), "
                  "or move it aside to start from an empty store");
  return 1;
}

}  // namespace

std::vector<AccessEntity> build_node_access_entities(const store::NodeAcl& node,
                                                     const std::vector<store::CapturedSubnetModes>& captured,
                                                     const std::string& node_display) {
  std::vector<AccessEntity> out;
  tier_entities(out, node.rules, node.modes, captured, node_display);
  return out;
}

std::vector<AccessEntity> endpoint_access_entities(const std::vector<AccessRule>& rules,
                                                   const store::Modes& home_modes, const std::string& node_display,
                                                   const std::vector<store::CapturedSubnetModes>& captured,
                                                   const EndpointLocations& locations) {
  std::vector<AccessEntity> out;
  tier_entities(out, rules, home_modes, captured, node_display);
  for (const auto& id : subjects_in_order<Subject::SenderEndpoint>(rules)) {
    AccessEntity::Endpoint e{id, std::nullopt, {}, count_rules<Subject::SenderEndpoint>(rules, id)};
    if (auto it = locations.find(id); it != locations.end()) {
      e.node = it->second.first;
      e.shared_subnets = it->second.second;
    }
    out.push_back({e});
  }
  return out;
}

std::string render_access_roster(const std::string& title, const std::vector<AccessEntity>& entities, bool color) {
  std::string out = shown_text(title) + "\n";
  if (entities.empty())
    return out + "  (no ruled access entities \u2014 every decision comes from open fallbacks)\n";
  auto paint = [&](const std::string& text, const char* code) {
    return color ? "\x1b[" + std::string(code) + "m" + text + "\x1b[0m" : text;
  };
  for (const auto& e : entities) {
    std::string line;
    if (auto* s = std::get_if<AccessEntity::Subnet>(&e.v)) {
      line = s->subnet;
      if (s->mode) line += " - mode: " + *s->mode;
      if (s->rules) line += " - " + rule_count_text(s->rules);
      line = shown_text(line);
    } else if (auto* h = std::get_if<AccessEntity::HomeNode>(&e.v)) {
      line = paint(shown_text(h->node + " - mode: " + h->mode), "36");
    } else if (auto* x = std::get_if<AccessEntity::ExternalNode>(&e.v)) {
      const std::string rules = " - " + rule_count_text(x->rules);
      line = paint(x->name.empty() ? shown_text(x->node + rules) : x->name + shown_text(rules), "90");
    } else {
      const auto& p = std::get<AccessEntity::Endpoint>(e.v);
      line = p.id;
      if (p.node) line += "@" + *p.node;
      if (!p.shared_subnets.empty()) line += " (" + join_texts(p.shared_subnets, ", ") + ")";
      line = shown_text(line + " - " + rule_count_text(p.rules));
    }
    out += "  " + line + "\n";
  }
  return out;
}

std::string access_entity_json(const AccessEntity& e) { return proto::json::to_compact_shown(entity_value(e)); }

std::vector<access::AccessRuleRow> collect_rule_records(const store::AccessStore& store, const Subject& subject,
                                                        const std::optional<std::string>& endpoint,
                                                        const access::NodeLabels& labels) {
  // A node the roster does not label may still be named by a registry snapshot.
  access::NodeLabels known = labels;
  const auto snaps = read_roster_snapshots(snapshot_dir());
  auto record = [&](std::string_view scope, std::string_view tier, const AccessRule& r) {
    if (auto* n = std::get_if<Subject::Node>(&r.subject.value); n && !known.contains(n->node))
      if (auto label = roster_node_label(n->node, snaps)) known[n->node] = *label;
    return access::rule_row(scope, tier, r, known);
  };
  auto rows = entity_rule_rows(store.node.rules, store.endpoints, subject, endpoint, record);
  access::sort_rule_rows(rows);
  return rows;
}

int cmd_node_access_list(bool json) {
  const auto store = access::load_store_or_empty();
  if (auto refused = refuse_unreadable(store)) return *refused;
  auto entities = build_node_access_entities(store.node, store.captured_subnets, self_node_display());
  name_ruled_nodes(entities);
  if (json) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& e : entities) arr.push_back(entity_value(e));
    return print_json_or_fail(arr);
  }
  print_stdout(render_access_roster("node-tier access entities:", entities, stdout_color_enabled()));
  return 0;
}

int cmd_endpoint_access_list(const std::optional<std::string>& target, const std::optional<std::string>& endpoint_rules,
                             const std::optional<std::string>& node_rules,
                             const std::optional<std::string>& subnet_rules, bool json) {
  const auto store = access::load_store_or_empty();
  if (auto refused = refuse_unreadable(store)) return *refused;
  if (target && !access::find_acl(store, *target) && (ascii_ieq(*target, "list") || ascii_ieq(*target, "rules"))) {
    const auto perches = enumerate_perches();
    if (std::none_of(perches.begin(), perches.end(), [&](const PerchRow& p) { return p.id == *target; })) {
      print_hint_line("ACCESS_VERB_RETIRED:" + *target + " \u2014 `qel endpoint access " + *target +
                      "` is a retired subcommand, and it is NOT being read as an endpoint name: " +
                      retired_hint(*target) +
                      ". (Nothing was read and nothing was written. This used to answer \"no access entities ruled "
                      "for '" + *target + "'\", which is true of any name nobody has ruled and reads exactly like a "
                      "real result.)");
      return 1;
    }
  }

  if (endpoint_rules || node_rules || subnet_rules) {
    std::string node;
    if (node_rules) {
      // A ruled node the roster does not know is listed by the first digits of its id.
      std::vector<std::string> ruled;
      auto note = [&](const std::vector<store::AccessRule>& rules) {
        for (const auto& r : rules)
          if (const auto* n = std::get_if<Subject::Node>(&r.subject.value)) ruled.push_back(n->node);
      };
      note(store.node.rules);
      for (const auto& acl : store.endpoints) note(acl.rules);
      auto resolved = resolve_node_subject(*node_rules, ruled);
      if (!resolved) {
        print_hint_line(resolved.error());
        return 1;
      }
      node = std::move(*resolved);
    }
    Subject subject = endpoint_rules ? Subject{Subject::SenderEndpoint{*endpoint_rules}}
                      : node_rules   ? Subject{Subject::Node{node}}
                                     : Subject{Subject::SubnetWildcard{*subnet_rules}};
    const auto rows = collect_rule_records(store, subject, target, store::roster::node_label_map_entry());
    if (json) {
      auto parsed = nlohmann::ordered_json::parse(access::rule_rows_json(rows));
      return print_json_or_fail(parsed);
    }
    print_stdout(access::list_rules_text(rows));
    return 0;
  }

  const std::string self_display = self_node_display();
  const auto locations = endpoint_locations(self_display);
  std::vector<const store::EndpointAcl*> targets;
  for (const auto& acl : store.endpoints)
    if (!target || acl.endpoint == *target) {
      targets.push_back(&acl);
      if (target) break;
    }
  auto entities_of = [&](const store::EndpointAcl& acl) {
    const auto& home = acl.modes.empty() ? store.node.modes : acl.modes;
    auto entities = endpoint_access_entities(acl.rules, home, self_display, store.captured_subnets, locations);
    name_ruled_nodes(entities);
    return entities;
  };

  if (json) {
    std::vector<AccessTargetJson> list;
    for (const auto* acl : targets) {
      AccessTargetJson t;
      t.endpoint = acl->endpoint;
      t.locked = access::endpoint_locked_down(store, acl->endpoint);
      for (const auto& s : access::CONTROL_SURFACES)
        if (s.default_open) t.open_by_surface_default.emplace_back(s.name);
      for (const auto& e : entities_of(*acl)) t.entities.emplace_back(entity_value(e));
      list.push_back(std::move(t));
    }
    nlohmann::ordered_json doc;
    doc["targets"] = json_array(list).get();
    return print_json_or_fail(doc);
  }

  if (targets.empty()) {
    if (target)
      print_hint_out("no access entities ruled for '" + *target +
                     "' (default-open; posture comes from the node and subnet tiers \u2014 see `qel node access`)");
    else
      print_hint_out("no per-endpoint access rules on this node (see `qel node access` for the node tier)");
    return 0;
  }
  const bool color = stdout_color_enabled();
  for (const auto* acl : targets)
    print_stdout(render_access_roster(access_owner_title(acl->endpoint, self_display), entities_of(*acl), color));
  return 0;
}

}  // namespace qel::cli
