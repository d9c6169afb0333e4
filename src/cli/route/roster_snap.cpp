/*
 * Turns the per-subnet snapshot files into a SnapshotSet and answers questions from it: which row
 * an address means, which nodes count as offline, and under what name a node is shown.
 * read_roster_snapshots feeds each file through parse_subnet_registry; resolve_from_snapshots then
 * checks for a shared label, drops offline and hidden rows and leaves the pick to choose_instance.
 * Reachability comes from the pump's health record instead, and mark_unreachable lays it over a
 * set the caller owns. The set is passed in each time, so one loaded set can serve several
 * questions and give answers that agree.
 */
#include "cli/route/roster_snap.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "cli/core/output.hpp"
#include "client/pump_files.hpp"
#include "net/registry/registry_bounds.hpp"
#include "platform/fs/fs.hpp"
#include "platform/result.hpp"
#include "proto/json_codec.hpp"
#include "proto/text.hpp"
#include "store/identity/machine_id.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/roster.hpp"
#include "store/perch/perch.hpp"
#include "store/db/probe.hpp"

namespace qel::cli {

namespace {

namespace json = proto::json;
using store::registry::StageProbe;

// The JSON shape of one file. parse_subnet_registry moves both maps on into wire::RosterSnapshot,
// so this type does not leave this unit.
struct RegistryFile {
  std::map<std::string, std::vector<wire::Instance>> by_id;
  std::map<std::string, wire::NodeLabel> node_labels;

  static const json::RecordDef<RegistryFile>& json_def() {
    // A function-local static: built on the first call, under the language's guarantee for
    // concurrent callers, and handed out by reference afterwards.
    static const json::RecordDef<RegistryFile> d{
        "SubnetRegistry",
        {json::field("by_id", &RegistryFile::by_id, json::Read::Defaulted),
         json::field("node_labels", &RegistryFile::node_labels, json::Read::Defaulted)}};
    return d;
  }
};

// Only A to Z change. Bytes of multi-byte UTF-8 characters pass through untouched and the locale
// plays no part.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The size test comes first because the loop indexes both views by the length of `a`. "Box" equals
// "bOX", but two accented letters that differ in case stay different.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// An empty prefix matches every string, which is why node_matches turns empty text away before it
// calls this.
bool ascii_iprefix(std::string_view prefix, std::string_view s) {
  return prefix.size() <= s.size() && ascii_ieq(prefix, s.substr(0, prefix.size()));
}

}  // namespace

std::filesystem::path snapshot_dir() { return store::perch::identity_dir() / "registry"; }

qel::Result<wire::RosterSnapshot, std::string> parse_subnet_registry(std::string_view text) {
  auto r = json::parse_record<RegistryFile>(text);
  if (!r) return std::unexpected(r.error().text());
  return wire::RosterSnapshot{std::move(r->by_id), std::move(r->node_labels)};
}

std::set<std::string> unreachable_nodes() { return pump_reach().unreachable; }

PumpReach pump_reach() { return pump_reach(client::pump::load_health(client::pump::health_path())); }

PumpReach pump_reach(const wire::PumpHealth& h) {
  PumpReach out;
  // The connected nodes go in before the failing ones are looked at, so a node in both lists stays
  // connected. With targets {a, b}, connected {a} and failing {a, b, c}, a is skipped as
  // connected, c as no target, and only b is judged by its reason.
  out.connected.insert(h.connected.begin(), h.connected.end());
  for (const auto& [node, reason] : h.failing) {
    // The binary search relies on `targets` being in ascending byte order; in an unsorted list a
    // target could be missed and its failure passed over.
    if (!std::binary_search(h.targets.begin(), h.targets.end(), node) || out.connected.contains(node)) continue;
    // A peer that stalled lost only the pump's feeds: its connection stands, and the
    // record says "disconnected" once that ends. A thin link is slow, not offline.
    if (client::pump::connection_stands(reason))
      out.connected.insert(node);
    else
      out.unreachable.insert(node);
  }
  return out;
}

// Changes the rows in place and only ever towards Offline. resolve_from_snapshots skips Offline
// rows, so a marked set no longer resolves to these nodes.
void mark_unreachable(SnapshotSet& set, const std::set<std::string>& nodes) {
  if (nodes.empty()) return;
  for (auto& [subnet, snap] : set)
    for (auto& [id, rows] : snap.by_id)
      for (auto& row : rows)
        if (nodes.count(row.node)) row.status = wire::InstanceStatus::Offline;
}

std::set<std::string> unreachable_from_here(const SnapshotSet& set, bool reaches_out,
                                            const std::optional<std::string>& self) {
  auto out = unreachable_nodes();
  if (reaches_out) return out;
  for (const auto& [subnet, snap] : set)
    for (const auto& [id, rows] : snap.by_id)
      for (const auto& row : rows)
        if (!self || row.node != *self) out.insert(row.node);
  return out;
}

std::set<std::string> held_offline_nodes(const SnapshotSet& set, const std::set<std::string>& unreachable) {
  std::set<std::string> out = unreachable, live;
  // One node can land in both sets, as its rows in different subnets may disagree. A node Offline
  // in one subnet and of another status in a second is in `out` and in `live`, and the next loop
  // takes it out again.
  for (const auto& [subnet, snap] : set)
    for (const auto& [id, rows] : snap.by_id)
      for (const auto& row : rows) (row.status == wire::InstanceStatus::Offline ? out : live).insert(row.node);
  for (const auto& n : live)
    if (!unreachable.contains(n)) out.erase(n);
  return out;
}

std::optional<std::string> snapshot_node_label(const SnapshotSet& set, std::string_view node) {
  for (const auto& [subnet, snap] : set) {
    // Within a subnet the label table goes before the rows, but a row label in an earlier subnet
    // still beats the table of a later one.
    if (auto it = snap.node_labels.find(std::string(node)); it != snap.node_labels.end() && !it->second.label.empty())
      return it->second.label;
    for (const auto& [id, rows] : snap.by_id)
      for (const auto& row : rows)
        if (row.node == node && row.node_label && !proto::text::trim(*row.node_label).empty()) return row.node_label;
  }
  return std::nullopt;
}

std::string listed_node_name(std::string_view node, const std::optional<std::string>& label, bool label_shared) {
  // `label_shared` has no effect without a label. For the id 0123456789 the results are
  // "01234567…" with no label, "box" for a label of its own and "box (01234567…)" for a shared
  // one.
  if (!label) return short_id(node) + "…";
  return label_shared ? shown_text(*label) + " (" + short_id(node) + "…)" : shown_text(*label);
}

std::string listed_node_name(std::string_view node, const SnapshotSet& set, const store::RosterStore& roster,
                             std::string_view self) {
  // This machine's label, a roster member's, then the snapshots', as the listing fills them.
  std::map<std::string, std::string> labels;
  // emplace never replaces an entry, so the first source to name a node wins and the order of
  // these blocks is the order of precedence. An empty `self` is skipped, as it would file the
  // machine's label under an empty id.
  if (auto own = store::identity::machine_label_from_env(); own && !self.empty()) labels.emplace(self, *own);
  for (const auto& m : roster.members)
    if (!m.label.empty()) labels.emplace(m.pubkey_hex, m.label);
  for (const auto& [subnet, snap] : set) {
    for (const auto& [id, l] : snap.node_labels)
      if (!proto::text::trim(l.label).empty()) labels.emplace(id, l.label);
    for (const auto& [id, rows] : snap.by_id)
      for (const auto& r : rows)
        if (r.node_label && !r.node_label->empty()) labels.emplace(r.node, *r.node_label);
  }
  auto own = labels.find(std::string(node));
  if (own == labels.end()) return listed_node_name(node, std::nullopt, false);
  bool shared = false;
  // The comparison is exact: "Box" and "box" do not count as shared here, whereas
  // node_display_name folds case.
  for (const auto& [other, l] : labels)
    if (other != node && l == own->second) shared = true;
  return listed_node_name(node, own->second, shared);
}

// Loads the snapshots and the roster anew on each call. A caller with many nodes to name can load
// both once and use listed_node_name.
std::string node_named_here(std::string_view node) {
  if (node.empty()) return {};
  const auto self = store::identity::own_node_hex();
  return listed_node_name(node, read_roster_snapshots(snapshot_dir()), store::roster::load(), self.value_or(""));
}

std::string held_offline_words(std::string_view listed_name) {
  return std::string(listed_name) + " is offline, as `qel subnet status --nodes` lists it";
}

std::vector<std::string> pruned_here_in(std::string_view node, const store::RosterStore& roster) {
  std::vector<std::string> subnets;
  if (roster.knows_node(node)) return subnets;
  // Only tombstones marked local count. The search in `subnets` keeps each name once, in tombstone
  // order, so two local tombstones for one subnet give one entry.
  for (const auto& t : roster.tombstones)
    if (t.local && t.pubkey_hex == node && std::find(subnets.begin(), subnets.end(), t.subnet) == subnets.end())
      subnets.push_back(t.subnet);
  return subnets;
}

bool names_member(const store::RosterEntry& m, std::string_view query) {
  // An empty query is a prefix of every key: it names them all, which the verbs refuse as ambiguous.
  return query.empty() || node_matches(m.pubkey_hex, m.label.empty() ? std::nullopt : std::optional(m.label), query);
}

std::optional<std::string> pruned_node_named(std::string_view query, const store::RosterStore& roster) {
  std::optional<std::string> found;
  for (const auto& m : roster.members) {
    // A node may have several member rows, so a row with the key already found is passed over. A
    // second, different key ends the search with no result, because the query then names more than
    // one node.
    if (!names_member(m, query) || m.pubkey_hex == found) continue;
    if (found || pruned_here_in(m.pubkey_hex, roster).empty()) return std::nullopt;
    found = m.pubkey_hex;
  }
  return found;
}

std::string prune_way_back(std::string_view subnet) {
  const std::string s(subnet);
  return "leave and re-join the subnet on this machine (`qel subnet leave " + s + "`, then `qel subnet join " + s +
         "` with the code a member shows)";
}

SnapshotSet read_roster_snapshots(const std::filesystem::path& dir) {
  StageProbe all = store::registry::probe_begin("roster.snapshots", "none");
  SnapshotSet set;
  std::error_code ec;
  // The error_code forms are used for opening and stepping, so a directory that is missing or
  // cannot be read gives an empty set and no exception.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    all.end("outcome=read_dir_error snapshots=0 error=" + platform::from_errno(ec.value()).text);
    return set;
  }
  // Byte order, so that the same files always give the same set.
  std::vector<std::filesystem::path> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A failed step ends the listing, but the paths gathered so far are still read.
    if (ec) break;
    entries.push_back(it->path());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    const std::string ext = p.extension().string();
    // The match is exact and on the last extension only: "lab.json" is read, while "lab.JSON",
    // "lab.json.tmp" and a file named just ".json" are not.
    if (ext != ".json") continue;
    const std::string stem = p.stem().string();
    // The stem becomes the subnet's key in the set and part of the trace line, so a name that is
    // not UTF-8 is skipped before either use.
    if (!proto::text::is_valid_utf8(stem)) continue;
    StageProbe read = store::registry::probe_begin("roster.snapshot_read", "none");
    read.line("subnet=" + stem);
    // A file past the bound is said in the command's words, not left out in silence.
    auto text = net::registry::read_snapshot_text(p);
    if (!text) {
      read.end("outcome=read_error error=" + text.error().text);
      continue;
    }
    // Checked before parsing, so bad bytes are traced as a read error and not as a JSON one. Here
    // as elsewhere in the loop, a bad file costs only its own subnet.
    if (!proto::text::is_valid_utf8(*text)) {
      read.end("outcome=read_error error=stream did not contain valid UTF-8");
      continue;
    }
    read.end("outcome=read bytes=" + std::to_string(text->size()));
    StageProbe parse = store::registry::probe_begin("roster.snapshot_parse", "none");
    auto reg = parse_subnet_registry(*text);
    if (!reg) {
      parse.end("outcome=parse_error error=" + reg.error());
      continue;
    }
    parse.end("outcome=parsed");
    set.insert_or_assign(stem, std::move(*reg));
  }
  all.end("outcome=returned snapshots=" + std::to_string(set.size()) + " producer=scan_complete");
  return set;
}

// Counts bytes. An id of fewer than 8 comes back whole: "abc" stays "abc".
std::string short_id(std::string_view id) { return std::string(id.substr(0, std::min<std::size_t>(8, id.size()))); }

// The text may be a prefix of the id, but must equal the whole label once that is trimmed. "AB"
// matches the id ab12, and "box" matches the label " Box ", but "bo" does not.
bool node_matches(std::string_view node, const std::optional<std::string>& label, std::string_view text) {
  if (text.empty()) return false;
  if (ascii_iprefix(text, node)) return true;
  return label && ascii_ieq(text, proto::text::trim(*label));
}

SnapshotResolution choose_instance(const std::vector<wire::Instance>& candidates,
                                   const proto::addr::MeshAddress& target, std::string_view own_node) {
  // With no node part, this node's own row wins however many others there are. With a node part,
  // the own row gets no preference. SnapFound leaves here with an empty subnet, which
  // resolve_from_snapshots fills in.
  if (!target.node) {
    for (const auto& c : candidates) {
      if (c.node == own_node) return SnapFound{c, {}};
    }
    if (candidates.size() == 1) return SnapFound{candidates.front(), {}};
    if (candidates.empty()) return SnapNotFound{};
    SnapAmbiguous a;
    for (const auto& c : candidates) a.nodes.push_back(c.node);
    return a;
  }
  // The pointers refer into `candidates`, which stays unchanged until the function returns.
  std::vector<const wire::Instance*> hits;
  for (const auto& c : candidates) {
    if (node_matches(c.node, c.node_label, *target.node)) hits.push_back(&c);
  }
  if (hits.empty()) return SnapNotFound{};
  if (hits.size() == 1) return SnapFound{*hits.front(), {}};
  SnapAmbiguous a;
  a.node_text = *target.node;
  for (const auto* h : hits) a.nodes.push_back(short_id(h->node));
  return a;
}

namespace {

// The nodes that `snap` labels `text` (ASCII case folded), in its label table or on its
// rows, added to `out` once each.
void nodes_labelled(const wire::RosterSnapshot& snap, std::string_view text, std::set<std::string>& out) {
  for (const auto& [node, l] : snap.node_labels)
    if (ascii_ieq(l.label, text)) out.insert(node);
  for (const auto& [id, rows] : snap.by_id)
    for (const auto& r : rows)
      if (r.node_label && ascii_ieq(*r.node_label, text)) out.insert(r.node);
}

// A node part that is a label two nodes share names neither: which one was meant would
// be a guess. Only the nodes that hold the endpoint (a row neither offline nor hidden
// here) are offered; when none does, the rows decide as usual. A part that is a key
// prefix is never a label here.
std::optional<SnapAmbiguous> shared_label(const SnapshotSet& set, const proto::addr::MeshAddress& target,
                                          const VisibilityView& view) {
  if (!target.node) return std::nullopt;
  std::set<std::string> nodes, holders;
  for (const auto& [subnet, snap] : set) {
    if (target.subnet && subnet != *target.subnet) continue;
    // Labels are gathered before the hidden test on purpose of order: a node in a subnet where the
    // endpoint is hidden still counts towards sharing the label, but that subnet adds no holder.
    nodes_labelled(snap, *target.node, nodes);
    if (is_hidden_row(view, subnet, target.endpoint)) continue;
    if (auto rows = snap.by_id.find(target.endpoint); rows != snap.by_id.end())
      for (const auto& r : rows->second)
        if (r.status != wire::InstanceStatus::Offline) holders.insert(r.node);
  }
  // This must come before the count. If the text is "ab" and both ab12 and cd34 are labelled "ab",
  // ab12 is dropped as a key match, one node is left, and the label is not treated as shared.
  std::erase_if(nodes, [&](const std::string& n) { return ascii_iprefix(*target.node, n); });
  // The count is taken before the nodes are narrowed to holders. If two nodes are labelled "box"
  // and only one holds the endpoint, the answer is still ambiguous, offering that one node.
  if (nodes.size() < 2) return std::nullopt;
  std::erase_if(nodes, [&](const std::string& n) { return !holders.contains(n); });
  if (nodes.empty()) return std::nullopt;
  SnapAmbiguous a;
  a.node_text = *target.node;
  for (const auto& n : nodes) a.nodes.push_back(short_id(n));
  return a;
}

}  // namespace

SnapshotResolution resolve_from_snapshots(const SnapshotSet& set, const proto::addr::MeshAddress& target,
                                          std::string_view own_node, const VisibilityView& view) {
  // Has to run first: choose_instance sees only rows of this endpoint, so it could settle on one
  // holder without noticing that another node bears the same label.
  if (auto a = shared_label(set, target, view)) return std::move(*a);
  if (target.subnet) {
    auto snap = set.find(*target.subnet);
    if (snap == set.end()) return SnapNotFound{};
    // A hidden endpoint gives the same answer as an absent one.
    if (is_hidden_row(view, *target.subnet, target.endpoint)) return SnapNotFound{};
    std::vector<wire::Instance> candidates;
    if (auto rows = snap->second.by_id.find(target.endpoint); rows != snap->second.by_id.end()) {
      for (const auto& r : rows->second) {
        // Offline rows go before the choice, so even this node's own row is not picked when it is
        // offline.
        if (r.status != wire::InstanceStatus::Offline) candidates.push_back(r);
      }
    }
    auto res = choose_instance(candidates, target, own_node);
    if (auto* f = std::get_if<SnapFound>(&res)) f->subnet = *target.subnet;
    return res;
  }
  // One candidate per node: the newest epoch, the first met on a tie.
  std::map<std::string, SnapFound> per_node;
  for (const auto& [subnet, snap] : set) {
    if (is_hidden_row(view, subnet, target.endpoint)) continue;
    auto rows = snap.by_id.find(target.endpoint);
    if (rows == snap.by_id.end()) continue;
    for (const auto& r : rows->second) {
      if (r.status == wire::InstanceStatus::Offline) continue;
      auto it = per_node.find(r.node);
      // Subnets are walked in byte order and only a strictly greater epoch replaces. With epochs 5
      // in "a", 7 in "b" and 7 in "c", the row from "b" is kept.
      if (it == per_node.end()) {
        per_node.emplace(r.node, SnapFound{r, subnet});
      } else if (r.epoch > it->second.instance.epoch) {
        it->second = SnapFound{r, subnet};
      }
    }
  }
  std::vector<wire::Instance> candidates;
  // The map hands the candidates over in node id order, so an ambiguous answer lists its nodes in
  // that order too.
  for (const auto& [node, found] : per_node) candidates.push_back(found.instance);
  auto res = choose_instance(candidates, target, own_node);
  // The lookup cannot fail: the chosen instance was copied from `per_node`, where it is filed
  // under its own node.
  if (auto* f = std::get_if<SnapFound>(&res)) f->subnet = per_node.at(f->instance.node).subnet;
  return res;
}

// Reads the rows only; unlike snapshot_node_label it does not consult the label table.
std::optional<std::string> roster_node_label(std::string_view node, const SnapshotSet& set) {
  for (const auto& [subnet, snap] : set) {
    for (const auto& [id, rows] : snap.by_id) {
      for (const auto& r : rows) {
        if (r.node == node && r.node_label) return r.node_label;
      }
    }
  }
  return std::nullopt;
}

std::string node_display_name(std::string_view node, const std::vector<std::string>& listed, const SnapshotSet& set) {
  auto label = roster_node_label(node, set);
  if (!label) return short_id(node);
  // With nothing listed there is nothing to confuse the label with, so it is shown as it is.
  if (listed.empty()) return shown_text(*label);
  for (const auto& other : listed) {
    if (other == node) continue;
    auto l = roster_node_label(other, set);
    // The test is symmetric: if two listed nodes are labelled "Box" and "box", each of them is
    // shown by its short id.
    if (l && ascii_ieq(*l, *label)) return short_id(node);
  }
  return shown_text(*label);
}

}  // namespace qel::cli
