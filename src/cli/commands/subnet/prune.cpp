// `qel subnet prune`: remove a dead node identity's trust rows (and registry rows).
#include "cli/core/node_labels.hpp"
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/commands/subnet/elevation.hpp"
#include "cli/commands/subnet/subnet_cmds.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_snap.hpp"
#include "net/registry/registry.hpp"
#include "net/registry/registry_files.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/util/util.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SubnetPrune>& verb_form(std::type_identity<SubnetPrune>) {
  static const auto f = argparse::form<SubnetPrune>(
      argparse::cmd("prune")
          .about("Remove a dead node identity's trust rows (and registry rows)")
          .more("The cleanup verb for a machine that re-paired under a new identity or is gone for good: its "
                "stale trust rows cost a dial every pump tick. Takes a full pubkey hex, an unambiguous prefix, "
                "or a node label. Gated behind OS elevation (trust mutation)."),
      {
          Arg::pos("node", 1, &SubnetPrune::node)
              .required()
              .help("The dead identity: pubkey hex, unambiguous prefix, or label"),
      });
  return f;
}

// One entry per key, in the order first seen. A node with rows in three subnets is still one
// identity, so it yields one match; two keys sharing a label yield two, which the caller reports
// as ambiguous.
std::vector<std::string> matching_identities(const std::vector<store::RosterEntry>& members, std::string_view query) {
  std::vector<std::string> out;
  for (const auto& m : members)
    if (names_member(m, query) && std::find(out.begin(), out.end(), m.pubkey_hex) == out.end())
      out.push_back(m.pubkey_hex);
  return out;
}

// Takes the node out of one snapshot in memory and returns how many entries went: its instances
// under every id, plus one if it had a label. Two instances and a label give 3. An id left with no
// instances is dropped too, but not counted.
std::uint64_t prune_snapshot(wire::RosterSnapshot& snap, std::string_view node) {
  std::uint64_t removed = 0;
  for (auto it = snap.by_id.begin(); it != snap.by_id.end();) {
    removed += std::erase_if(it->second, [&](const wire::Instance& i) { return i.node == node; });
    // erase already returns the next position, so the iterator moves on exactly once either way;
    // advancing after an erase would skip an id.
    it = it->second.empty() ? snap.by_id.erase(it) : std::next(it);
  }
  removed += snap.node_labels.erase(std::string(node));
  return removed;
}

// The lock is held until the function returns, so it covers both the reading and the rewriting of
// the snapshots. Releasing it in between could let another writer's rows be overwritten with older
// ones.
std::uint64_t prune_snapshot_files(const std::vector<std::string>& nodes) {
  const auto dir = snapshot_dir();
  // A brain flushing meanwhile waits, then writes from the roster these nodes left.
  auto files = net::registry::lock_files(dir);
  std::uint64_t rows = 0;
  for (auto& [name, snap] : read_roster_snapshots(dir)) {
    std::uint64_t n = 0;
    for (const auto& node : nodes) n += prune_snapshot(snap, node);
    // A snapshot that does not mention these nodes is left alone on disk.
    if (n == 0) continue;
    rows += n;
    (void)store::write_file_atomic_fast(dir / (name + ".json"), wire::write_roster_snapshot(snap));
  }
  return rows;
}

namespace {

// The way back names the subnet only when there is exactly one. For "a" and "b" the list reads
// "[a, b]" and the advice shows the placeholder "<subnet>" for the user to fill in.
std::string pruned_text(const std::string& node, const std::vector<std::string>& subnets, std::uint64_t rows) {
  std::string list;
  for (std::size_t i = 0; i < subnets.size(); ++i) list += (i ? ", " : "") + subnets[i];
  const std::string subnet = subnets.size() == 1 ? subnets.front() : "<subnet>";
  return "PRUNED:" + node + " (" + std::to_string(subnets.size()) + " roster tombstone(s) [" + list + "], " +
         std::to_string(rows) +
         " registry row(s)). Note: the tombstone is this machine's alone — this machine stops listing the node and "
         "no longer lets it connect, but no other member is told: they keep listing it, it keeps the seed, and "
         "nothing rotates. To list it here again, " + prune_way_back(subnet) +
         "; to remove it from every member and rotate the seed, use `qel subnet revoke`.";
}

}  // namespace

// Works in two passes. The first resolves the query to a single key on a roster read without the
// lock, and prints the refusals. The second applies the change to the current roster inside
// store::roster::modify. Only the key, the label and the time stamp carry over from the first to
// the second.
int cmd_subnet_prune(const std::string& query) {
  if (auto stop = elevation_gate(mutation_elevation_line("pruning a node's roster rows"))) return *stop;
  auto rs = store::roster::load();
  auto matches = matching_identities(rs.members, query);
  if (matches.empty()) {
    proto::oneline::emit("NO_MATCH:" + query + " — no member identity matches (hex, prefix, or label)");
    return 1;
  }
  if (matches.size() > 1) {
    std::string list;
    for (std::size_t i = 0; i < matches.size(); ++i) list += (i ? ", " : "") + short_node_label(matches[i]);
    proto::oneline::emit("AMBIGUOUS:" + query + " — several identities match: " + list + " (use a longer prefix)");
    return 1;
  }
  const std::string target = matches.front();
  // Only for the final message. Blank labels are passed over, and if the node's rows carry
  // different ones, the last in roster order wins.
  std::optional<std::string> label;
  for (const auto& m : rs.members)
    if (m.pubkey_hex == target && !proto::text::trim(m.label).empty()) label = std::string(proto::text::trim(m.label));
  // Compares the resolved key rather than the query, so a prefix or label that leads to this
  // machine is caught as well.
  if (auto own = store::identity::own_node_hex(); own && *own == target) {
    proto::oneline::emit("OWN_IDENTITY:" + query +
                   " — prune removes OTHER nodes' rows; use `qel subnet leave` to exit a subnet");
    return 1;
  }
  std::vector<std::string> subnets;
  // Milliseconds cut down to whole seconds, as text: 1700000000123 becomes "1700000000".
  const std::string stamp = std::to_string(platform::clock::now_ms() / 1000);
  // Under the roster's lock, on what it holds now: rows the daemon wrote since the load
  // above stay.
  auto saved = store::roster::modify([&](store::RosterStore& fresh) {
    // Emptied first, so the list reflects only the roster passed in, however often this function
    // is run.
    subnets.clear();
    for (const auto& m : fresh.members)
      if (m.pubkey_hex == target && std::find(subnets.begin(), subnets.end(), m.subnet) == subnets.end())
        subnets.push_back(m.subnet);
    // The subnet names are collected before this loop, so nothing is still walking the members
    // when tombstone changes the roster.
    for (const auto& s : subnets) {
      // A removal held already stays as it is, to be handed on.
      if (fresh.is_tombstoned(s, target)) continue;
      fresh.tombstone(s, target, stamp);
      // Marks the new tombstone as this machine's own. It relies on the new one being last, so
      // nothing may be added between these two lines.
      fresh.tombstones.back().local = true;
    }
    // False when the node's rows disappeared between the first load and the lock: there is then
    // nothing to change in the roster.
    return !subnets.empty();
  });
  if (!saved) {
    give_home_to_owner();
    proto::oneline::emit("PRUNE_FAIL:" + query + ": " + saved.error());
    return 1;
  }
  // Has to follow the roster change. With the order reversed, a flush in between could write the
  // node's rows back from a roster that still listed it.
  const std::uint64_t rows = prune_snapshot_files({target});
  give_home_to_owner();
  proto::oneline::emit(pruned_text(net::registry::display_name(target, label), subnets, rows));
  return 0;
}

int verb_run(const SubnetPrune& c, const Invocation&) { return cmd_subnet_prune(c.node); }

}  // namespace qel::cli
