#include "cli/commands/knock/knock_helpers.hpp"

#include <algorithm>

#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/core/output.hpp"
#include "cli/route/roster_identity.hpp"
#include "cli/route/roster_snap.hpp"
#include "client/notif/notif_post.hpp"
#include "crypto/random.hpp"
#include "net/registry/registry.hpp"
#include "platform/host.hpp"
#include "proto/addr.hpp"
#include "proto/text.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/access/access.hpp"
#include "store/context/monic.hpp"
#include "platform/clock.hpp"
#include "store/identity/node_key.hpp"
#include "store/access/surfaces.hpp"

namespace qel::cli::knock {

namespace {

bool perch_reads(std::string_view name) { return store::info_json::read(store::perch::endpoint_dir(name)).has_value(); }

}  // namespace

qel::Result<std::optional<std::string>, std::string> resolve_knocker(const std::optional<std::string>& for_name) {
  if (for_name) {
    if (perch_reads(*for_name)) return std::optional<std::string>(*for_name);
    return std::unexpected("KNOCK_NO_SUCH_ENDPOINT: " + *for_name +
                           " is not an endpoint on this machine — `--for` knocks on behalf of a LOCAL endpoint");
  }
  auto first = roster::roster_identity();
  if (!perch_endpoint_type(first.value_or(""))) return std::optional<std::string>();
  auto again = roster::roster_identity();
  if (!again || again->empty())
    return std::unexpected(std::string(
        "KNOCK_UNPROVEN: this session classifies as an agent but resolves to no endpoint — nothing can be stamped "
        "as the knocker"));
  return std::optional<std::string>(std::move(*again));
}

qel::Result<std::vector<std::string>, std::string> parse_surfaces(const std::optional<std::string>& text) {
  if (!text) return std::vector<std::string>{};
  auto whole = proto::text::trim(*text);
  auto is_all = whole.size() == 3 && store::access::surface_name_eq(whole, "ALL");
  if (is_all) return std::vector<std::string>{};
  std::vector<std::string> out;
  std::string_view rest = whole;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = proto::text::trim(rest.substr(0, comma));
    if (!piece.empty()) {
      auto name = store::access::canonical_surface_name(piece);
      if (!name) {
        std::string known;
        for (const auto& s : store::access::CONTROL_SURFACES)
          known += (known.empty() ? "" : ", ") + std::string(s.name);
        return std::unexpected("KNOCK_NO_SUCH_SURFACE: " + std::string(piece) +
                               " is not a control surface. Known surfaces: " + known +
                               " (or ALL). Case does not matter");
      }
      out.push_back(std::move(*name));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string random_hex_id(std::size_t n) {
  return crypto::random::fresh_hex_token().substr(0, 2 * std::min<std::size_t>(n, 32));
}

std::optional<std::string> directionality_refusal(std::string_view verb, bool send_only, bool send_receive) {
  // Named as typed: the bare `qel knock <target>` has no verb word.
  const std::string v = verb.empty() ? std::string() : " " + std::string(verb);
  if (send_only && send_receive)
    return "KNOCK_DIRECTIONALITY_BOTH: `qel knock" + v +
           "` takes --send-only or --send-receive, never both — they are opposite answers to the same question. "
           "Nothing was done";
  if (!send_only && !send_receive)
    return "KNOCK_DIRECTIONALITY_UNSTATED: `qel knock" + v +
           "` needs exactly one of --send-receive (open your own side to them too) or --send-only (deliberately do "
           "not). Reach is not something to open by default. Nothing was done";
  return std::nullopt;
}

std::string new_knock_id() { return "k-" + random_hex_id(6); }

int refuse(std::string_view line) {
  proto::oneline::emit(std::string(line));
  return 1;
}

qel::Result<store::KnockStore, int> load_knocks_or_refuse() {
  auto s = store::knock::load_store();
  if (s) return std::move(*s);
  proto::oneline::emit("KNOCK_DEGRADED: " + s.error().text());
  proto::oneline::emit("KNOCK_UNCHANGED: nothing was written");
  return std::unexpected(1);
}

void send_knock_notice(std::string_view recipient, std::string_view sender, std::string_view body) {
  auto sent = client::notif::send(recipient, sender, std::nullopt, std::nullopt, body);
  if (sent) return;
  const std::string who(recipient);
  proto::oneline::emit("KNOCK_NOTICE_UNPRODUCED:" + who + ": " + sent.error() + " — the grant stands, " + who +
                       " was not notified");
}

std::string node_display(std::string_view node) {
  auto label = roster_node_label(node, read_roster_snapshots(snapshot_dir()));
  return shown_text(net::registry::display_name(node, label));
}

std::string knocker_shown(std::string_view knocker) {
  const bool node_key = knocker.size() == 64 && std::all_of(knocker.begin(), knocker.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  return node_key ? node_display(knocker) : shown_text(knocker);
}

bool target_is_local_endpoint(std::string_view target) {
  auto a = proto::addr::parse_address(target);
  if (!a || !perch_reads(a->endpoint)) return false;
  if (!a->node) return true;
  auto self = store::identity::own_node_hex();
  return self && net::registry::node_matches(*self, platform::host::machine_label(), *a->node);
}

std::string waiting_where_line(const WaitingWhere& where, std::string_view target) {
  const std::string t(target);
  if (const auto* r = std::get_if<WaitsRemote>(&where))
    return "It is waiting in their inbox on " + node_display(r->node) +
           " — nothing notifies them, so they may need asking.";
  if (std::holds_alternative<WaitsLocal>(where))
    return "Recorded locally — " + t +
           " is an endpoint on this machine, so it is waiting in the inbox here. Nothing notifies them, so they may "
           "need asking.";
  return "KNOCK_NOTFOUND: " + t +
         " is not an endpoint on this machine, and no node you can see is offering that name — nothing was sent "
         "and nothing was recorded.\n"
         "  Someone you share a subnet with can still be unreachable by name: they may have closed DISCOVER "
         "explicitly, or be running a build older than this one, where a closed posture withheld it.\n"
         "  If you know them, ask them to mint an invite on their machine (`qel knock new-code`) and redeem it "
         "here (`qel knock redeem <code> --send-only`).";
}

ApprovalNeed approval_needs(const store::AccessStore& access, const store::Knock& k,
                            const std::optional<std::vector<std::string>>& surfaces, bool bare_terminal,
                            bool admit_node) {
  if (access.husk) return Unknown{};
  // A bare terminal writes with the engine room's authority, and a rule for the
  // humans of a machine binds no agent there: neither admits a whole machine.
  if (admit_node || bare_terminal || k.as_user) return NothingMore{};
  const auto& asked = surfaces ? *surfaces : k.surfaces;
  std::vector<std::string> group;
  if (asked.empty()) {
    for (const auto& s : store::access::CONTROL_SURFACES) group.emplace_back(s.name);
  } else {
    for (const auto& s : asked)
      if (!store::access::surface_binds_sender(s)) group.push_back(s);
  }
  if (group.empty()) return NothingMore{};
  for (const auto& s : group)
    if (!store::access::endpoint_may_admit_node(access, k.target, s)) return EngineRoomOnly{};
  return AdmitNode{k.knocker_node};
}

void impart_monic(std::string_view mind_v, std::string_view subject_v, std::string_view text_v) {
  const std::string mind(mind_v), subject(subject_v), text(text_v);
  auto store = store::contextstore::open();
  if (!store) {
    proto::oneline::emit("MONIC_IMPART_FAIL:" + mind + ": context store: " + store.error().text + " (the grant stands)");
    return;
  }
  auto r = store::monic::upsert_monic(*store, mind, subject, text, platform::clock::now_ms());
  if (!r) {
    proto::oneline::emit("MONIC_IMPART_FAIL:" + mind + ": " + subject + ": " + r.error().text + " (the grant stands)");
    return;
  }
  if (!*r) {
    print_stdout("noted about " + subject + ", in " + mind + "'s own mind: " + text + "\n");
    return;
  }
  print_stdout(mind + " already holds a note about " + subject + ": " + **r +
               " \xE2\x80\x94 KEPT (a standing judgement outranks one arriving with a grant)\n");
  print_stdout("  to replace it: qel endpoint monic update --help\n");
}

}  // namespace qel::cli::knock
