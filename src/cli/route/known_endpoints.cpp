#include "cli/route/known_endpoints.hpp"

#include <map>

#include "cli/core/display_rows.hpp"
#include "cli/core/record_routines.hpp"
#include "store/access/access.hpp"
#include "store/trust/roster.hpp"

namespace qel::cli {

namespace {

void add_rule_subjects(std::vector<KnownEndpoint>& out, const std::vector<store::AccessRule>& rules) {
  std::vector<std::string> ids;
  for (const auto& r : rules)
    if (const auto* s = std::get_if<store::Subject::SenderEndpoint>(&r.subject.value)) ids.push_back(s->id);
  for (auto& t : own_rule_targets(ids)) out.push_back(std::move(t));
}

using Merged = std::map<std::string, KnownEndpoint, std::less<>>;

void merge(Merged& m, const KnownEndpoint& c) {
  auto it = m.find(c.name);
  if (it == m.end()) {
    m.emplace(c.name, c);
    return;
  }
  KnownEndpoint& e = it->second;
  if (static_cast<int>(c.source) < static_cast<int>(e.source)) {
    auto kept_node = e.node;
    e = c;
    if (kept_node) e.node = kept_node;
  } else if (!e.node && c.node) {
    e.node = c.node;
  }
}

}  // namespace

std::string relative_age(std::uint64_t ms) {
  if (ms < 60000) return "just now";
  if (ms < 3600000) return std::to_string(ms / 60000) + "m ago";
  if (ms < 86400000) return std::to_string(ms / 3600000) + "h ago";
  return std::to_string(ms / 86400000) + "d ago";
}

std::vector<KnownEndpoint> known_endpoints_from(const store::AccessStore& access, const store::ContactLedger& contacts,
                                                const store::KnockStore& knocks, std::uint64_t now_ms) {
  std::vector<KnownEndpoint> out;
  for (const auto& acl : access.endpoints) add_rule_subjects(out, acl.rules);
  add_rule_subjects(out, access.node.rules);

  for (auto& h : contact_hints(contacts.rows, now_ms)) out.push_back(std::move(h));
  for (auto& h : outbound_knock_hints(knocks.knocks, proven_knock_ids(knocks.pre_auths))) out.push_back(std::move(h));
  return out;
}

std::vector<KnownEndpoint> known_endpoints(std::uint64_t now_ms) {
  auto knocks = store::knock::load_store();
  return known_endpoints_from(store::access::load_store_or_empty(), store::contacts::load(),
                              knocks ? *knocks : store::KnockStore{}, now_ms);
}

KnownNodeResolution resolve_known_node(std::string_view target, const std::vector<KnownEndpoint>& candidates,
                                       const VisibilityView& view) {
  if (endpoint_hidden(view, target)) return KnownHidden{};
  Merged m;
  for (const auto& c : candidates) {
    if (!endpoint_hidden(view, c.name)) merge(m, c);
  }
  auto it = m.find(target);
  if (it != m.end() && it->second.node) return KnownNode{*it->second.node};
  return KnownNoNode{};
}

std::vector<KnownEndpoint> unlisted_from(const std::vector<KnownEndpoint>& candidates,
                                         const std::set<std::string, std::less<>>& listed,
                                         const std::set<std::string, std::less<>>& also_listed,
                                         const VisibilityView& view) {
  Merged m;
  for (const auto& c : candidates) {
    if (listed.contains(c.name) || also_listed.contains(c.name) || endpoint_hidden(view, c.name)) continue;
    merge(m, c);
  }
  std::vector<KnownEndpoint> out;
  for (auto& [name, e] : m) out.push_back(std::move(e));
  return out;
}

std::vector<KnownEndpoint> unlisted_known_endpoints(const std::set<std::string, std::less<>>& listed,
                                                    const std::set<std::string, std::less<>>& also_listed,
                                                    const VisibilityView& view, std::uint64_t now_ms) {
  return unlisted_from(known_endpoints(now_ms), listed, also_listed, view);
}

}  // namespace qel::cli
