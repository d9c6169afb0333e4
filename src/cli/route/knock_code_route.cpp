#include "cli/route/knock_code_route.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "cli/route/roster_snap.hpp"
#include "net/codeseal/codeseal.hpp"
#include "net/registry/registry.hpp"
#include "net/registry/registry_files.hpp"
#include "proto/identity.hpp"
#include "proto/text.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli::wansend {

namespace codeseal = net::codeseal;

namespace {

// Node ids the snapshot knows whose lower-cased form starts with `prefix`: labels'
// keys first, then rows' nodes; each text once, as stored.
std::vector<std::string> candidates(const wire::RosterSnapshot& snap, std::string_view prefix) {
  std::vector<std::string> out;
  auto take = [&](const std::string& node) {
    if (net::registry::node_matches(node, std::nullopt, prefix) && std::find(out.begin(), out.end(), node) == out.end())
      out.push_back(node);
  };
  for (const auto& [node, _] : snap.node_labels) take(node);
  for (const auto& [_, rows] : snap.by_id)
    for (const auto& r : rows) take(r.node);
  return out;
}

}  // namespace

KnockCodeRoute resolve_knock_code(std::string_view text) {
  if (!text.starts_with(codeseal::kPrefix)) return CodeNotSealed{};
  // Each subnet's current seed, then its previous one.
  std::vector<std::pair<std::string, store::Seed>> seeds;
  for (const auto& s : store::subnet::load_store().subnets) {
    if (auto cur = s.seed()) seeds.emplace_back(s.name, *cur);
    if (auto prev = s.previous_seed()) seeds.emplace_back(s.name, prev->first);
  }
  // The base32 part may come in either case.
  const std::string normal = std::string(codeseal::kPrefix) + proto::text::to_lower(text.substr(codeseal::kPrefix.size()));
  const auto entries = codeseal::parse_sealed_code(normal);

  std::vector<std::pair<std::string, codeseal::Plaintext>> opened;
  if (entries)
    for (const auto& [subnet, seed] : seeds)
      for (const auto& e : *entries)
        if (auto p = codeseal::open_knock_code(seed, e)) {
          opened.emplace_back(subnet, *p);
          break;
        }
  std::stable_sort(opened.begin(), opened.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  opened.erase(std::unique(opened.begin(), opened.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               opened.end());
  if (opened.empty()) return CodeUnreadable{};

  const auto snaps = read_roster_snapshots(net::registry::rows_dir());
  std::optional<KnockCodeRoute> pending;
  for (const auto& [subnet, plain] : opened) {
    const std::string prefix = codeseal::route_hex(plain);
    const std::string code = codeseal::token_hex(plain);
    auto snap = snaps.find(subnet);
    std::vector<std::string> found;
    if (snap != snaps.end()) found = candidates(snap->second, prefix);
    if (found.size() == 1) {
      auto key = store::identity::load_or_mint_node_key();
      if (!key) return CodeFailed{"node identity: " + store::identity::fmt_node_key_error(key.error())};
      if (found[0] == proto::identity::to_hex(key->public_key())) return CodeLocal{code};
      return CodeRemote{found[0], code};
    }
    if (pending) continue;
    if (found.empty()) {
      pending = CodeNoRoute{subnet, prefix};
      continue;
    }
    std::sort(found.begin(), found.end());
    std::string list;
    for (const auto& n : found) list += (list.empty() ? "" : ", ") + short_id(n);
    pending = CodeAmbiguous{prefix + " names " + std::to_string(found.size()) + " nodes in " + subnet + ": " + list +
                            " \xE2\x80\x94 this code cannot be routed"};
  }
  return *pending;
}

}  // namespace qel::cli::wansend
