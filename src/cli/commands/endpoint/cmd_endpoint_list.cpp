/*
 * Builds the endpoint listing from this node's perches and the roster snapshots, as a table or as
 * one JSON document. cmd_endpoint_list settles the subnets, list_view packs the flags and two
 * lookups begun ahead into a ListRun, and list_json or list_text does the rest. Both forms mark
 * the snapshots as unreachable or offline before they build rows from them, so that order has to
 * stay. An endpoint of another node gets one row under its node in the table, while the JSON keeps
 * its entries under each subnet.
 */
#include "cli/commands/endpoint/cmd_endpoint_list.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/endpoint/cmd_endpoint_unlisted.hpp"
#include "cli/args/helpfmt.hpp"
#include "cli/core/output.hpp"
#include "cli/core/row_builders.hpp"
#include "cli/route/node_presence.hpp"
#include "cli/route/roster_identity.hpp"
#include "cli/route/roster_snap.hpp"
#include "cli/route/visibility_view.hpp"
#include "client/daemon_control.hpp"
#include "platform/host.hpp"
#include "platform/settings.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"
#include "store/db/registry.hpp"
#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "proto/text.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/identity/node_key.hpp"
#include "store/context/project_index.hpp"
#include "store/db/probe.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

namespace {

namespace fs = std::filesystem;
using proto::json::JsonValue;
using proto::json::make_array;
using proto::json::make_bool;
using proto::json::make_object;
using proto::json::make_string;
using proto::json::string_or_null;

std::string flags_text(const PerchRow& p) {
  std::string s = p.endpoint_type + "  ready=" + (p.ready ? "true" : "false") + " alive=" + (p.alive ? "true" : "false");
  if (p.unbound) s += "  UNBOUND";
  return s;
}

struct NodeGroup {
  std::string header;
  std::vector<std::string> subnets;
  std::vector<ListRow> rows;
};

// Rows of other nodes, grouped by node: one row per endpoint (the most recently active
// one wins), the subnets it was seen through, groups in header order.
// Without a readable node key this node's id is unknown: its own rows are then told
// by this machine's label on an endpoint it hosts (`own_label`, `local_ids`).
std::vector<NodeGroup> remote_groups(const SnapshotSet& snaps, const std::vector<std::string>& subnets,
                                     const VisibilityView& view, const std::string& self, bool workers,
                                     const store::ProjectIndex& index,
                                     const std::optional<std::string>& own_label = std::nullopt,
                                     const std::set<std::string, std::less<>>& local_ids = {}) {
  // What is gathered for one node across all the subnets. `rows` is keyed by endpoint id, which
  // keeps an endpoint seen through two subnets to a single row and also puts the rows in id order.
  struct Acc {
    std::optional<std::string> label;
    std::vector<std::string> subnets;
    std::map<std::string, EndpointRow> rows;
  };
  // Keyed by node id and not by label, so two machines that carry the same label stay two groups.
  std::map<std::string, Acc> by_node;
  for (const auto& name : subnets) {
    auto it = snaps.find(name);
    // A subnet without a snapshot adds nothing to the table.
    if (it == snaps.end()) continue;
    for (auto& row : build_endpoint_rows(it->second, view, name)) {
      if (row.instance.endpoint_type == "worker" && !workers) continue;
      // With an unreadable key `self` is empty and this test no longer picks out this node's rows;
      // the next one stands in for it. That one asks for both the label and a locally hosted id,
      // so another machine with the same label keeps its rows for endpoints whose ids are not
      // hosted here.
      if (row.instance.node == self) continue;
      if (self.empty() && own_label && row.instance.node_label &&
          proto::text::trim(*row.instance.node_label) == *own_label && local_ids.contains(row.id))
        continue;
      auto& g = by_node[row.instance.node];
      // The first label that is not blank stays, so a later subnet can supply a label that an
      // earlier one lacked but cannot replace it.
      if (!g.label && row.instance.node_label && !proto::text::trim(*row.instance.node_label).empty())
        g.label = row.instance.node_label;
      if (std::find(g.subnets.begin(), g.subnets.end(), name) == g.subnets.end()) g.subnets.push_back(name);
      // A row last active at 2000 replaces a held one at 1000. A missing time counts as 0, and on
      // a tie the row from the earlier subnet stays.
      auto held = g.rows.find(row.id);
      if (held == g.rows.end())
        g.rows.emplace(row.id, row);
      else if (row.instance.last_active_ms.value_or(0) > held->second.instance.last_active_ms.value_or(0))
        held->second = row;
    }
  }
  std::vector<NodeGroup> out;
  for (auto& [node, g] : by_node) {
    if (g.rows.empty()) continue;
    NodeGroup group;
    group.header = node_display(node, g.label);
    group.subnets = g.subnets;
    std::sort(group.subnets.begin(), group.subnets.end());
    for (const auto& [id, row] : g.rows) {
      group.rows.push_back(remote_list_row(row));
      name_known_project(group.rows.back(), index);
    }
    out.push_back(std::move(group));
  }
  // The map yielded the groups by node id; the reader sees headers, so the final order goes by
  // them.
  std::sort(out.begin(), out.end(), [](const NodeGroup& a, const NodeGroup& b) { return a.header < b.header; });
  return out;
}

// Under an operator stop nothing starts a daemon on its own, so nothing here reaches
// another node until someone starts it; a daemon that is merely down is started by the
// first command that needs the mesh.
bool operator_stopped() { return client::markers::stop_inhibited() && !client::is_running(); }

}  // namespace

std::vector<PerchRow> enumerate_perches() { return roster::roster_enumerate(); }

std::vector<NestedEntry> scan_nested(std::string_view parent) { return roster::scan_nested(parent); }

namespace {

int list_view(const std::vector<std::string>& subnets, bool detail, bool show_all, bool workers, bool json);

}  // namespace

int cmd_endpoint_list(const std::optional<std::string>& subnet, bool detail, bool show_all, bool workers, bool json) {
  // Has to stand before list_view is called: the Meanwhile members of ListRun ask in their
  // constructors whether tracing is on, and start a thread only when it is not.
  store::registry::ScopedProbeTracing tracing(platform::settings::on(platform::settings::Key::PumpTrace));
  auto stage = store::registry::probe_begin("endpoint_list", "none");
  stage.line(std::string("json=") + (json ? "true" : "false") + " show_all=" + (show_all ? "true" : "false") +
             " producer=loading_subnets");
  auto loading = store::registry::probe_begin("roster.subnets", "none");
  auto store_rec = store::subnet::load_store();
  loading.end("outcome=returned rows=" + std::to_string(store_rec.subnets.size()));
  std::vector<std::string> subnets;
  for (const auto& s : store_rec.subnets) subnets.push_back(s.name);
  // A named subnet has to be one that this node's store holds; otherwise the command ends with 2
  // before any perch or snapshot is read. A known one narrows the list to itself, so the code
  // further down needs no special case for it.
  if (subnet) {
    if (std::find(subnets.begin(), subnets.end(), *subnet) == subnets.end()) {
      proto::oneline::emit("NO_SUCH_SUBNET:" + *subnet);
      stage.end("outcome=refused rc=2 producer=subnet_not_found");
      return 2;
    }
    subnets = {*subnet};
  }
  int code = list_view(subnets, detail, show_all, workers, json);
  stage.end("outcome=returned rc=" + std::to_string(code));
  return code;
}

namespace {

VisibilityView loaded_visibility(std::optional<roster::PerchNames> local_names) {
  auto stage = store::registry::probe_begin("roster.visibility", "none");
  auto view = load_visibility_view(std::move(local_names));
  stage.end("outcome=returned");
  return view;
}

store::ProjectIndex loaded_project_index() {
  auto stage = store::registry::probe_begin("roster.project_index", "none");
  // An index that cannot be loaded becomes an empty one, so the listing goes on without it instead
  // of failing.
  auto index = store::project_index::load().value_or(store::ProjectIndex{});
  stage.end("outcome=returned");
  return index;
}

// Work the list needs later, begun on a thread of its own while the perches are read;
// done in its place on this thread when the stage lines are traced, so that they keep
// their order, or when no thread is to be had.
template <class T>
class Meanwhile {
 public:
  template <class F>
  Meanwhile(const char* name, F work) : work_(work) {
    // `work` is kept in work_ even when the early thread gets its own copy, because take() falls
    // back on it if that thread delivers nothing.
    if (!store::registry::probe_tracing()) early_.emplace(name, work);
  }
  // Meant to be called once: the early value is moved out, so a second call could find it emptied.
  // The test asks whether the thread delivered, not what it found; for self_ahead an identity of
  // none is a delivered answer and does not run the work again.
  T take() {
    if (early_)
      if (auto& v = early_->take()) return std::move(*v);
    return work_();
  }

 private:
  std::function<T()> work_;
  std::optional<platform::threads::Early<T>> early_;
};

// What both forms of the list share: the asking, and the work begun ahead of the perches.
struct ListRun {
  // A reference, so the vector has to outlive the run; cmd_endpoint_list holds it until list_view
  // has returned.
  const std::vector<std::string>& subnets;
  bool detail;
  bool show_all;
  bool workers;
  // These initialisers run when list_view builds the struct from its first four values, so both
  // lookups are under way before the perches are read. Each is taken once, by whichever form of
  // the list runs.
  Meanwhile<std::optional<std::string>> self_ahead{"qel-list-self", [] { return roster::roster_identity(); }};
  Meanwhile<store::ProjectIndex> index_ahead{"qel-list-index", [] { return loaded_project_index(); }};
};

// The perch this shell stands in, as JSON; null when it stands in none.
JsonValue self_json(const std::vector<PerchRow>& perches, const std::optional<std::string>& self_id) {
  if (!self_id) return JsonValue();
  const auto p = find_row_by_id(perches, *self_id);
  // The record that came with the row is preferred, and info.json is read only when there is no
  // row or the row has no record. Without a row the status and flags keep their defaults, but a
  // readable record still fills in the description and the faults.
  auto rec = p && p->record ? p->record : store::info_json::read(store::perch::endpoint_dir(*self_id));
  SelfEndpointJson s;
  s.id = *self_id;
  if (p) {
    s.status = p->endpoint_type;
    s.ready = p->ready;
    s.alive = p->alive;
    s.unbound = p->unbound;
  }
  if (rec) {
    s.description = rec->resources;
    if (rec->psyche_host_error) {
      // Reads as "<reason> (1 attempt; <ts>)" for one attempt and "<reason> (3 attempts; <ts>)"
      // for three.
      const auto& e = *rec->psyche_host_error;
      s.psyche_host_error = e.reason + " (" + std::to_string(e.attempts) + " attempt" + (e.attempts == 1 ? "" : "s") +
                            "; " + e.ts + ")";
    }
    if (rec->psyche_role_absent)
      s.psyche_role_absent = "no [session." + rec->psyche_role_absent->role +
                             "] role declared — psyche turns skipped (since " + rec->psyche_role_absent->since + ")";
    s.translation_fault = rec->translation_fault;
    s.host_error = rec->host_error;
  }
  s.drop_dir = commune_drop_dir(rec);
  return to_json(s);
}

std::vector<RosterSubnetJson> subnet_groups_json(const ListRun& run, const SnapshotSet& snaps,
                                                 const VisibilityView& view, const std::vector<PerchRow>& perches) {
  // A perch of this node speaks for itself over what the snapshots last heard.
  std::map<std::string, wire::InstanceStatus, std::less<>> local_status;
  // An unbound perch counts as active even when it is not alive; only one that is neither becomes
  // offline.
  for (const auto& p : perches)
    local_status[p.id] = p.alive || p.unbound ? wire::InstanceStatus::Active : wire::InstanceStatus::Offline;
  std::vector<RosterSubnetJson> groups;
  for (const auto& name : run.subnets) {
    // The group is added even when the subnet has no snapshot, so each subnet of the run appears
    // in the document, if need be with an empty list of endpoints.
    RosterSubnetJson group{name, {}};
    if (auto it = snaps.find(name); it != snaps.end())
      group.endpoints = roster_endpoint_rows(build_endpoint_rows(it->second, view, name), run.workers, local_status);
    groups.push_back(std::move(group));
  }
  return groups;
}

std::vector<UnlistedEndpointJson> unlisted_json(const ListRun& run, const SnapshotSet& snaps,
                                                const std::vector<PerchRow>& perches,
                                                const std::set<std::string>& held_offline) {
  // Takes in the worker perches as well, whatever `run.workers` says.
  std::set<std::string, std::less<>> local_ids;
  for (const auto& p : perches) local_ids.insert(p.id);
  std::vector<UnlistedEndpointJson> unlisted;
  // The presence is left unset for a node that was not asked, so that it cannot be taken for an
  // answer.
  for (const auto& u : probe_unlisted(gather_unlisted(snaps, run.subnets, local_ids), unlisted_presence_probe, held_offline))
    unlisted.push_back({u.id, u.node, std::string(provenance_word(u.provenance)), "UNLISTED", u.evidence,
                        u.presence == UnlistedPresence::NotAsked
                            ? std::nullopt
                            : std::optional<std::string>(std::string(presence_word(u.presence)))});
  return unlisted;
}

int print_json_doc(const JsonValue& doc) {
  auto render = store::registry::probe_begin("roster.render", "none");
  int code = 0;
  // An exception from encoding or printing ends here as a line and code 1, so the render stage is
  // still closed and list_view still gets to its check of the daemon.
  try {
    print_stdout(json_text(doc) + "\n");
  } catch (const std::exception& e) {
    proto::oneline::emit(std::string("JSON_ENCODE_FAIL: ") + e.what());
    code = 1;
  }
  render.end("outcome=returned rc=" + std::to_string(code) + " producer=print_returned");
  return code;
}

int list_json(ListRun& run) {
  auto read_model = store::registry::probe_begin("roster.read_model", "none");
  std::optional<roster::PerchNames> names;
  // Fills `names` in the same pass as the perches; they are moved into the visibility view further
  // down and not used after that.
  auto perches = roster::roster_enumerate(&names);
  JsonValue doc = make_object();
  set(doc, "self", self_json(perches, run.self_ahead.take()));
  auto snaps = read_roster_snapshots(snapshot_dir());
  // Worked out on the snapshots as read, before the two marks below. The result is kept because
  // held_offline_nodes needs it again for the unlisted endpoints.
  const auto unreachable = unreachable_from_here(snaps, !operator_stopped(), try_self_node_id_hex());
  mark_unreachable(snaps, unreachable);
  mark_judged_offline(snaps, try_self_node_id_hex(), client::is_running());
  auto view = loaded_visibility(std::move(names));
  const auto groups = subnet_groups_json(run, snaps, view, perches);
  set(doc, "subnets", json_array(groups));
  const auto local = local_endpoint_json_rows(perches, run.workers, run.index_ahead.take());
  set(doc, "local", json_array(local));
  // The stage closes before the unlisted endpoints are gathered and probed, so its span does not
  // include that work.
  read_model.end("outcome=returned local_rows=" + std::to_string(local.size()) +
                 " subnet_groups=" + std::to_string(groups.size()));
  set(doc, "unlisted", json_array(unlisted_json(run, snaps, perches, held_offline_nodes(snaps, unreachable))));
  return print_json_doc(doc);
}

void print_self_status(const std::vector<PerchRow>& perches, const std::string& self_id, const std::string& node) {
  const auto p = find_row_by_id(perches, self_id);
  auto rec = p && p->record ? p->record : store::info_json::read(store::perch::endpoint_dir(self_id));
  HostStatus s;
  s.id = self_id;
  // Having no row does not mean having no record: the state then says so, while the lines below
  // can still come from an info.json read from disk.
  s.state = p ? flags_text(*p) : "(no local perch)";
  s.self_node = node;
  if (rec) {
    s.description = rec->resources;
    s.translation_fault = rec->translation_fault;
    s.host_error = rec->host_error;
    s.psyche_host_error = rec->psyche_host_error;
  }
  s.drop_dir = commune_drop_dir(rec);
  print_stdout(print_endpoint_host_status(s) + "\n");
}

// The table's rows, gathered before anything of it is printed.
struct TextRows {
  // render_text_view moves the local rows and the rows of each group out of here, so their counts
  // have to be read before it is called. The `groups` vector itself keeps its elements.
  std::vector<ListRow> local;
  std::vector<ListRow> nested;
  std::vector<std::string> companions;
  std::vector<NodeGroup> groups;
};

void gather_nested(TextRows& out, const std::optional<std::string>& self_id, const store::ProjectIndex& index) {
  if (!self_id) return;
  for (const auto& e : scan_nested(*self_id)) {
    // An entry without a perch has no state to show, so only its name is kept, and the table lists
    // it as a companion with no recorded status.
    if (!e.perch)
      out.companions.push_back(e.name);
    else
      out.nested.push_back(local_list_row(*e.perch, e.perch->record, first_project(index, e.name)));
  }
}

// Without a readable node key, this node's own rows are told by its machine label.
std::optional<std::string> own_label_without_key() {
  auto fault = store::identity::node_key_fault();
  // When no fault is reported nothing is printed and no label is returned, even though the caller
  // got no id from the key.
  if (!fault) return std::nullopt;
  // Said, not guessed: which rows are this node's is only inferred below.
  proto::oneline::emit("NODE_KEY_UNREADABLE: " + *fault +
                 " — this node's id is unknown: its own endpoints are told by machine label, and the network "
                 "stays off until the key is repaired and the daemon restarted");
  // Trimmed because remote_groups compares it with trimmed labels: " desk " here has to equal
  // "desk" there.
  if (auto label = platform::host::machine_label()) return std::string(proto::text::trim(*label));
  return std::nullopt;
}

std::string render_text_view(const ListRun& run, const std::string& node, TextRows& rows, bool colour) {
  std::string view = paint("This node: " + node, "36", colour) + "\n";
  if (!run.subnets.empty())
    view += paint("  Joined subnets: " + shown_text(proto::text::comma_joined(run.subnets)), "90", colour) + "\n";
  auto ordered = order_list_rows(std::move(rows.local), run.show_all);
  if (!ordered.shown.empty())
    view += render_list_rows(ordered.shown, run.detail, colour);
  else if (ordered.hidden == 0)
    view += "  (no local perches)\n";
  // Returns its text despite its name, so it has to be appended to the view.
  view += print_list_totals(ordered.shown.size(), ordered.hidden, colour);
  if (!rows.nested.empty() || !rows.companions.empty()) {
    view += paint("  Your nested perches:", "90", colour) + "\n";
    view += render_list_rows(rows.nested, run.detail, colour);
    for (const auto& c : rows.companions)
      view += paint("    " + shown_text(c) + "  psyche companion (status not recorded)", "90", colour) + "\n";
  }
  for (auto& g : rows.groups) {
    view += paint(g.header, "38;5;208", colour) + "\n";
    if (!g.subnets.empty())
      view += paint("  Shared subnets: " + shown_text(proto::text::comma_joined(g.subnets)), "90", colour) + "\n";
    // The same ordering and the same `show_all` rule as for the local rows, applied to each node
    // on its own, so the totals that follow are for that node alone.
    auto shown = order_list_rows(std::move(g.rows), run.show_all);
    view += render_list_rows(shown.shown, run.detail, colour);
    view += print_list_totals(shown.shown.size(), shown.hidden, colour);
  }
  return view;
}

int list_text(ListRun& run) {
  auto read_model = store::registry::probe_begin("roster.read_model", "none");
  auto identity = store::registry::probe_begin("roster.node_identity", "none");
  const std::string node = self_node_display();
  identity.end("outcome=returned");
  std::optional<roster::PerchNames> names;
  const auto perches = roster::roster_enumerate(&names);
  const auto self_id = run.self_ahead.take();
  // Printed at once, ahead of the snapshots and the probing; the table follows only when all of
  // its rows are gathered.
  if (self_id) print_self_status(perches, *self_id, node);

  auto snaps = read_roster_snapshots(snapshot_dir());
  // Kept in a variable so that the reachability worked out below and the closing note about the
  // stopped daemon rest on one and the same answer.
  const bool stopped = operator_stopped();
  const auto unreachable = unreachable_from_here(snaps, !stopped, try_self_node_id_hex());
  mark_unreachable(snaps, unreachable);
  mark_judged_offline(snaps, try_self_node_id_hex(), client::is_running());
  const auto visibility = loaded_visibility(std::move(names));
  const auto index = run.index_ahead.take();
  TextRows rows;
  std::set<std::string, std::less<>> local_ids;
  // Follows the worker filter, unlike the set built for the JSON form. remote_groups uses these
  // ids to tell this node's own rows when the key is unreadable.
  for (const auto& p : skip_worker_rows(perches, run.workers)) local_ids.insert(p.id);
  rows.local = local_table_rows(perches, run.workers, index);
  gather_nested(rows, self_id, index);
  const auto own_hex = try_self_node_id_hex();
  // own_label_without_key can print a notice, so it is called only when the key gave no id. With
  // an id the label stays none, and remote_groups goes by the id alone.
  const auto own_label = own_hex ? std::nullopt : own_label_without_key();
  rows.groups = remote_groups(snaps, run.subnets, visibility, own_hex.value_or(""), run.workers, index, own_label,
                              local_ids);
  read_model.end("outcome=returned local_rows=" + std::to_string(rows.local.size()) +
                 " remote_groups=" + std::to_string(rows.groups.size()) +
                 " nested_rows=" + std::to_string(rows.nested.size()));
  // Probed before the table is printed, so the table and the unlisted endpoints come out together
  // instead of with a wait between them.
  auto unlisted = probe_unlisted(gather_unlisted(snaps, run.subnets, local_ids), unlisted_presence_probe,
                                 held_offline_nodes(snaps, unreachable));

  auto render = store::registry::probe_begin("roster.render", "none");
  print_stdout(render_text_view(run, node, rows, stdout_color_enabled()));
  // The note explains rows of other nodes that show offline, so it is left out when the table has
  // none. The test still holds after rendering, which empties the rows of the groups but not the
  // list of groups.
  if (stopped && !rows.groups.empty())
    print_stdout(paint("This node's daemon was stopped by its operator, so nothing here can reach the other nodes: "
                       "their endpoints show offline from here. `qel node start` brings it back.",
                       "90", stdout_color_enabled()) +
                 "\n");
  if (!unlisted.empty()) print_stdout(render_unlisted(unlisted, stdout_color_enabled()));
  render.end("outcome=returned producer=print_returned");
  return 0;
}

int list_view(const std::vector<std::string>& subnets, bool detail, bool show_all, bool workers, bool json) {
  ListRun run{subnets, detail, show_all, workers};
  const int code = json ? list_json(run) : list_text(run);
  // The listing is this node's files' word; who is up there is the daemon's, which said nothing.
  if (auto silent = client::daemon_silent()) {
    proto::oneline::emit("DAEMON_NOT_ANSWERING: " + *silent +
                         "; the listing above is what this node's files hold, and which endpoints are up is not known");
    // A silent daemon turns a 0 into 1, so a script does not take the listing for a confirmed one;
    // a code that already reports a failure is passed on as it is.
    return code ? code : 1;
  }
  return code;
}

}  // namespace

}  // namespace qel::cli
