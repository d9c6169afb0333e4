// `qel subnet status`: show subnet membership: name, paired nodes, endpoints.
#include <set>

#include "cli/args/helpfmt.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/node/cmd_node_status.hpp"
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/commands/subnet/elevation.hpp"
#include "cli/commands/subnet/subnet_cmds.hpp"
#include "cli/commands/subnet/subnet_common.hpp"
#include "cli/core/output.hpp"
#include "cli/core/row_builders.hpp"
#include "cli/route/roster_snap.hpp"
#include "client/daemon_config.hpp"
#include "client/daemon_control.hpp"
#include "client/pump_files.hpp"
#include "platform/clock.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "store/access/access.hpp"
#include "store/trust/inbound.hpp"
#include "store/trust/revocation.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/trust_unions.hpp"

namespace qel::cli {

using argparse::Arg;

// Gathers what this node's files and its daemon say about its subnets, and prints it as a table,
// as per-node blocks or as JSON. The command fills one `SubnetStatusView` step by step: daemon
// state, warnings, rows, revocations, then the node view if asked for. The text and JSON renderers
// work from that finished view and read no files themselves. The order matters, because the node
// view rewrites the rows' counts and so has to run before either renderer.
const argparse::Form<SubnetStatus>& verb_form(std::type_identity<SubnetStatus>) {
  static const auto f = argparse::form<SubnetStatus>(
      argparse::cmd("status")
          .about("Show subnet membership: name, paired nodes, endpoints")
          .more("Never prints seeds, epochs, or pairing codes. Bare `qel subnet` is the same view."),
      {
          Arg::pos("name", 1, &SubnetStatus::name).help("Limit to one subnet (all member subnets otherwise)"),
          Arg::flag("nodes", &SubnetStatus::nodes)
              .help("Per-node rows: label, online/offline, [online endpoints/total]"),
      });
  return f;
}

namespace {

// A record without a mode gets a text that holds a dash of three UTF-8 bytes, which is why the
// column widths below cannot use `size()`.
std::string mode_text(const std::optional<store::Mode>& m) {
  return m ? std::string(mode_label(m)) : "(none — minted before subnet modes)";
}

constexpr std::string_view kNoCapture = "(none — chain bottoms out open)";

std::string padded(std::string text, std::size_t width) {
  // Widths count characters, not bytes: the mode texts hold a dash.
  std::size_t chars = 0;
  // UTF-8 continuation bytes have the top bits 10, so only the first byte of each character is
  // counted. The "(none — minted before subnet modes)" text is 37 bytes but counts as 35.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars < width) text.append(width - chars, ' ');
  return text;
}

// Has to count the way `padded` does: the table takes its column widths from here and fills them
// there.
std::size_t char_width(std::string_view text) {
  std::size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars;
}

}  // namespace

// Takes the counts and modes from `subnet_summaries` and adds the declared change still waiting,
// which is read from the subnet's own record. `only` limits the result to one subnet. The node
// lists stay unfilled here; `subnet_node_view` adds them.
std::vector<SubnetStatusRow> subnet_status_rows(const store::SubnetStore& subnets, const store::AccessStore& access,
                                                const store::RosterStore& roster, const SnapshotSet& snaps,
                                                const std::string& self, const std::optional<std::string>& only) {
  std::vector<SubnetStatusRow> rows;
  for (auto& s : subnet_summaries(subnets, access, roster, snaps, self, only)) {
    SubnetStatusRow row;
    row.name = s.name;
    row.declared_mode = s.mode;
    // A summary without a record simply keeps `pending` empty.
    if (const auto* rec = store::subnet::find_record(subnets, s.name)) row.pending = rec->declared_seen;
    row.captured = std::move(s.modes_text);
    row.node_count = s.node_count;
    row.endpoint_count = s.endpoint_count;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Builds the text in a fixed order: table or standalone notice, hints, details of a named subnet,
// then the warnings. `cmd_subnet_status` also calls this with the rows taken out, to get only what
// follows the table.
std::string subnet_status_text(const SubnetStatusView& v) {
  std::string out;
  if (!v.rows.empty()) {
    // The starting widths are the lengths of the headings "SUBNET" and "MODE", so short values
    // never make a column narrower than its title. The two number columns are padded to their
    // headings' fixed 5 and 9.
    std::size_t name_w = 6, mode_w = 4;
    for (const auto& r : v.rows) {
      name_w = std::max(name_w, char_width(r.name));
      mode_w = std::max(mode_w, char_width(mode_text(r.declared_mode)));
    }
    out += padded("SUBNET", name_w) + "  NODES  ENDPOINTS  " + padded("MODE", mode_w) + "  CAPTURED HERE\n";
    for (const auto& r : v.rows)
      out += padded(r.name, name_w) + "  " + padded(std::to_string(r.node_count), 5) + "  " +
             padded(std::to_string(r.endpoint_count), 9) + "  " + padded(mode_text(r.declared_mode), mode_w) + "  " +
             r.captured.value_or(std::string(kNoCapture)) + "\n";
  } else if (v.daemon_running) {
    // Each of the four standalone notices must stay exactly two lines long: `cmd_subnet_status`
    // cuts two lines off the front when it puts node blocks in their place.
    out +=
        "No subnets registered — this node is standalone.\n"
        "Local messaging works on this node; a subnet links your machines into one fabric.\n";
  } else if (v.silent) {
    out +=
        "No subnets registered — this node is standalone.\n"
        "The daemon runs but does not answer — nothing is served until it goes on (see the warning below).\n";
  } else if (v.stop_held) {
    out +=
        "No subnets registered — this node is standalone.\n"
        "The daemon is NOT running — nothing is served until `qel node start` (an operator stop holds the daemon "
        "off; commands do not start it meanwhile).\n";
  } else {
    out +=
        "No subnets registered — this node is standalone.\n"
        "The daemon is NOT running — nothing is served until something starts it (any qel command auto-starts "
        "it, or `qel node run`).\n";
  }
  if (v.bare)
    out +=
        "\nhint: `qel subnet create <name>` mints a new subnet on this machine\n"
        "hint: `qel subnet join <name>` pairs this machine into one (elevated)\n"
        "hint: `qel subnet show-code [name]` shows a subnet's joining code (elevated)\n";
  // With a name given, the rows were limited to that subnet, so the front row is the one asked
  // for.
  if (v.named && !v.rows.empty()) {
    const auto& r = v.rows.front();
    out += "  mode declared by subnet: " + mode_text(r.declared_mode) + "\n";
    out += "  mode captured here (enforced fallback): " + r.captured.value_or(std::string(kNoCapture)) + "\n";
    // The declared mode waits beside the captured one, and both are shown, because the change has
    // not yet altered how this node behaves.
    if (r.pending)
      out += "  declared change PENDING: " + std::string(mode_label(r.pending->mode)) + " (seen at unix-ms " +
             std::to_string(r.pending->seen_ms) +
             "; this node's posture is unchanged until the engine room adopts it via access-refresh)\n";
  }
  // `revoked_judged_by` runs parallel to `revoked_from`. The bounds check lets a view with a
  // shorter second list still print its warning, only without the words on the judging.
  for (std::size_t i = 0; i < v.revoked_from.size(); ++i) {
    const auto& subnet = v.revoked_from[i];
    const std::string judged =
        i < v.revoked_judged_by.size() ? " (its tombstone here is judged by " + v.revoked_judged_by[i] + ")" : "";
    out += "warning: this node was REVOKED from subnet '" + subnet + "' by a member" + judged +
           " — its members no longer let it in, and a pairing under the seed it was revoked under is "
           "refused; it comes back only by " + store::revocation::way_back(subnet) + "\n";
  }
  // Silence is tested first: a silent daemon also has `daemon_running` false, and would otherwise
  // be reported as not running, with advice to start it.
  if (v.silent)
    out += "warning: " + *v.silent + " — what is shown here is this node's files and last-known gossip, not live "
           "reachability\n";
  else if (!v.daemon_running)
    out += std::string(
               "warning: the qel-core daemon is NOT running on this node — these rows are last-known gossip, not live "
               "reachability; ") +
           (v.stop_held ? "an operator stop holds the daemon off — `qel node start` lifts it.\n"
                        : "start it with any qel command (or `qel node run`).\n");
  if (v.attachment_damage)
    out += "warning: STORE_DEGRADED: " + *v.attachment_damage +
           " — every subnet is served as detached until the file is repaired or restored; nothing writes over it "
           "meanwhile\n";
  // The stall and inbound warnings are appended as they are, so they must bring their own line
  // end; the reachability line comes without one and gets it here.
  if (v.stall_warning) out += *v.stall_warning;
  if (v.reachability_line) out += *v.reachability_line + "\n";
  if (v.inbound_warning) out += *v.inbound_warning;
  return out;
}

// Tells from the pump's last tick whether it has stopped. With a period of 10000 ms and a tick
// 35000 ms old, the age passes the limit of 30000 and the warning says "35s"; an age of exactly
// 30000 gives none. No tick at all gives no warning either.
std::optional<std::string> pump_stall_warning(std::optional<std::uint64_t> tick_ms, std::uint64_t now_ms,
                                              std::uint64_t period_ms) {
  if (!tick_ms) return std::nullopt;
  // A tick later than `now_ms`, as after a clock step, counts as age 0; the unsigned subtraction
  // would otherwise wrap to a huge age and report a stall.
  std::uint64_t age = now_ms > *tick_ms ? now_ms - *tick_ms : 0;
  if (age <= 3 * period_ms) return std::nullopt;
  return "warning: peer pump STALLED (" + std::to_string(age / 1000) +
         "s since last tick) — subnet advertising/connecting is not running; restart the daemon\n";
}

// "daemon_running", "subnets" and "inbound" are present in every document. The error, revocation
// and peer health keys appear only when there is something to tell, so a reader must take their
// absence as nothing reported.
std::string subnet_status_json(const SubnetStatusView& v, const std::optional<wire::PumpHealth>& health,
                               const store::InboundRecord& inbound) {
  namespace j = proto::json;
  auto doc = j::make_object();
  j::set(doc, "daemon_running", j::make_bool(v.daemon_running));
  if (v.silent) j::set(doc, "daemon_not_answering", j::make_string(*v.silent));
  std::vector<SubnetStatusJson> subnets;
  for (const auto& r : v.rows) {
    SubnetStatusJson o;
    o.name = r.name;
    o.node_count = r.node_count;
    o.endpoint_count = r.endpoint_count;
    // Set only when the node view ran, which keeps nodes not asked for apart from a list that is
    // empty.
    if (r.with_nodes) o.nodes = r.nodes;
    if (r.declared_mode) o.declared_mode = std::string(mode_label(r.declared_mode));
    o.captured_mode = r.captured;
    if (r.pending) {
      o.pending_declared_mode = std::string(mode_label(r.pending->mode));
      o.pending_seen_ms = r.pending->seen_ms;
    }
    subnets.push_back(std::move(o));
  }
  j::set(doc, "subnets", json_array(subnets));
  if (!v.revoked_from.empty()) {
    auto revoked = j::make_array();
    for (const auto& subnet : v.revoked_from) j::push(revoked, j::make_string(subnet));
    j::set(doc, "revoked_from", std::move(revoked));
  }
  if (v.attachment_damage) j::set(doc, "attachment_store_error", j::make_string(*v.attachment_damage));
  if (health) {
    // The health record goes through its own wire writer and is parsed back, so the JSON here has
    // the same shape as the wire form. If the parse fails, the verdict is left out with it.
    if (auto h = j::parse_value(wire::write_pump_health(*health))) {
      j::set(doc, "peer_health", std::move(*h));
      j::set(doc, "peer_health_verdict",
             j::make_string(std::string(client::pump::verdict_name(client::pump::peer_reachability(*health).verdict))));
    }
  }
  if (auto in = j::parse_value(store::inbound_record_text(inbound)))
    j::set(doc, "inbound", std::move(*in));
  else
    j::set(doc, "inbound", j::make_object());
  return json_text(doc) + "\n";
}

// Exit codes: 2 for a name no record has, 1 when the daemon is silent, even though the status was
// printed, and 0 otherwise, including when the daemon is not running.
int cmd_subnet_status(const std::optional<std::string>& name, bool nodes, bool bare, bool json) {
  if (auto refused = refuse_damaged_subnet_store(false)) return *refused;
  auto subnets = store::subnet::load_store();
  auto access = store::access::load_store_or_empty();
  if (name && !store::subnet::find_record(subnets, *name)) {
    proto::oneline::emit("NO_SUCH_SUBNET:" + *name);
    return 2;
  }
  SubnetStatusView v;
  v.bare = bare;
  v.named = name.has_value();
  // A daemon held stopped is told at once; one that only does not answer, after the ping's bound.
  v.silent = client::daemon_silent();
  // A daemon already known to be silent is not pinged. If the ping fails, silence is asked about
  // once more, which tells a daemon that does not answer from one that is not there. So `silent`
  // and `daemon_running` are never both set.
  v.daemon_running = !v.silent && client::is_running();
  if (!v.daemon_running && !v.silent) v.silent = client::daemon_silent();
  // An operator stop is reported only for a daemon that is neither running nor silent.
  v.stop_held = !v.daemon_running && !v.silent && client::markers::stop_inhibited();
  v.attachment_damage = store::subnet_detachments::damage();
  const std::uint64_t now = platform::clock::now_ms();
  // Heartbeat and inbound verdict are judged only while the daemon runs; for a stopped one an old
  // tick would read as a stalled pump.
  if (v.daemon_running) {
    auto period = static_cast<std::uint64_t>(client::daemon_config::load().registry_pump_period.count());
    v.stall_warning = pump_stall_warning(client::pump::read_heartbeat(), now, period);
    if (auto rec = store::inbound::load_verdict()) v.inbound_warning = store::inbound::verdict_warning(rec->verdict);
  }
  auto snaps = read_roster_snapshots(snapshot_dir());
  auto roster = store::roster::load();
  std::string self = self_node_id_hex();
  v.rows = subnet_status_rows(subnets, access, roster, snaps, self, name);
  // A member that shut this node out left its tombstone here.
  for (const auto& r : v.rows)
    for (const auto& t : roster.tombstones)
      if (!self.empty() && t.subnet == r.name && t.pubkey_hex == self) {
        // The break after the first matching tombstone names each subnet once and keeps the two
        // lists at the same length. An empty own id matches nothing.
        v.revoked_from.push_back(r.name);
        v.revoked_judged_by.push_back(store::removal::judged_by(t));
        break;
      }
  std::string node_blocks;
  if (nodes) {
    // This also changes `v`: the rows get their node lists and new counts, and the JSON output
    // below relies on that.
    node_blocks = subnet_node_view(v, roster, snaps, self);
    // The view replaces the table and the named subnet's detail lines.
    v.named = false;
  }
  if (json) {
    store::InboundRecord inbound;
    if (auto rec = store::inbound::load_verdict()) inbound = *rec;
    print_stdout(subnet_status_json(v, client::pump::read_health(), inbound));
    return v.silent ? 1 : 0;
  }
  if (v.daemon_running) {
    // Reached for text output only; the JSON form carries the health record itself instead of
    // these lines.
    const auto health = client::pump::read_health();
    v.reachability_line = peer_reachability_line(health, now);
    // The peers the pump is slow to or found stalled, each named; the others go on.
    if (health)
      for (const auto& l : client::pump::lagging_peer_lines(*health, now, [&](const std::string& id) {
             return listed_node_name(id, snaps, roster, self);
           }))
        v.reachability_line = (v.reachability_line ? *v.reachability_line + "\n" : std::string()) + l;
  }
  std::string text;
  // Without rows there are no blocks, and the usual text with its standalone notice is printed.
  if (nodes && !v.rows.empty()) {
    // Only the lines after the table go under the blocks.
    auto rows = std::move(v.rows);
    // A moved-from vector has no promised content, so it is emptied explicitly; the text must take
    // the branch without rows.
    v.rows.clear();
    std::string tail = subnet_status_text(v);
    // Without rows the text opens with the two standalone lines; blocks were printed.
    for (int line = 0; line < 2; ++line) {
      // With a running daemon this drops "No subnets registered..." and then "Local messaging...",
      // leaving any hints and warnings. Text that runs out of line breaks becomes empty.
      const auto nl = tail.find('\n');
      tail = nl == std::string::npos ? std::string() : tail.substr(nl + 1);
    }
    v.rows = std::move(rows);
    text = node_blocks + tail;
  } else {
    text = subnet_status_text(v);
  }
  print_stdout(helpfmt::render_inline_markup(text, stdout_color_enabled()));
  flush_standard_streams();
  return v.silent ? 1 : 0;
}

// `bare` is false here, so the three hints on create, join and show-code are not added.
int verb_run(const SubnetStatus& c, const Invocation& inv) {
  return cmd_subnet_status(c.name, c.nodes, false, inv.json);
}

}  // namespace qel::cli
